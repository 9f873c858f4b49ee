/*
 * Drives the medium by writing command sectors and reading back status. Construction probes first:
 * unmount, open, check the media information, then try one attribute read. Later commands go
 * through RunCommand, which prepares the medium and the descriptor, while the body it is given
 * calls StartCommand and then moves data sectors. These steps share the open descriptor and the
 * cancel flag; whoever opened the descriptor closes it, and nested steps leave it open.
 */
#include "drive/MSHxbMediaImpl.h"

#include "drive/HXBLogging.h"
#include "drive/HxbAttributes.h"
#include "drive/HxbSectors.h"
#include "drive/IncorrectDeviceException.h"
#include "drive/MSRegistry.h"
#include "engine/device/OpenDev.h"
#include "platform/DeviceNodes.h"
#include "platform/Machine.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <vector>

namespace HXB {

namespace {

constexpr std::uint64_t kSectorSize = kLogicalBlockSize;
constexpr int kCommandLba = 1;  // command, data and progress sectors; the media information
constexpr int kStatusLba = 2;
// Sectors the probe reads before the media information; what they hold does not matter.
constexpr int kProbeLbas[] = {12, 18, 25};
constexpr double kUnmountTimeoutSeconds = 5.0;
// Read-write, non-blocking, exclusive: nothing else may hold the node while a command runs.
constexpr int kOpenFlags = O_RDWR | O_NONBLOCK | O_EXCL;
constexpr std::size_t kPasswordLimit = 16;

constexpr std::uint8_t kCodeReadAttribute = 0x24;
constexpr std::uint8_t kCodeChangeReliabilityMode = 0xF1;
constexpr std::uint8_t kCodeFormat = 0x10;
constexpr std::uint8_t kCodeSuperFormat = 0xF9;
constexpr std::uint8_t kCodeChangeAccessLockMode = 0xF4;
constexpr std::uint8_t kCodeUnlock = 0xF6;
constexpr std::uint16_t kAttributeSectors = kAttributeAreaSize / kLogicalBlockSize;

// Runs its action when the scope is left, however it is left.
template <typename F>
class OnScopeExit {
public:
    // The action runs in a destructor, so it must not let an exception out. Copying is forbidden
    // because a copy would run it a second time.
    explicit OnScopeExit(F f) : m_f(std::move(f)) {}
    ~OnScopeExit() { m_f(); }
    OnScopeExit(const OnScopeExit&) = delete;
    OnScopeExit& operator=(const OnScopeExit&) = delete;

private:
    F m_f;
};

// 16 random bytes: an unlock password that cannot match any password the medium keeps.
bool RandomPassword(std::string& out) {
    // getrandom may deliver fewer bytes than asked, so the loop continues behind those already
    // received. An interrupted call delivered none and is repeated; another error leaves out
    // incomplete and returns false.
    out.assign(kPasswordLimit, '\0');
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

MSHxbMediaImpl::Descriptor::~Descriptor() { close(); }

// The number is forgotten even when closing fails, so a second call cannot close a descriptor the
// system has since given to someone else.
bool MSHxbMediaImpl::Descriptor::close() {
    if (m_fd < 0) return true;
    const int rc = platform::nodes().close(m_fd);
    m_fd = -1;
    return rc == 0;
}

// An exception here skips this class's destructor, but members already built are still destroyed,
// so Descriptor can close the node.
MSHxbMediaImpl::MSHxbMediaImpl(const platform::DeviceEntry& entry) : MSMediaImpl(entry) {
    if (!MSMediaImpl::IsMediaEntry(entry)) {
        throw IncorrectDeviceException("The entry is not HXB Media", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    }
    if (!Initialize()) {
        throw IncorrectDeviceException("Initialize() returned false", __FILE__, __PRETTY_FUNCTION__, __LINE__);
    }
}

MSHxbMediaImpl::~MSHxbMediaImpl() = default;

bool MSHxbMediaImpl::IsHxbMediaEntry(const platform::DeviceEntry& entry) {
    try {
        // The throw-away object has the constructor's side effects: a medium recognised as HXB
        // stays unmounted afterwards.
        MSHxbMediaImpl probe(entry);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool MSHxbMediaImpl::IsHxbMediaEntry(const char* registryPath) {
    const platform::DeviceEntry entry = RegistryEntryFromPath(registryPath);
    return entry && IsHxbMediaEntry(entry);
}

bool MSHxbMediaImpl::Initialize() {
    _HXBMediaInfo info;
    if (!ProbeHxb(info)) return false;
    m_modelName = info.modelName;
    m_density = info.density;
    m_unit = info.unit;
    return true;
}

bool MSHxbMediaImpl::ProbeHxb(_HXBMediaInfo& info) {
    // Asked before the unmount, since afterwards the answer would be lost. It matters only when
    // the probe fails; after success the medium stays unmounted.
    const bool wasMounted = AnythingMounted();
    if (!MSMediaImpl::Unmount(kUnmountTimeoutSeconds, false)) return false;
    if (ProbeSteps(info)) return true;
    // Not HXB media (or not answering): a medium that was in use before the probe unmounted it
    // is handed back mounted.
    if (wasMounted && !Mount()) {
        HXB_LOG(kLogWarning, "%s could not be mounted again", GetDeviceFilePath());
    }
    return false;
}

// Closes the device only if it opened it. The ReadAttribute below finds it open and works on the
// same descriptor. A media information sector with the right signature is not enough: the medium
// must also complete an attribute command.
bool MSHxbMediaImpl::ProbeSteps(_HXBMediaInfo& info) {
    const bool opened = !IsAlreadyOpened();
    if (opened && !Open()) return false;
    OnScopeExit closeOpened([&] {
        if (opened) Close();
    });
    for (const int lba : kProbeLbas) {
        LogicalBlock scratch;
        static_cast<void>(ReadLBA(lba, scratch));
    }
    LogicalBlockMediaInfo mediaInfo;
    if (!ReadLBA(kCommandLba, mediaInfo) || !mediaInfo.IsValidSignature()) return false;
    HXBMediaState scratchState;
    if (!ReadAttribute(scratchState)) return false;
    info.density = mediaInfo.GetDensity();
    info.unit = mediaInfo.GetUnit();
    info.modelName = "Quondel " + std::to_string(info.density) + info.unit;
    return true;
}

// A description without a volume path means not mounted. The whole disk is asked first, then its
// volumes; a volume whose entry cannot be found is passed over.
bool MSHxbMediaImpl::AnythingMounted() {
    const auto mounted = [&](const std::optional<platform::DiskDescription>& d) { return d && d->volumePath; };
    if (Disk() && mounted(Session().GetDiskDescription(*Disk()))) return true;
    for (const std::string& path : GetVolumePaths()) {
        const platform::DeviceEntry volume = RegistryEntryFromPath(path.c_str());
        if (volume && mounted(Session().GetDiskDescription(volume))) return true;
    }
    return false;
}

bool MSHxbMediaImpl::Open() {
    if (IsAlreadyOpened()) return true;
    const int fd = kivutill::openDev(GetRawDeviceFilePath(), kOpenFlags);
    if (fd < 0) {
        std::perror(GetRawDeviceFilePath());
        return false;
    }
    // reset does not close a previous descriptor; the early return at the top guarantees there is
    // none.
    m_fd.reset(fd);
    return true;
}

bool MSHxbMediaImpl::Close() { return m_fd.close(); }

bool MSHxbMediaImpl::IsAlreadyOpened() const { return m_fd.get() >= 0; }

// A negative lba is refused before the cast, which would turn it into a huge offset; LBA 2 reads
// at byte 1024. A short transfer counts as failure, though block may then hold part of it.
bool MSHxbMediaImpl::ReadLBA(int lba, LogicalBlock& block) {
    if (!IsAlreadyOpened() || lba < 0) return false;
    const ssize_t n = platform::nodes().pread(m_fd.get(), block.GetInternalBuffer(), kLogicalBlockSize,
                                              static_cast<std::uint64_t>(lba) * kSectorSize);
    return n == static_cast<ssize_t>(kLogicalBlockSize);
}

bool MSHxbMediaImpl::WriteLBA(int lba, const LogicalBlock& block) {
    if (!IsAlreadyOpened() || lba < 0) return false;
    const ssize_t n = platform::nodes().pwrite(m_fd.get(), block.GetData(), kLogicalBlockSize,
                                               static_cast<std::uint64_t>(lba) * kSectorSize);
    return n == static_cast<ssize_t>(kLogicalBlockSize);
}

// The accepted bit means here that the medium took the command; in the data phase the same bit
// announces another sector. A status sector without its signature counts as a refusal.
bool MSHxbMediaImpl::StartCommand(const LogicalBlockCommandStart& command) {
    if (!WriteLBA(kCommandLba, command)) return false;
    LogicalBlockCommandStatus status;
    if (!ReadLBA(kStatusLba, status)) return false;
    return status.IsValidSignature() && (status.GetStatus() & kStatusAccepted) != 0;
}

namespace {

// The data phase's verdict from a status sector: more mirrors the accepted bit; a failure bit
// fails the step whatever else is set, an error bit without it too.
bool DataPhaseStatus(const LogicalBlockCommandStatus& status, bool& more) {
    // Accepted alone gives true with more set. None of the three bits gives true with more clear,
    // the normal end. Accepted with failure gives false although more is set, so callers have to
    // look at the result first.
    const std::uint8_t bits = status.GetStatus();
    more = (bits & kStatusAccepted) != 0;
    if (bits & kStatusFailure) return false;
    return (bits & kStatusError) == 0;
}

}  // namespace

// The data sector is read before its status, and the protocol depends on that order. more is
// cleared first, so a failed transfer cannot keep a loop going.
bool MSHxbMediaImpl::ReadCommandData(LogicalBlock& data, bool& more) {
    more = false;
    if (!ReadLBA(kCommandLba, data)) return false;
    LogicalBlockCommandStatus status;
    if (!ReadLBA(kStatusLba, status)) return false;
    return DataPhaseStatus(status, more);
}

bool MSHxbMediaImpl::WriteCommandData(const LogicalBlock& data, bool& more) {
    more = false;
    if (!WriteLBA(kCommandLba, data)) return false;
    LogicalBlockCommandStatus status;
    if (!ReadLBA(kStatusLba, status)) return false;
    return DataPhaseStatus(status, more);
}

bool MSHxbMediaImpl::EndCommand() { return WriteLBA(kCommandLba, LogicalBlockCommandEnd()); }

// A Cancel that arrives before the flag is cleared here has no effect. When unmounting or opening
// fails, body does not run and no end sector is sent.
bool MSHxbMediaImpl::RunCommand(const char* name, const std::function<bool()>& body) {
    m_cancel = false;
    if (!MSMediaImpl::Unmount(kUnmountTimeoutSeconds, false)) return false;
    const bool opened = !IsAlreadyOpened();
    if (opened && !Open()) return false;
    // Made only once the device is open. The end sector goes first because it needs the
    // descriptor; its failure does not change the result. During a probe opened is false, so the
    // descriptor stays open for ProbeSteps.
    OnScopeExit frame([&] {
        static_cast<void>(EndCommand());
        if (opened) Close();
    });
    // These two exceptions become false; others pass on to the caller, after frame has ended the
    // command.
    try {
        return body();
    } catch (const std::invalid_argument& e) {
        HXB_LOG(kLogError, "%s: malformed attribute area: %s", name, e.what());
    } catch (const std::out_of_range& e) {
        HXB_LOG(kLogError, "%s: malformed attribute area: %s", name, e.what());
    }
    return false;
}

bool MSHxbMediaImpl::ProgressLoop(LogicalBlock& progress, HxbProgressCallback callback, void* context) {
    bool ok = false;
    bool more = false;
    // At least one sector read is tried, so a callback runs at least once. With statuses more,
    // more, end it runs three times and the result is true; if it cancels during the second, no
    // third read follows and the result is false.
    do {
        ok = ReadCommandData(progress, more);
        if (callback) callback(ProgressPercent(progress), context);
    } while (ok && more && !m_cancel);
    return ok && !m_cancel;
}

bool MSHxbMediaImpl::ReadAttribute(HXBMediaState& state) {
    return RunCommand("ReadAttribute", [&] { return ReadAttributeData(state); });
}

bool MSHxbMediaImpl::ReadAttributeData(HXBMediaState& state) {
    if (!StartCommand(LogicalBlockCommandStart(kCodeReadAttribute, 0, kAttributeSectors))) return false;
    // Beyond the sectors the medium delivers, the area reads as zeros.
    std::vector<std::uint8_t> area(kAttributeAreaSize, 0);
    bool more = true;
    // Stops at the requested count or when the medium has no more. The sector with i equal to 3
    // lands at byte 1536, and one failed sector discards the whole read.
    for (std::size_t i = 0; i < kAttributeSectors && more; ++i) {
        LogicalBlock sector;
        if (!ReadCommandData(sector, more)) return false;
        std::memcpy(area.data() + i * kLogicalBlockSize, sector.GetData(), kLogicalBlockSize);
    }
    const ATRBInformation information(area.data(), area.size());
    // The sector loop does not look at the flag, so a cancel during the transfer takes effect
    // here; the walk then polls it through the callable.
    if (m_cancel) return false;
    const std::optional<VendorSpecification1> vendor =
        FindVendorSpecification1(information, [this] { return m_cancel.load(); });
    if (!vendor) return false;
    // state is first touched here, after the transfer and the search have succeeded, so their
    // failures leave the caller's record as it was. StateWord relies on this for its 0.
    state.reliabilityMode = vendor->GetReliabilityMode();
    state.accessLockMode = vendor->GetAccessLockMode();
    state.accessLockState = vendor->GetAccessLockState();
    state.passwordExpiration = vendor->GetPasswordExpiration();
    state.lifeStatus = vendor->GetLifeStatus();
    state.mediaActivityRatio = vendor->GetMediaActivityRatio();
    return true;
}

const char* MSHxbMediaImpl::GetModelName() const { return m_modelName.c_str(); }
std::int64_t MSHxbMediaImpl::GetDensity() const { return m_density; }
const char* MSHxbMediaImpl::GetUnit() const { return m_unit.c_str(); }

namespace {

// One word of a fresh record read from the medium: 0 when the read fails.
template <typename Impl>
std::uint32_t StateWord(Impl& impl, std::uint32_t HXBMediaState::*word) {
    // Each getter runs its own complete command, so values from two getters come from different
    // moments.
    HXBMediaState state;
    static_cast<void>(impl.ReadAttribute(state));
    return state.*word;
}

}  // namespace

std::uint32_t MSHxbMediaImpl::GetReliabilityMode() { return StateWord(*this, &HXBMediaState::reliabilityMode); }
std::uint32_t MSHxbMediaImpl::GetAccessLockMode() { return StateWord(*this, &HXBMediaState::accessLockMode); }
std::uint32_t MSHxbMediaImpl::GetAccessLockState() { return StateWord(*this, &HXBMediaState::accessLockState); }
std::uint32_t MSHxbMediaImpl::GetPasswordExpiration() { return StateWord(*this, &HXBMediaState::passwordExpiration); }
std::uint32_t MSHxbMediaImpl::GetLifeState() { return StateWord(*this, &HXBMediaState::lifeStatus); }
std::uint32_t MSHxbMediaImpl::GetMediaActivityRatio() { return StateWord(*this, &HXBMediaState::mediaActivityRatio); }

bool MSHxbMediaImpl::ChangeReliabilityMode(unsigned mode, HxbProgressCallback callback, void* context) {
    return RunCommand("ChangeReliabilityMode", [&] {
        // The format that applies the mode is sent whether or not the mode was taken; the
        // change succeeded only when both were.
        bool modeTaken = false;
        // Both commands share one frame, so a single end sector closes them. more is not used
        // because the mode takes one sector.
        if (StartCommand(LogicalBlockCommandStart(kCodeChangeReliabilityMode, 0, 1))) {
            bool more = false;
            modeTaken = WriteCommandData(LogicalBlockReliabilityModeData(mode), more);
        }
        bool formatted = false;
        if (StartCommand(LogicalBlockCommandStart(kCodeFormat, 0, 1))) {
            LogicalBlockFormatData progress;
            formatted = ProgressLoop(progress, callback, context);
        }
        // False does not mean nothing happened: a refused mode followed by a finished format also
        // gives false.
        return modeTaken && formatted;
    });
}

// The password is checked before RunCommand, so a refusal does not even unmount the medium. The
// limit counts bytes, not characters: 16 pass, 17 do not.
bool MSHxbMediaImpl::ChangeAccessLockMode(unsigned mode, const char* password) {
    // A longer password would be cut to 16 bytes here, while Unlock replaces such a password by
    // random bytes: the medium could never be unlocked with it.
    if (!password || std::strlen(password) > kPasswordLimit) return false;
    return RunCommand("ChangeAccessLockMode", [&] {
        if (!StartCommand(LogicalBlockCommandStart(kCodeChangeAccessLockMode, 0, 1))) return false;
        bool more = false;
        return WriteCommandData(LogicalBlockAccessLockData(mode, password), more);
    });
}

bool MSHxbMediaImpl::Unlock(const char* password) {
    if (!password) return false;
    return RunCommand("Unlock", [&] {
        if (!StartCommand(LogicalBlockCommandStart(kCodeUnlock, 0, 1))) return false;
        // A copy, because a 17-byte password is overwritten with 16 random bytes while the
        // caller's stays unchanged. If no random bytes can be had, returning false still sends the
        // end sector through RunCommand.
        std::string sent = password;
        // A password longer than any the medium keeps cannot match: it is replaced by random
        // bytes rather than cut to a prefix that might.
        if (sent.size() > kPasswordLimit && !RandomPassword(sent)) return false;
        bool more = false;
        return WriteCommandData(LogicalBlockPwdUnlockData(sent), more);
    });
}

bool MSHxbMediaImpl::Format(unsigned mode, HxbProgressCallback callback, void* context) {
    return RunCommand("Format", [&] {
        // Only the low 8 bits of mode are sent: 0x101 goes out as 1, the value
        // ChangeReliabilityMode uses for its format.
        const auto count = static_cast<std::uint16_t>(mode & 0xFF);
        if (!StartCommand(LogicalBlockCommandStart(kCodeFormat, 0, count))) return false;
        LogicalBlockFormatData progress;
        return ProgressLoop(progress, callback, context);
    });
}

bool MSHxbMediaImpl::SuperFormat(HxbProgressCallback callback, void* context) {
    return RunCommand("SuperFormat", [&] {
        if (!StartCommand(LogicalBlockCommandStart(kCodeSuperFormat, 0, 0))) return false;
        LogicalBlockSuperFormatData progress;
        return ProgressLoop(progress, callback, context);
    });
}

// Takes effect at the next check of the flag. ChangeAccessLockMode and Unlock do not check it, so
// they run to their end regardless.
void MSHxbMediaImpl::Cancel() { m_cancel = true; }

}  // namespace HXB
