/*
 * Reads the volume facts of a card, runs the Kiv UDF format through the engine and turns card
 * words into model names. A volume read starts from the medium's BSD name, tries the partitions
 * and then the whole disk, and collects its findings in a VolumeInformation that is applied to the
 * card in a separate step. That split lets the slow read run without touching the card object. A
 * thread-local flag makes Refresh skip the read for callers that do it themselves. The UDF format
 * checks for a cancel after each progress report and sends its finish text last.
 */
#include "model/cards/WqMedia.h"

#include "model/alerts/AppAlert.h"
#include "model/utility/Func_Class.h"
#include "model/base/ModelLog.h"
#include "model/base/Strings.h"

#include "engine/format/KivUtilityImpl.h"
#include "platform/Clock.h"
#include "platform/DiskNaming.h"
#include "platform/Machine.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;

// Three tries have two pauses between them, so a missing name costs about 1 s.
constexpr int kBsdNameTries = 3;
constexpr auto kBsdNamePause = 500ms;

// The card's volume: partitions 1..10 are searched; then up to 30 more looks 500 ms apart while
// no volume name is found; the free size is read again up to 4 times 500 ms apart while it is 0.
constexpr std::size_t kPartitionsSearched = 10;
// 30 pauses of 500 ms: a waiting read of a card with no volume blocks for at least 15 s.
constexpr int kVolumeAttempts = 30;
constexpr auto kVolumePause = 500ms;
constexpr int kFreeSizeRetries = 4;

constexpr const char* kUdfLabel = "QUELN_UDF";
constexpr const char* kUdfFormatOperation = "formatUDFWithIndex";

QString devicePath(const QString& name) { return QStringLiteral("/dev/") + name; }

// "/dev/<name>" of the first of the disk's partitions 1..10 that is a partition-table volume;
// partition 10's when none is.
QString partitionVolumePath(const QString& bsdName) {
    const std::string disk = bsdName.toStdString();
    QString path;
    for (std::size_t s = 1; s <= kPartitionsSearched; ++s) {
        path = devicePath(QString::fromStdString(platform::partitionName(disk, s)));
        if (Func_Class::isPartitionTableVolume(path) == 1) break;
    }
    return path;
}

} // namespace

bool WqMedia::ExecuteFormat(int, int, int) {
    clearCancel();
    return false;
}

namespace {

// Set while a WqMedia::VolumeReadDeferred lives on the thread.
thread_local bool t_volumeReadDeferred = false;

// The medium entry's "BSD Name" (see WqMedia::BSDName).
QString mediaBsdName(const platform::DeviceEntry& media) {
    if (!media) return {};
    const platform::DeviceTree& tree = platform::deviceTree();
    for (int attempt = 1;; ++attempt) {
        // A property that is present but empty or not text ends the search at once; the pause and
        // retry are for a missing one.
        if (const auto value = tree.property(media, "BSD Name")) {
            const std::string* text = value->asString();
            return text && !text->empty() ? QString::fromStdString(*text) : QString();
        }
        if (attempt == kBsdNameTries) return {};
        platform::clock().sleepFor(kBsdNamePause);
    }
}

} // namespace

// Guards may nest: an inner one restores the true it found, so the flag clears with the outermost.
// The flag belongs to the thread, so a guard must end on the thread where it began.
WqMedia::VolumeReadDeferred::VolumeReadDeferred() : m_previous(t_volumeReadDeferred) { t_volumeReadDeferred = true; }

WqMedia::VolumeReadDeferred::~VolumeReadDeferred() { t_volumeReadDeferred = m_previous; }

QString WqMedia::BSDName() { return mediaBsdName(m_thisMedia); }

void WqMedia::acquireVolumeInformation() {
    if (t_volumeReadDeferred) return;
    applyVolumeInformation(readVolumeInformation(m_thisMedia));
}

WqMedia::VolumeInformation WqMedia::readVolumeInformation(const platform::DeviceEntry& media,
                                                          const std::atomic<bool>* stopping, bool wait) {
    VolumeInformation info;
    const QString bsd = mediaBsdName(media);
    if (bsd.isEmpty()) return info;

    QString path = partitionVolumePath(bsd);
    QString fileSystem = Func_Class::filesystemWithBSDPath(path);
    QString volume = Func_Class::volumeNameWithBSDPath(path);
    bool gaveUp = false;
    for (int attempt = 0; volume.isEmpty(); ++attempt) {
        // With wait, attempts 0 to 29 each look and pause, and attempt 30 gives up. Without it,
        // attempt 0 looks at the whole disk and once more at the partitions, and attempt 1 gives
        // up.
        if (attempt == kVolumeAttempts || (!wait && attempt == 1)) {
            gaveUp = true;
            break;
        }
        // A volume on the whole disk (no partition table) is taken as it is.
        const QString disk = devicePath(bsd);
        const QString wholeVolume = Func_Class::volumeNameWithBSDPath(disk);
        if (!wholeVolume.isEmpty()) {
            volume = wholeVolume;
            fileSystem = Func_Class::filesystemWithBSDPath(disk);
            break;
        }
        // The empty result has hasDisk false, so applying it changes nothing on the card, unlike a
        // completed search that found no volume.
        if (stopping && stopping->load()) return {};
        if (wait) platform::clock().sleepFor(kVolumePause);
        // The partitions are searched afresh, since the volume may have turned up on a different
        // one during the pause.
        path = partitionVolumePath(bsd);
        fileSystem = Func_Class::filesystemWithBSDPath(path);
        volume = Func_Class::volumeNameWithBSDPath(path);
    }

    // From here the result is applied even without a volume: the file system becomes "-", while an
    // unset mountPath or freeSize leaves the card's former value.
    info.hasDisk = true;
    info.fileSystem = QStringLiteral("-");
    if (fileSystem.isEmpty() || fileSystem == QLatin1String("-")) return info;
    info.fileSystem = fileSystem;
    info.mountPath = volume;
    info.freeSize = 0;
    // A file system was recognised but no volume name came: the empty mount path and the size 0
    // are applied, and no size is asked for an empty name.
    if (gaveUp) return info;
    info.freeSize = Func_Class::freeSizeWithVolumeName(volume);
    // A volume that is really full also reads 0, so it goes through all 4 pauses, about 2 s,
    // before the 0 is accepted.
    for (int retry = 0; wait && retry < kFreeSizeRetries && *info.freeSize == 0; ++retry) {
        if (stopping && stopping->load()) return {};
        platform::clock().sleepFor(kVolumePause);
        info.freeSize = Func_Class::freeSizeWithVolumeName(volume);
    }
    return info;
}

void WqMedia::RefreshWithoutVolumeWait() {
    {
        // Overrides of Refresh such as DeviceKiv_KR42's call acquireVolumeInformation themselves;
        // the guard turns that into a no-op, so the volume is read just once, below, without
        // pauses.
        VolumeReadDeferred deferred;
        Refresh();
    }
    applyVolumeInformation(readVolumeInformation(m_thisMedia, nullptr, false));
}

void WqMedia::applyVolumeInformation(const VolumeInformation& info) {
    if (!info.hasDisk) return;
    m_fileSystem = info.fileSystem;
    if (info.mountPath) SetMountPath(*info.mountPath);
    if (info.freeSize) m_mediaSysInfo.freeSize = *info.freeSize;
}

void WqMedia::checkStandardUDF() {
    if (FileSystem() != QLatin1String("udf")) return;
    const auto alert = AppAlert::alertWithMessageText(Strings::localized(QStringLiteral("MESSAGE_CAUTION_STANDARD_UDF")),
                                                      std::nullopt, std::nullopt, std::nullopt, QString());
    alert->setAlertStyle(AlertStyle::Warning);
    alert->runModal();
}

bool WqMedia::isKivDevice() {
    // The base readSystemInformation does nothing, so without a transport's override an unset name
    // stays empty and the answer is NO.
    if (m_deviceName.isEmpty()) readSystemInformation();
    return m_deviceName.trimmed() == QLatin1String("Kiv") && (isGelm5() || isOrbe() || isWaxen());
}

bool WqMedia::formatUDFWithIndex(int index, int option) {
    NotifyProgress(40);
    if (IsCanceled()) return false;

    const auto logError = [](const char* message) {
        ModelLog::write(QString::asprintf("%s error %s", kUdfFormatOperation, message));
    };
    bool formatted = false;
    const QString bsd = BSDName();
    if (bsd.isEmpty()) {
        // No disk to format: a failed format, reported like the engine's failures.
        logError("no BSD Name");
    } else {
        // An exception from the engine's constructor or from doFormat leaves formatted false, so
        // the failure reaches the finish text instead of the caller.
        try {
            kivutill::KivUtilityImpl engine(udfFormatService());
            engine.doFormat(devicePath(bsd).toStdString(), option == kOptionFull, kUdfLabel, kivutill::FS_KIV_UDF);
            formatted = true;
        } catch (const std::exception& e) {  // the engine's own failures are standard exceptions too
            logError(e.what());
        } catch (...) {
            ModelLog::write(QString::asprintf("%s error", kUdfFormatOperation));
        }
    }

    // Reached after a failed format too. A cancel seen here answers NO without a finish text, even
    // when the engine has completed its work.
    NotifyProgress(50);
    if (IsCanceled()) return false;
    sendFinish(formatted, index);
    return formatted;
}

void WqMedia::GetModelName(const QString& capacityText, std::uint32_t version, std::uint16_t c, std::uint16_t a,
                           std::uint16_t e, std::uint16_t b, std::uint16_t d, std::uint16_t f, QString& model,
                           QString& series, QString& capacityOut) {
    // The leading spaces count: "   8GB" and "  16GB" are both six characters wide, so the text
    // must not be trimmed before it is compared.
    const QString text = capacityText.left(6);
    const auto answer = [&](const char* m, const char* s, const char* cap) {
        model = QString::fromLatin1(m);
        series = QString::fromLatin1(s);
        capacityOut = QString::fromLatin1(cap);
    };
    // With c 1 the capacity text picks the model, so "  32GB" gives CVN-32; with c 2 the text is
    // ignored. An unlisted c or text falls through to "unknown".
    if (version == 0 && a == 0 && d == 0) {
        if (c == 1 && text == QLatin1String("   8GB")) return answer("CVN-8", "Kiv PRO", "8GB");
        if (c == 1 && text == QLatin1String("  16GB")) return answer("CVN-16", "Kiv PRO", "16GB");
        if (c == 1 && text == QLatin1String("  32GB")) return answer("CVN-32", "Kiv PRO", "32GB");
        if (c == 2) return answer("CVR-32G1", "Kiv-1", "32GB");
    } else if (d == 0x905C && f == 0x81CE) {
        // A card that fails the 16 GB test is still tried as a 32 GB and a 64 GB card.
        const bool kiv1 = b == 0x4D20 && (e == 34 || e == 25);
        if (a == 1 && b == 0x5320) return answer("CVN-64A", "Kiv PRO", "64GB");
        // The 16 GB model needs e 25. With e 34, b 0x4D20 and "  16GB" this test fails, the two
        // below fail on the text, and the answer is "unknown".
        if (e == 25 && b == 0x4D20 && text == QLatin1String("  16GB")) return answer("CVR-16G1B", "Kiv-1", "16GB");
        if (kiv1 && text == QLatin1String("  32GB")) return answer("CVR-32G1A", "Kiv-1", "32GB");
        if (kiv1 && text == QLatin1String("  64GB")) return answer("CVR-64G1A", "Kiv-1", "64GB");
    }
    answer("unknown", "unknown", "unknown");
}

void WqMedia::NotifyProgress(int increment) {
    // Without a delegate the report is dropped and the format carries on.
    if (auto* d = delegate()) d->FormatInProgress(increment);
}

void WqMedia::SendFinishCondition(const QString& text) {
    if (auto* d = delegate()) d->FormatDidFinished(text);
}

void WqMedia::sendFinish(bool success, int index) {
    // A success on index 2 sends "12", a failure on it "02"; the first character is the result and
    // the rest is the index.
    SendFinishCondition(QStringLiteral("%1%2").arg(success ? 1 : 0).arg(index));
}
