/*
 * Finds the mounted volume that holds a path, reduces it to a file-system name and looks that name
 * up in a fixed table.
 */
#include "engine/device/FileSystemType.h"

#include "engine/base/EngineUtil.h"

#include "platform/Machine.h"

#include <strings.h>

namespace kivutill {

namespace {

struct FileSystemName {
    const char* name;  // compared without case
    FileSystem type;
};

constexpr FileSystemName kFileSystemNames[] = {
    {"msdos", FS_FAT32},
    {"vfat", FS_FAT32},
    {"kivudf", FS_KIV_UDF},
    {"udf", FS_OTHER_UDF},
};

} // namespace

void getFileSystemType(const std::string& path, FileSystem& type) {
    // Set first, so a failed lookup and a name missing from the table can both simply return.
    type = FS_UNKNOWN;
    std::optional<platform::MountEntry> mount = platform::topology().mountOf(path);
    if (!mount)
        return;

    std::string name = mount->volumeKind.empty() ? mount->fsType : mount->volumeKind;
    // A volume of the user-space file-system host is named by its source ("msdos://disk5s1").
    if (name == strUserFSType)
        name = mount->source.substr(0, mount->source.find(':'));

    for (const FileSystemName& entry : kFileSystemNames) {
        if (strcasecmp(name.c_str(), entry.name) == 0) {
            type = entry.type;
            return;
        }
    }
}

} // namespace kivutill
