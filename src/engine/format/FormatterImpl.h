#pragma once
// Every format the engine offers: a Kiv card as UDF or FAT32, a whole disk as FAT32 or exFAT,
// one existing volume as FAT32. One formatter serves one request; each entry point installs
// the caller's progress callback in gProgressFormat (the previous one is put back when it
// returns), reports 0 and runs the flow of the format type. A flow unmounts the medium, opens
// it for writing (exclusively), checks it, erases it (card) or zero-fills it (disk, volume)
// when asked, writes the new file system and mounts it again.
//
// Failures raise KivUtilityException. Card flows raise the engine's own codes. Disk and volume
// flows raise code 3 with an action and code word, or a drive failure again with the action
// and code word of the step that failed:
//
//   failing step                  disk FAT32, disk exFAT   volume FAT32
//   unmount                       3: 2, 40                 3: 4, 40
//   open                          2, 10                    4, 50
//   classification                2, 20                    4, 20
//   capacity or information       2, 20                    2, 20
//   parameters, memory            3: 3, 30                 3: 5, 60
//   erase tool                    -                        3: 3, 30
//   zero-fill, image writing      3, 30                    5, 60
//
// Whatever fails after the unmount closes the device and mounts it again before the failure
// is passed on. Size limits of the FAT32 and exFAT layouts are checked before the medium is
// unmounted.
//
// Cancel (disk and volume flows only): a false answer to the report of 30 or during the
// zero-fill skips the rest of the writing; the device is still closed and remounted,
// IsTaskCanceled() turns true and 100 is not reported. Once the new file system is written the
// answers are no longer consulted: a written format always ends at 100.
//
// Concurrency: every entry point holds the engine lock (EngineLock.h) for its whole run.
#include "engine/base/EngineTypes.h"
#include "engine/base/ProcessCallback.h"
#include "engine/base/UTF16StringInformation.h"

#include <cstdint>
#include <string>

namespace kivutill {

class Command;
class DriveCtrl;

class FormatterImpl {
public:
    // driverExtensionService: the card's driver-extension service, 0 for none (card formats
    // only; disk and volume formats never use one).
    explicit FormatterImpl(std::uint64_t driverExtensionService);
    virtual ~FormatterImpl();
    FormatterImpl(const FormatterImpl&) = delete;
    FormatterImpl& operator=(const FormatterImpl&) = delete;

    // A Kiv card: FS_KIV_UDF or FS_FAT32. label: UTF-8, or null for the default (UDF: a dated
    // label; FAT32: none). physicalFormat: erase the card with its own physical format first.
    void Format(const std::string& path, bool physicalFormat, const char* label, FileSystem type,
                quelnkiv::ProcessCallback* callback);
    // A whole disk as FS_FAT32. label: UTF-8, empty (or null) for none; upper-cased.
    // zeroFill: write zeros over the whole disk first. sectorSize, lastLBA: the disk's geometry;
    // when either is 0 both are read from the device.
    void FormatDisk(const std::string& path, bool zeroFill, const char* label, FileSystem type,
                    quelnkiv::ProcessCallback* callback, std::uint64_t sectorSize, std::uint64_t lastLBA);
    // A whole disk as FS_EXFAT. label: at most 11 UTF-16 units, or null for none.
    void FormatDisk(const std::string& path, bool zeroFill, const UTF16StringInformation* label, FileSystem type,
                    quelnkiv::ProcessCallback* callback, std::uint64_t sectorSize, std::uint64_t lastLBA);
    // One volume (a partition node) as FS_FAT32. firstLBA, lastLBA: the volume's sectors on its
    // disk; when any of the three numbers is 0 they are read from the device.
    void FormatVolume(const std::string& path, bool zeroFill, const char* label, FileSystem type,
                      quelnkiv::ProcessCallback* callback, std::uint64_t sectorSize, std::uint64_t firstLBA,
                      std::uint64_t lastLBA);

    // Whether the last disk or volume format was cancelled.
    bool IsTaskCanceled() const { return m_cancel; }

private:
    // What the checks of a card found, from which its UDF volume is laid out.
    struct KivUDFCard;

    // The card as UDF: the steps below, in this order. A failure after the unmount closes the
    // card and mounts it again before it is passed on.
    void FormatKivUDF(const std::string& path, bool physical, const char* label);
    // The card file system's mount status before the unmount (the card opened read-only and
    // closed again): whether it reports the volume damaged. Not having it is only logged.
    static bool ReadMountStatusBeforeUnmount(DriveCtrl& drive);
    // Raises KIV_ERR_UNMOUNT (0x1200a) when the card stays mounted; a card whose volume was
    // reported damaged is forced off first.
    static void UnmountCard(DriveCtrl& drive, bool statusWasNonZero);
    // Opens the card for writing, classifies it and runs the card checks, the block length and
    // the last address check; reads the product identification.
    static KivUDFCard OpenAndCheckCard(DriveCtrl& drive, bool physical);
    // Lays the volume out (serial number after the former volume's), erases the card when
    // physical, and writes the volume.
    static void WriteKivUDFVolume(DriveCtrl& drive, const KivUDFCard& card, bool physical, bool hasLabel);
    // The card's own physical format when physical; otherwise only the report of 30.
    static void RunPhysicalFormat(Command& command, bool physical);
    // Closes the card and mounts it; raises KIV_ERR_MOUNT (0x12007) when the mount fails.
    static void RemountCard(DriveCtrl& drive, bool physical);
    // The new volume must be one the card file system accepts: raises KIV_ERR_IOCTL_MOUNTINFO
    // (0x12009) when its mount information cannot be had and KIV_ERR_MOUNT_STATUS (0x300008)
    // for a status other than NO_ERROR.
    static void CheckFinalMountStatus(DriveCtrl& drive);

    void FormatFAT(const std::string& path, bool physical, const char* label);
    void FormatFATWithDisk(const std::string& path, bool zeroFill, const char* label, std::uint64_t sectorSize,
                           std::uint64_t lastLBA);
    void FormatExFATWithDisk(const std::string& path, bool zeroFill, const UTF16StringInformation* label,
                             std::uint64_t sectorSize, std::uint64_t lastLBA);
    void FormatFATWithVolume(const std::string& path, bool zeroFill, const char* label, std::uint64_t sectorSize,
                             std::uint64_t firstLBA, std::uint64_t lastLBA);

    bool m_cancel = false;
    std::uint64_t m_driverExtensionService;
};

} // namespace kivutill
