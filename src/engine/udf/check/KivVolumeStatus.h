#pragma once
// The mount information of a Kiv UDF volume, worked out by the engine from the medium itself,
// for machines where no card file system answers KIVFSIOC_GETMOUNTINFO (the drive controller
// asks this, once installed as its volume status reader, when the request is not supported).
//
// The volume is read the way a file system finds it, in 2048-byte sectors of a medium of
// N + 1 sectors (N from READ CAPACITY when the device has a command set, else from the node's
// size): the anchors at 256, N - 256 and N; the main and the reserve volume descriptor sequence
// of the first valid anchor, every descriptor up to the terminating one with its tag (identifier,
// checksum, CRC, location) and its recorded lengths; then, from the master sequence, the logical
// volume integrity descriptor, the metadata file and metadata mirror file entries, the file set
// descriptor with its terminating descriptor, and the root directory's entry.
//
// A medium that holds no Kiv UDF volume at all is one the card file system would not be
// mounted on, so the request is not supported there: the answer is false with errno ENOTTY, as
// from a node without the card file system. That is a medium
// - of 512 sectors or fewer (no room for three anchors) or of more than 2^32 sectors;
// - whose first sector ends with the 55 AA signature of a master boot record or of another file
//   system's boot sector (a Kiv volume's system area is zero; FAT32 and exFAT formats put one
//   there, and a quick one leaves the anchors of a former Kiv volume at the end of the medium);
// - with none of the three anchors valid and no UDF volume recognition sequence (BEA01 and then
//   NSR02 or NSR03) from sector 16: blank, or never a UDF volume.
// Any other medium holds a Kiv UDF volume, sound or damaged: one valid anchor, or the
// recognition sequence alone (the anchors of an interrupted quick format are cleared first),
// is enough to answer INCONSISTED_VOLUME rather than "not available".
//
// The answer for a medium that holds one (all six words written):
// - MountStatus: NO_ERROR when every part is sound, the three anchors agree and the
//   recognition sequence (BEA01, NSR02 or NSR03) is there; else
//   INCONSISTED_VOLUME. A volume with a damaged reserve sequence, anchor, mirror entry or an
//   open integrity descriptor is inconsistent even where a file system could mount it: the
//   repair mends each of them, and a volume the format left half written must never pass as
//   consistent.
// - WriteProtectReasonFlags: DEVICE_CONDITIONS when the card's media page (0x20) says it is
//   write protected; DRIVER_RESTRICTION when the device or one of its partitions is mounted
//   read-only (the system's UDF driver mounts these volumes read-only).
// - Reserved: 0.
// - MountFlags: 0 when the master sequence (the one a file system mounts from: the main one
//   when it is valid, else the reserve one) is the main sequence, 1 when it is the reserve one.
// - MasterVDSExtentLength / Location: the master sequence's extent as the anchor records it
//   (the main one's when neither sequence is valid; 0 without a valid anchor).
//
// Also answers false (errno set, info undefined) when a sector it needs cannot be read or the
// device's size or media page cannot be had: the information is then unknown (EIO, or the
// errno of the failed size request).
#include "platform/Records.h"

namespace kivutill {

class DriveCtrl;

class KivVolumeStatus {
public:
    // drive: open (read-only suffices); not owned.
    explicit KivVolumeStatus(DriveCtrl& drive) : m_drive(drive) {}

    bool check(platform::mountinfo_t& info);

private:
    DriveCtrl& m_drive;
};

// KivVolumeStatus(drive).check(info).
bool checkKivVolumeStatus(DriveCtrl& drive, platform::mountinfo_t& info);

// Makes checkKivVolumeStatus the volume status reader of every drive controller of the process
// (DriveCtrl::setVolumeStatusReader): what a drive controller answers where no card file system
// answers the mount-information request.
void installKivVolumeStatusReader();

} // namespace kivutill
