#pragma once
// The volume descriptors a repair takes from the master volume descriptor sequence of a card:
// read one sector at a time, so that it works before the card's page-group size is known.
#include "engine/udf/write/Command.h"

#include <cstdint>

namespace kivutill {

class DriveCtrl;

// Reads the sequence at location (sector; length in bytes) sector by sector (readGroup: the
// page-group size of the reads, not 0) and keeps the valid logical volume descriptor with the
// highest tag serial number (equal: the later one), and with usePVD the valid primary volume
// descriptor likewise, whose application identifier gives the page-group and erase-block
// sizes. An unreadable sector is skipped; a valid terminating descriptor ends the walk. The
// walk stops at the volume descriptor sequence area's length (65536 bytes).
// Raises 0x40000a without a logical volume descriptor, 0x40000b with usePVD and no primary one.
void scanMasterSequence(DriveCtrl& drive, std::uint32_t sectorSize, std::uint16_t readGroup, std::uint32_t location,
                        std::uint32_t length, bool usePVD, ResultVDS& result);

} // namespace kivutill
