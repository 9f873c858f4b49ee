#pragma once
// The file system of a mounted volume, from the mount table's volume kind.
#include "engine/base/EngineTypes.h"

#include <string>

namespace kivutill {

// File system of the volume that holds path (statfs of the mount table). FS_UNKNOWN when the
// path cannot be examined or the type is none of FAT32, Kiv UDF and other UDF (exFAT included).
void getFileSystemType(const std::string& path, FileSystem& type);

} // namespace kivutill
