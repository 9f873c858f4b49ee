/*
 * Keeps a catalogue of the engine's error codes, pairing each with a short meaning and the message
 * texts that belong to it, and finds an entry by its code. The table is built once, on the first
 * call of errorTable(), and is constant from then on. findError() goes through errorTable(), so no
 * separate set-up call is needed and either function may come first. Callers get references and
 * pointers into that one shared table, never copies.
 */
#include "engine/base/ErrorTable.h"

#include "engine/base/ErrorCodes.h"

namespace kivutill {

namespace {

// One entry per error code, with all of its texts together when a code is raised in several
// situations. KIV_ERR_SEEK, for example, has one text for a failing lseek and one for a seek that
// ended at another position than expected. A code can be broader than its name: KIV_ERR_NO_MEMORY
// also covers parameter errors and failed unmounts in the format flow, so the code alone does not
// prove that memory ran out. The reverse holds too: the USB and PCIe MODE SENSE(10) failures share
// one text under two codes, so a text does not identify its code.
std::vector<ErrorTableEntry> buildTable() {
    // The texts are printf templates stored as written; nothing here fills them in. With status 2,
    // sense key 5, ASC 0x24 and ASCQ 0, the READ(10) text reads "status=2 SenseKey:0x05 ASC:0x24
    // ASCQ:0x00". A precision such as %.512s caps a string in bytes: a 600-byte path contributes
    // its first 512, which leaves room for the rest within the 1024-byte buffer of throwException.
    // When a template changes, the conversions' order and width must still suit the values meant
    // for it: %hu, %u and %llu stand for different integer sizes. A literal percent sign would
    // have to be doubled.
    return {
        {KIV_ERR_STD_EXCEPTION, "a standard exception reached the implementation", {"std::exception %.512s"}},
        {KIV_ERR_UNKNOWN_EXCEPTION, "any other exception reached the implementation", {"Unknown exception"}},
        {KIV_ERR_NO_MEMORY,
         "allocation failed; format-flow failures of disks and volumes",
         {"new error: %.512s size=%zu", "new[] error: %.512s size=%zu", "Error: Not enough memory",
          "Error: Parameter Error", "Error: Unmount Disk", "Error: Unmount Volume", "Error: update format system"}},

        {KIV_ERR_READ10, "READ(10) status not good", {"READ(10) error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x"}},
        {KIV_ERR_READ_CAPACITY,
         "READ CAPACITY failed or short",
         {"READ CAPACITY error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x", "READ CAPACITY error: read date is short (length=%hu)"}},
        {KIV_ERR_WRITE10, "WRITE(10) status not good", {"WRITE(10) error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x"}},
        {KIV_ERR_INQUIRY,
         "INQUIRY failed or short",
         {"INQUIRY error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x", "INQUIRY error: read date is short (length=%u)"}},
        {KIV_ERR_MODE_SENSE10, "MODE SENSE(10) failed (USB reader and camcorder kinds)",
         {"MODE SENSE(10) error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x"}},
        {KIV_ERR_BLANK, "vendor BLANK failed", {"BLANK error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x"}},
        {KIV_ERR_GET_PROGRESS,
         "vendor GET PROGRESS failed; physical format not finished in time",
         {"GET PROGRESS error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x",
          "GET PROGRESS error: physical format not finished after %u minutes"}},
        {KIV_ERR_READ_RESPONSE_REGISTER, "vendor READ RESPONSE REGISTER failed or short",
         {"READ RESPONSE REGISTER error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x",
          "READ RESPONSE REGISTER error: read date is short (length=%hu)"}},
        {KIV_ERR_MODE_SENSE10_PCI, "MODE SENSE(10) failed (PCIe kind)", {"MODE SENSE(10) error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x"}},

        {KIV_ERR_OPEN,
         "device open failed",
         {"open error: path=\"%.512s\" errno=%d", "open userclient error: path=\"%.512s\" errno=%d"}},
        {KIV_ERR_READ,
         "device read failed or short",
         {"read error", "read error: errno=%d", "read error: read size is short (size=%d)",
          "read error: read size is short (size=%d, actual=%lld)"}},
        {KIV_ERR_WRITE,
         "device write failed or short",
         {"write error", "write error: errno=%d", "write error: writen size is short (size=%d)",
          "write error: writen size is short (size=%d, actual=%lld)"}},
        {KIV_ERR_SEEK,
         "seek failed or landed elsewhere",
         {"lseek error: errno=%d", "lseek error: result not expected(%lld) (return=%lld)"}},
        {KIV_ERR_STATFS, "statfs of a mount path failed", {"statfs error: mountPath=\"%.512s\" errno=%d"}},
        {KIV_ERR_MOUNT_PATH_NOT_FOUND, "no mounted volume for a device",
         {"Error: mount path not found for \"%.512s\""}},
        {KIV_ERR_MOUNT, "remount failed", {"mount error"}},
        {KIV_ERR_IOCTL_SCSI, "the SCSI pass-through control call or its transport failed",
         {"ioctl error: SCIOCCOMMAND command=0x%02X errno=%d",
          "ioctl error: SCIOCCOMMAND command=0x%02X errno=%d (transport error: %.64s)"}},
        {KIV_ERR_IOCTL_MOUNTINFO, "the mount-information request failed",
         {"ioctl error: KIVFSIOC_GETMOUNTINFO errno=%d"}},
        {KIV_ERR_UNMOUNT, "unmount failed", {"unmount error", "unmount error: the card is still mounted (%.512s)"}},

        {KIV_ERR_ICONV, "label character conversion failed", {"iconv_open error errno=%d", "iconv error errno=%d"}},
        {KIV_ERR_DRIVER_PATH, "driver version: no URL for the path",
         {"getDriverVersion(CFURLCreateWithFileSystemPath) error: filepath=\"%.512s\""}},
        {KIV_ERR_DRIVER_BUNDLE, "driver version: bundle not created",
         {"getDriverVersion(CFBundleCreate) error: filepath=\"%.512s\""}},
        {KIV_ERR_DRIVER_INFO, "driver version: no information dictionary",
         {"getDriverVersion(CFBundleGetInfoDictionary) error: filepath=\"%.512s\""}},
        {KIV_ERR_DRIVER_VERSION_TEXT, "driver version: text not readable",
         {"getDriverVersion(CFStringGetCStringPtr) error: filepath=\"%.512s\""}},

        {KIV_ERR_PAGE_SIZE, "page size not valid", {"Error: Invalid Page Size %hu bytes"}},
        {KIV_ERR_PAGE_GROUP_SIZE, "page-group size not valid", {"Error: Invalid Page Group Size %hu sectors"}},
        {KIV_ERR_ERASE_BLOCK_SIZE, "erase-block size not valid", {"Error: Invalid Erase Block Size %u sectors"}},
        {KIV_ERR_LAST_LBA,
         "last block address not valid",
         {"Error: Invalid Last Logical Block Address %llu",
          "Error: Invalid Block Length %llu bytes (Last Logical Block Address %llu)"}},
        {KIV_ERR_MEDIA_NOT_EXIST, "no medium", {"Error: Media not exist"}},
        {KIV_ERR_MEDIA_NOT_KIV, "medium is not a Kiv card", {"Error: Media is not Kiv (ModelName=%.512s)"}},
        {KIV_ERR_WRITE_PROTECTED, "medium write protected", {"Error: Media is write protected"}},
        {KIV_ERR_MOUNT_STATUS, "mount status not good after formatting", {"MountStatus error: 0x%08X"}},
        {KIV_ERR_NOT_REPAIRABLE,
         "volume not repairable",
         {"Error: Not Repairable MountStatus=0x%08X WriteProtectReasonFlags=0x%08X",
          "Error: Not Repairable(getMountInformation error)"}},

        {KIV_ERR_REPAIR_FSD_PARTITION, "repair: file set descriptor outside the metadata partition",
         {"Error: FSD is not in Metadata Partition (Partition Reference Number=%u)"}},
        {KIV_ERR_REPAIR_METADATA_LOCATION, "repair: metadata file locations not valid",
         {"Error: Invalid Metadata File Location(0x%08X) and/or Metadata Mirror File Location(0x%08X)",
          "Error: Invalid Metadata File Location & Metadata Mirror File Location(0x%08X)"}},
        {KIV_ERR_REPAIR_VERSION, "repair: unsupported format or repair version",
         {"Error: Unsupported FS Format Version(0x%02X) and/or FS Repair Version(0x%02X)"}},
        {KIV_ERR_REPAIR_PRODUCT_ID, "repair: unsupported product identifier",
         {"Error: Unsupported Product Identifier(0x%02X)"}},
        {KIV_ERR_REPAIR_METADATA_FE, "repair: both metadata file entries bad",
         {"Error: Invalid Primary Metadata FE & Secondary Metadata FE"}},
        {KIV_ERR_REPAIR_FSD, "repair: file set descriptors bad",
         {"Error: Invalid FSD Primary & Secondary", "Error: Invalid FSD Primary"}},
        {KIV_ERR_REPAIR_ROOT, "repair: root directory entry bad", {"Error: Root Directory EFE error"}},
        {KIV_ERR_REPAIR_METADATA_OVERLAP, "repair: metadata areas overlap",
         {"%.128s Metadata Area duplicated LBN=0x%X length=0x%X"}},
        {KIV_ERR_REPAIR_NO_LVD, "repair: no valid logical volume descriptor",
         {"Error: Valid LVD is not exist in master VDS"}},
        {KIV_ERR_REPAIR_NO_PVD, "repair: no valid primary volume descriptor",
         {"Error: Valid PVD is not exist in master VDS"}},
        {KIV_ERR_REPAIR_METADATA_NO_AD, "repair: metadata file entry without extents",
         {"Error: Invalid Metadata FE no Allocation Descriptors"}},
        {KIV_ERR_REPAIR_METADATA_AD_LOCATION, "repair: first metadata extent misplaced",
         {"Error: Invalid Metadata FE 1st Allocation Descriptor Location(=0x%08X) not 0x%08X"}},
        {KIV_ERR_REPAIR_METADATA_AD_LENGTH, "repair: first metadata extent too long",
         {"Error: Invalid Metadata FE 1st Allocation Descriptor Length(=0x%08X) over 0x%08X",
          "Error: Invalid Metadata FE size(=0x%08X blocks) under 0x%08X"}},
        {KIV_ERR_REPAIR_METADATA_AD_RANGE, "repair: metadata extent outside the file area",
         {"Error: Invalid Metadata FE Allocation Descriptor (Location:0x%08X Length:0x%08X) out of File Extent Area"}},
        {KIV_ERR_REPAIR_DEVICE_SMALLER, "repair: the device is smaller than the volume it holds (nothing is written)",
         {"Error: Device smaller than the volume (device %llu sectors, volume %llu sectors of %u bytes)"}},

        // The volume-label texts are UTF-8 whatever the target file system; the two "too long"
        // forms (one per label width) have become the same text.
        {KIV_ERR_VOLUME_LABEL,
         "volume label not acceptable",
         {"Error: Volume Label start '.' (%.256s)", "Error: Volume Label include bad charcter 0x%02x (%.256s)",
          "Error: Volume Label include bad charcter '%c' (%.256s)", "Error: Volume Label too long (%.256s)"}},
        {KIV_ERR_CAMCORDER, "formatting asked of a camcorder", {"Formatter not support QUELN (ProductID=\"%.128s\")"}},
        {KIV_ERR_UNKNOWN_DEVICE, "formatting asked of an unknown device",
         {"UnKnown device driver (VendorID=\"%.128s\" ProductID=\"%.128s\")"}},
        {KIV_ERR_METADATA_ALLOCATE, "repair: metadata area cannot be allocated",
         {"Error: %.128s Metadata area can not alocate"}},

        {KIV_ERR_INTERNAL_NO_LVID, "internal: logical volume integrity descriptor missing",
         {"Internal error: getDescriptorData(NO_LVID) is NULL", "Internal error: getDescriptorData(LVID) is NULL"}},
        {KIV_ERR_INTERNAL_NO_SPTICTRL, "internal: no command object for the device kind",
         {"Internal error: m_pSptiCtrl is NULL"}},
        {KIV_ERR_INTERNAL_NOT_OPENED, "internal: device used before opening", {"Internal error: CDevice is not opened"}},
        {KIV_ERR_INTERNAL_LOCATION_DUPLICATED, "internal: two layout areas at one place",
         {"Internal Error: Location duplicated"}},
        {KIV_ERR_INTERNAL_RESERVE_USED, "internal: reserve area used twice",
         {"Internal error: reserve area already used"}},
        {KIV_ERR_INTERNAL_FSD_TD_LOCATION, "internal: file set descriptor and terminator misplaced",
         {"Internal error: FSD+TD location error"}},
        {KIV_ERR_INTERNAL_NO_METADATA, "internal: no metadata", {"Internal error: No Metadata"}},
        {KIV_ERR_INTERNAL_REPAIR_INVARIANT, "internal: the repair's layout or a builder would break an invariant",
         {"Internal error: %.256s"}},
    };
}

} // namespace

// Gives the whole table in the order in which buildTable() lists it, grouped by subject and not
// sorted by code, so a binary search over it would be wrong. The reference stays good until static
// objects are destroyed at program exit. Code running in another static object's destructor should
// not count on it, unless that object's constructor had already called this function and so fixed
// the order of destruction.
const std::vector<ErrorTableEntry>& errorTable() {
    // A function-local static is built on first use, which keeps it usable from other files'
    // static initialisers. The language makes threads that arrive together wait for a single
    // construction. If buildTable() throws, for instance for lack of memory, the static stays
    // unbuilt and the next call tries again.
    static const std::vector<ErrorTableEntry> table = buildTable();
    return table;
}

// Answers the entry for a code, or null when the table has none, so the result must be tested
// before use. The pointer refers to the shared table and must not be deleted. The first lookup may
// have to build the table and therefore allocate, which means that even this plain search can
// throw std::bad_alloc, a point to mind when calling it while handling an allocation failure.
const ErrorTableEntry* findError(std::uint64_t code) {
    // Walks the table from the front and stops at the first match; KIV_ERR_READ10, in fourth
    // place, takes four comparisons. If a code were entered twice, the later entry could not be
    // reached here, so further texts for a known code belong in its existing entry. The loop
    // variable has to be a reference: with a copy, the returned address would dangle.
    for (const ErrorTableEntry& entry : errorTable())
        if (entry.code == code)
            return &entry;
    // Reached when no entry has the code, including a new error code that was not added to
    // buildTable().
    return nullptr;
}

} // namespace kivutill
