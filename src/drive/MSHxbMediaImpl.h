#pragma once
// HXB media: removable media that take commands through ordinary 512-byte sector reads and
// writes on their whole-disk node. A command sector is written to LBA 1, the medium answers in a
// status sector at LBA 2, and command data passes through LBA 1 (HxbSectors.h has the layouts).
//
// The protocol is stateful: every read must reach the medium, once, in protocol order. The
// descriptor therefore comes from the product's device nodes (platform::nodes(): on Linux the
// block node opened for direct I/O, one request per sector, never the page cache or read-ahead)
// and stays open for a whole command.
//
// MSHxbMediaImpl recognises a medium entry as HXB media by probing it (which unmounts it) and
// runs the commands. Every command blocks the calling thread for its whole length (the unmount
// wait included); Cancel may be called from any thread, or from the progress callback, and
// only sets a flag that the command reads after each progress sector and during the attribute
// walk. One object serves one command at a time.
#include "drive/MSMedia.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace HXB {

class LogicalBlock;
class LogicalBlockCommandStart;

// Filled by the probe.
struct _HXBMediaInfo {
    std::string modelName;
    std::int64_t density = 0;
    std::string unit;
};

// The medium's state words, in this order. reliabilityMode 0 standard, 1 mirroring, 2 high
// speed; accessLockMode 0 off, otherwise on; accessLockState 1 locked; passwordExpiration 0
// while password attempts are still allowed; lifeStatus 2 when the rewrite cycles near their
// limit.
struct HXBMediaState {
    std::uint32_t reliabilityMode = 0;
    std::uint32_t accessLockMode = 0;
    std::uint32_t accessLockState = 0;
    std::uint32_t passwordExpiration = 0;
    std::uint32_t lifeStatus = 0;
    std::uint32_t mediaActivityRatio = 0;
};

// Called on the command's thread after every progress sector (also after one whose read
// failed) with the processed share in percent (0 when the medium reports no sectors at all).
using HxbProgressCallback = void (*)(double percent, void* context);

class MSHxbMediaImpl : public MSMediaImpl {
public:
    // Probes the medium (unmounting it). Raises HXB::IncorrectDeviceException "The entry is not
    // HXB Media" when the entry is no medium, "Initialize() returned false" when the probe
    // fails; a removable medium that the probe itself unmounted is mounted again in that case.
    explicit MSHxbMediaImpl(const platform::DeviceEntry& entry);
    ~MSHxbMediaImpl() override;  // closes an open descriptor

    // A throw-away object for the entry (the full probe): true when it could be made.
    static bool IsHxbMediaEntry(const platform::DeviceEntry& entry);
    static bool IsHxbMediaEntry(const char* registryPath);

    bool Initialize();
    bool ProbeHxb(_HXBMediaInfo& info);

    // The raw device, opened read-write, non-blocking and exclusively; a failure is written
    // with perror and the path. Commands leave a descriptor opened here open.
    bool Open();
    bool Close();
    bool IsAlreadyOpened() const;
    // One 512-byte sector at byte offset lba * 512.
    bool ReadLBA(int lba, LogicalBlock& block);
    bool WriteLBA(int lba, const LogicalBlock& block);

    // The protocol steps; each is false at once while the descriptor is closed.
    bool StartCommand(const LogicalBlockCommandStart& command);
    bool ReadCommandData(LogicalBlock& data, bool& more);
    bool WriteCommandData(const LogicalBlock& data, bool& more);
    bool EndCommand();

    // The record is written only on success.
    bool ReadAttribute(HXBMediaState& state);

    const char* GetModelName() const;
    std::int64_t GetDensity() const;
    const char* GetUnit() const;
    // Each reads the attributes into a fresh, zeroed record: 0 when the read fails.
    std::uint32_t GetReliabilityMode();
    std::uint32_t GetAccessLockMode();
    std::uint32_t GetAccessLockState();
    std::uint32_t GetPasswordExpiration();
    std::uint32_t GetLifeState();
    std::uint32_t GetMediaActivityRatio();

    bool ChangeReliabilityMode(unsigned mode, HxbProgressCallback callback, void* context);
    // False without sending anything for a password longer than 16 bytes.
    bool ChangeAccessLockMode(unsigned mode, const char* password);
    bool Unlock(const char* password);
    bool Format(unsigned mode, HxbProgressCallback callback, void* context);
    bool SuperFormat(HxbProgressCallback callback, void* context);
    void Cancel();

private:
    // The raw device's descriptor: one owner, closed through the device nodes when reset or
    // destroyed, so that no path (a failed probe in the constructor included) leaks the
    // exclusively opened node.
    class Descriptor {
    public:
        Descriptor() = default;
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        ~Descriptor();
        int get() const { return m_fd; }
        void reset(int fd) { m_fd = fd; }
        // Closes an open descriptor; true when nothing was open or the close succeeded.
        bool close();

    private:
        int m_fd = -1;
    };

    // The frame of every command: clears the cancel flag, unmounts the medium (5 s, not
    // forced), opens the device when it is closed, runs body (which starts the command and
    // runs its data phase), then sends the end sector and closes a descriptor it opened, on
    // every way out. A malformed attribute area raised inside body answers false.
    bool RunCommand(const char* name, const std::function<bool()>& body);
    // Reads progress sectors into progress until the medium has no more, a read fails or the
    // command is cancelled; calls callback after every read. True when the last read succeeded
    // and the command was not cancelled.
    bool ProgressLoop(LogicalBlock& progress, HxbProgressCallback callback, void* context);
    // The attribute read's data phase and the walk over the area's entries.
    bool ReadAttributeData(HXBMediaState& state);
    bool ProbeSteps(_HXBMediaInfo& info);
    // A volume of the medium (or the whole medium) is mounted.
    bool AnythingMounted();

    std::string m_modelName = "Quondel";
    std::int64_t m_density = 0;
    std::string m_unit;
    Descriptor m_fd;
    std::atomic<bool> m_cancel{false};
};

}  // namespace HXB
