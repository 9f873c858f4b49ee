#pragma once
// Small value types shared across the engine.

namespace kivutill {

// File system found on a mounted volume (getFileSystemType).
enum FileSystem : int {
    FS_UNKNOWN = 0,
    FS_KIV_UDF = 1,    // UDF written by this engine (the card file system's volume kind "kivudf")
    FS_OTHER_UDF = 2,  // any other UDF volume
    FS_FAT32 = 3,
    FS_EXFAT = 4,
};

// Kind of device the engine talks to.
enum Kind : int {
    KIND_UNKNOWN = 0,
    KIND_MOLA_READER = 1,  // card in a MOLA USB reader
    KIND_PCIE_CARD = 2,    // card in the PCIe/ExpressCard slot
    KIND_CAMCORDER = 3,
    KIND_PEXA = 4,         // the maker's storage drive
};

// File-system type name of volumes served by the user-space file-system host; the real type
// is then named by the mount source ("msdos://disk5s1").
inline constexpr const char strUserFSType[] = "lifs";

} // namespace kivutill
