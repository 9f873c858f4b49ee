#include "engine/scsi/SptiCtrlPexa.h"

namespace kivutill {

void SptiCtrlPexa::getModeSense10(bool&, bool&, std::uint16_t&,
                                  std::uint32_t&, std::uint16_t&,
                                  std::uint8_t&, std::uint64_t&, std::uint16_t&,
                                  std::uint8_t&, std::string*) {
}

void SptiCtrlPexa::getInformation(BsaicInformation& info) {
    getReadCapacity(info.lastLBA, info.blockLength);
    getInquily(info.product, info.revision, info.vendor);
    getPartitionSystem(info.partitionSystem);
    getVolumeInfo(info.volumeInfo[0], info.volumeInfo[1]);
    info.reserved = 0xFFFFFFFFU;
}

} // namespace kivutill
