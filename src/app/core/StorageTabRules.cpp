/*
 * Holds the storage tab's decision and text rules as functions that take plain values and return a
 * decision, a text, a localisation key or a small struct, keeping no state between calls. They
 * cover a drive's connection and registration, its displayed details and health, SMART counters
 * compared with a stored baseline, and the format pane. A format type number ties the format
 * functions together: storageFormatType makes it from the pop-up's index, and the label check, the
 * spinner choice and the result message take it as input. The pop-up's titles and that mapping
 * must therefore change together.
 */
#include "app/core/StorageTabRules.h"

#include "model/smart/StorageSmart.h"

#include <algorithm>

// The tests run in order and the first match wins, so a registered drive is Known whatever its
// RAID mode or serials. A JBOD drive with two disks passes both middle tests and ends at Ask.
StorageConnectDecision storageConnectDecision(bool registered, const QString& diskRaidMode, int diskCount,
                                              bool vandrel, bool hasSerial2) {
    if (registered) return StorageConnectDecision::Known;
    const bool jbod = diskRaidMode == QLatin1String("JBOD");
    // One JBOD disk is only half of a drive, so the decision is held while its partner is absent.
    if (jbod && diskCount == 1) return StorageConnectDecision::Hold;
    if (!jbod && vandrel && !hasSerial2) return StorageConnectDecision::Drop;
    return StorageConnectDecision::Ask;
}

// Any result other than 1 or 0, negative ones included, becomes Rebuild.
StorageRegistrationOutcome storageRegistrationOutcome(int editorResult) {
    if (editorResult == 1) return StorageRegistrationOutcome::Registered;
    if (editorResult == 0) return StorageRegistrationOutcome::Dropped;
    return StorageRegistrationOutcome::Rebuild;
}

QString storageDeviceImageName(const QString& modelName) {
    if (modelName.startsWith(QLatin1String("QTR-R"))) return QStringLiteral("icon_tbox");
    if (modelName.startsWith(QLatin1String("QTR-SC")) || modelName.startsWith(QLatin1String("QTR-HC")))
        return QStringLiteral("icon_qtr_blk");
    return QStringLiteral("icon_qtr");
}

QString storageFileSystemText(const QString& diskFileSystem, std::size_t volumeCount) {
    // The disk's file system is named only when there is exactly one volume; none or several give
    // "-", even if diskFileSystem is set.
    if (volumeCount != 1) return QStringLiteral("-");
    if (diskFileSystem == QLatin1String("msdos")) return QStringLiteral("FAT32");
    if (diskFileSystem == QLatin1String("hfs")) return QStringLiteral("HFS+");
    if (diskFileSystem == QLatin1String("exfat")) return QStringLiteral("exFAT");
    return QStringLiteral("Unknown");
}

// A single entry is shown unnumbered, while two give "(1) A / (2) B" and an empty list gives an
// empty text. The disk's text is appended after arg() has run, so a "%1" inside it is not
// replaced.
QString storagePerDiskText(const QStringList& perDisk) {
    if (perDisk.size() == 1) return perDisk.front();
    QStringList parts;
    for (int i = 0; i < perDisk.size(); ++i)
        parts.append(QStringLiteral("(%1) ").arg(i + 1) + perDisk[i]);
    return parts.join(QStringLiteral(" / "));
}

StorageHealthGroup storageHealthGroup(int status) {
    StorageHealthGroup g;
    g.visible = true;
    switch (status) {
    case 0:
        g.showReading = true;
        g.imageName = QStringLiteral("icon_ok");
        g.statusText = QStringLiteral("Good");
        g.messageKey = QStringLiteral("MESSAGE_GOOD_REWRITING_STORAGE");
        break;
    case 1:
        g.showReading = true;
        g.imageName = QStringLiteral("icon_warning");
        g.statusText = QStringLiteral("Warning");
        g.messageKey = QStringLiteral("MESSAGE_CAUTION_REWRITING_STORAGE");
        break;
    case 2:
        g.showReading = true;
        g.imageName = QStringLiteral("icon_error36");
        g.statusText = QStringLiteral("Bad");
        g.messageKey = QStringLiteral("MESSAGE_ERROR_REWRITING_STORAGE");
        break;
    default:
        // An unlisted status, such as -1, still leaves the group visible, but with the no-reading
        // message in place of image and status text.
        g.noReadingKey = QStringLiteral("MESSAGE_CAUTION_NOREWRITING_STORAGE");
        break;
    }
    return g;
}

namespace {

// The low 6 bytes, little-endian, of bytes [begin, end).
template <typename It>
std::uint64_t counterOf(It begin, It end) {
    // Bytes 0x10 0x27 give 16 + 39 * 256 = 10000. Input shorter than 6 bytes is read as far as it
    // goes, and empty input gives 0.
    std::uint64_t value = 0;
    unsigned shift = 0;
    for (It it = begin; it != end && shift < 48; ++it, shift += 8)
        value |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(*it)) << shift;
    return value;
}

QString hexOf(const StoreBytes& bytes) { return QString::fromStdString(StorageInformation::stringFromData(bytes)); }

StoreBytes bytesOf(const QByteArray& a) { return StoreBytes(a.begin(), a.end()); }

}  // namespace

std::uint64_t smartRawCounter(const QByteArray& raw) { return counterOf(raw.begin(), raw.end()); }
std::uint64_t smartRawCounter(const StoreBytes& raw) { return counterOf(raw.begin(), raw.end()); }

// Walks the live counters and returns the message keys of those above their baseline, in the live
// map's order. Without a stored baseline nothing can be compared, so the list is empty.
QStringList storageSmartWarnings(const SmartLiveValues& live, const std::optional<SmartRawValues>& stored,
                                 const std::function<void(const SmartWarningSeen&)>& onWarn) {
    QStringList keys;
    if (!stored) return keys;
    for (auto it = live.cbegin(); it != live.cend(); ++it) {
        if (it.key().size() != 1) continue;  // the id is one byte
        const QString key = StorageSmart::getSmartWarningMessageKey(static_cast<std::uint8_t>(it.key().front()));
        if (key.isEmpty()) continue;
        const auto found = stored->find(bytesOf(it.key()));
        // An attribute absent from the baseline is skipped, not treated as having started from 0.
        if (found == stored->end()) continue;
        const std::uint64_t now = smartRawCounter(it.value());
        const std::uint64_t before = smartRawCounter(found->second);
        // Only a rise warns: 5 against a stored 5, or a fall to 3, stays silent. When attributes
        // share a message key, the first that rose is reported to onWarn and later ones are passed
        // over.
        if (now > before && !keys.contains(key)) {
            if (onWarn) onWarn({key, now, before, hexOf(bytesOf(it.value())), hexOf(found->second)});
            keys.append(key);
        }
    }
    return keys;
}

// Keeps the order of what is already there and adds each new key once, so results from several
// disks can be merged by repeated calls.
void appendWarningKeys(QStringList& into, const QStringList& keys) {
    for (const QString& k : keys)
        if (!into.contains(k)) into.append(k);
}

// Returns one title per entry in the same order, so a title's index is also its entry's index.
// Disks are numbered from 1 only when diskCount is at least 2, as in "Name-1" and "Name-2".
QStringList storageTargetTitles(const QString& mediaName, int diskCount, const std::vector<StorageTargetEntry>& entries) {
    QStringList titles;
    int disk = 0;
    for (const StorageTargetEntry& e : entries) {
        QString title;
        if (e.isDisk) {
            ++disk;
            title = diskCount >= 2 ? QStringLiteral("%1-%2").arg(mediaName).arg(disk) : mediaName;
        } else {
            // The leading spaces indent a volume beneath its disk.
            title = QStringLiteral("   ") + e.volumeName;
        }
        while (titles.contains(title)) title += QLatin1Char('\n');
        // Titles are unique by now: a second volume called "DATA" has gained one trailing newline
        // and a third two, so code matching a title by text must allow for them.
        titles.append(title);
    }
    return titles;
}

QStringList storageFileSystemTitles(bool vandrel) {
    QStringList titles;
    if (!vandrel) titles.append(QStringLiteral("FAT32"));
    titles.append(QStringLiteral("HFS+"));
    titles.append(QStringLiteral("exFAT"));
    return titles;
}

// Types are 0 for FAT32, 1 for HFS+ and 2 for exFAT. A vandrel drive's list lacks FAT32, so its
// index 0 shifts to type 1, and its index 2 is out of range and gives nullopt, as does -1 for no
// selection.
std::optional<int> storageFormatType(int selectedIndex, bool vandrel) {
    const int count = static_cast<int>(storageFileSystemTitles(vandrel).size());
    if (selectedIndex < 0 || selectedIndex >= count) return std::nullopt;
    return selectedIndex + (vandrel ? 1 : 0);
}

// Inner blanks and other white space are kept; a label of blanks alone becomes empty, which
// checkVolumeLabel accepts.
QString trimVolumeLabel(const QString& label) {
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    qsizetype begin = 0;
    qsizetype end = label.size();
    while (begin < end && blank(label[begin])) ++begin;
    while (end > begin && blank(label[end - 1])) --end;
    return label.mid(begin, end - begin);
}

VolumeLabelCheck checkVolumeLabel(const QString& label, int formatType) {
    if (label.isEmpty()) return VolumeLabelCheck::Valid;
    const QByteArray utf8 = label.toUtf8();
    if (formatType == 0 || formatType == 2) {
        // The limit is 11 units: UTF-8 bytes for FAT32, UTF-16 units for exFAT. Length is tested
        // before characters, so four 3-byte characters are TooLong for FAT32 (12 bytes) but
        // BadCharacter for exFAT.
        const qsizetype length = formatType == 0 ? utf8.size() : label.size();
        if (length >= 12) return VolumeLabelCheck::TooLong;
        static const QByteArray kSet =
            QByteArrayLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890!#$%&'()~{}@`_-^ ");
        for (const char byte : utf8)
            if (!kSet.contains(byte)) return VolumeLabelCheck::BadCharacter;
        return VolumeLabelCheck::Valid;
    }
    // Here the limit is 255 UTF-8 bytes, not characters, and non-ASCII text is allowed; only a
    // leading dot, a slash or a colon is refused.
    if (utf8.size() >= 256) return VolumeLabelCheck::TooLong;
    if (utf8.startsWith('.')) return VolumeLabelCheck::BadCharacter;
    if (utf8.contains('/') || utf8.contains(':')) return VolumeLabelCheck::BadCharacter;
    return VolumeLabelCheck::Valid;
}

QString volumeLabelErrorKey(VolumeLabelCheck check) {
    switch (check) {
    case VolumeLabelCheck::TooLong: return QStringLiteral("ERROR_EX_6002");
    case VolumeLabelCheck::BadCharacter: return QStringLiteral("ERROR_EX_6001");
    case VolumeLabelCheck::Valid: break;
    }
    // Valid gives an empty key, meaning there is no error to show.
    return {};
}

QString storageFormatConfirmationKey(bool wholeDisk, bool quick) {
    return QStringLiteral("MESSAGE_SELECT_%1_%2")
        .arg(wholeDisk ? QStringLiteral("DISK") : QStringLiteral("DRIVE"), quick ? QStringLiteral("QUICK") : QStringLiteral("FULL"));
}

const char* storageFormatQuestionKey(bool wholeDisk) {
    return wholeDisk ? "MESSAGE_QUESTION_FORMAT_DISK" : "MESSAGE_QUESTION_FORMAT_VOLUME";
}

const char* storageFormatCautionKey(bool wholeDisk) {
    return wholeDisk ? "MESSAGE_CAUTION_ERASE_DISK" : "MESSAGE_CAUTION_ERASE_VOLUME";
}

// HFS+ uses the spinner on every drive, exFAT only on a vandrel one, and FAT32 on none.
bool storageFormatUsesSpinner(int formatType, bool vandrel) { return formatType == 1 || (formatType == 2 && vandrel); }

// Maps a format's result code to what the user is told. The panel helper fills in the common error
// fields, and a case may then override some of them.
StorageFormatResultMessage storageFormatResultMessage(int code, int formatType) {
    StorageFormatResultMessage m;
    const auto panel = [&](const QString& panelCode, const QString& informative) {
        m.errorPanel = true;
        m.critical = true;
        m.code = panelCode;
        m.messageKey = QStringLiteral("MESSAGE_ERROR_FORMAT");
        m.informativeKey = informative;
    };
    switch (code) {
    case -1:
    case 9:
        panel(QStringLiteral("2003"), QStringLiteral("ERROR_2003"));
        // Must follow the panel call, which sets messageKey to the general format error.
        m.messageKey = QStringLiteral("MESSAGE_CANCEL");
        break;
    case 0: m.messageKey = QStringLiteral("MESSAGE_COMPLETE"); break;
    case 2:
    case 4:
        panel(QStringLiteral("600%1").arg(code), QStringLiteral("ERROR_600%1").arg(code));
        // Set only when the failed format was exFAT.
        m.replaceFat32 = formatType == 2;
        break;
    case 3:
        // Critical but without the error panel, so no code or informative text is set.
        m.critical = true;
        m.messageKey = QStringLiteral("ERROR_EX_6003");
        break;
    case 6:
    case 8:
    case 10:
    case 20:
    case 30:
    case 40:
    case 60: {
        // Padded to two digits so that codes have equal length: 6 becomes "6006" and 10 becomes
        // "6010".
        const QString c = QStringLiteral("60%1").arg(code, 2, 10, QLatin1Char('0'));
        panel(c, QStringLiteral("ERROR_") + c);
        break;
    }
    case 50:
        // No text of its own: the volume format's wrapped failure shares 6060's.
        panel(QStringLiteral("6050"), QStringLiteral("ERROR_6060"));
        break;
    default: panel(QStringLiteral("6900"), QStringLiteral("ERROR_6900")); break;
    }
    return m;
}
