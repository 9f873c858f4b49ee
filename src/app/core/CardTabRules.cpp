/*
 * Turns what is known of a card into what the card tab shows, by fixed tables and without stored
 * state. cardSeriesRule decides from the series name, while cardFileSystemName turns a volume kind
 * into a display name and a code. The display name picks the list in recordingModes, and the code
 * picks the estimate routine in recordingTimeText. A life value comes from kivRewritingLifeValue
 * or from a series rule's code, and rewritingLifeView turns it into visible controls.
 */
#include "app/core/CardTabRules.h"

#include "model/base/Strings.h"
#include "model/utility/Func_Class.h"

#include <cmath>

namespace {

// These spellings are both shown and compared: recordingModes and cardFormatChoice match them
// exactly, case included, so a changed spelling must still reach those functions unchanged.
const QString kFat32 = QStringLiteral("FAT32");
const QString kExFat = QStringLiteral("exFAT");
const QString kUdf = QStringLiteral("UDF");

// Compares whole entries, case included, so "Kiv PRO" does not match through "Kiv PRO+" or "Kiv
// PRO X". cardSeriesRule relies on that to give "Kiv PRO" its own answer.
bool lifeKeepingSeries(const QString& series) {
    static const QStringList keeping{QStringLiteral("Kiv-1"), QStringLiteral("Kiv PRO+"), QStringLiteral("Kiv PRO X"),
                                     QStringLiteral("Kiv AR")};
    return keeping.contains(series);
}

} // namespace

CardSeriesRule cardSeriesRule(const QString& series, bool lacksExpireBit) {
    const QStringList all{kFat32, kExFat, kUdf};
    // Only the life-keeping series and "DERAVO Media" can yield nullopt, which means the latest
    // reading is shown. For them a missing expire bit gives kLifeDriverUpdate (-2) instead.
    if (lifeKeepingSeries(series))
        return {lacksExpireBit ? std::optional<int>(kLifeDriverUpdate) : std::nullopt, true, all};
    if (series == QLatin1String("DERAVO Media"))
        return {lacksExpireBit ? std::optional<int>(kLifeDriverUpdate) : std::nullopt, false, {kExFat}};
    if (series == QLatin1String("Kiv PRO")) return {kLifeNotSupported, true, all};
    // A series not named above, an empty name included, still gets the estimate and all three file
    // systems, but its life code is -2 whatever lacksExpireBit says.
    return {kLifeDriverUpdate, true, all};
}

// Must name the same series for which cardSeriesRule can return nullopt. Otherwise the tab would
// look for readings that are not kept, or keep readings it does not show.
bool seriesKeepsRewritingLife(const QString& series) {
    return lifeKeepingSeries(series) || series == QLatin1String("DERAVO Media");
}

CardFileSystemName cardFileSystemName(const QString& volumeKind) {
    if (volumeKind == QLatin1String("msdos")) return {kFat32, RecFileSystem::Fat32};
    if (volumeKind == QLatin1String("udf") || volumeKind == QLatin1String("kivudf")) return {kUdf, RecFileSystem::Udf};
    if (volumeKind == QLatin1String("exfat")) return {kExFat, RecFileSystem::ExFat};
    return {QStringLiteral("Unknown"), RecFileSystem::None};
}

// The position in a list is the index recordingTimeText expects, and it depends on the file
// system: "Sarvok(25Mbps)" is index 2 for FAT32 but 3 for UDF. Inserting or reordering entries
// changes which estimate a mode gets.
QStringList recordingModes(const QString& displayName) {
    if (displayName == kFat32)
        return {QStringLiteral("HQ(35Mbps)"), QStringLiteral("SP(25Mbps)"), QStringLiteral("Sarvok(25Mbps)")};
    if (displayName == kUdf)
        return {QStringLiteral("HD422(50Mbps)"), QStringLiteral("HD420(35Mbps)"), QStringLiteral("Perdo50(50Mbps)"),
                QStringLiteral("Sarvok(25Mbps)")};
    if (displayName == kExFat)
        return {QStringLiteral("4K Tamrel-I(300Mbps)"), QStringLiteral("HD Tamrel-I(100Mbps)"),
                QStringLiteral("HD Tamrel-L(50Mbps)"), QStringLiteral("HD 422(50Mbps)"),
                QStringLiteral("HD 420 HQ(35Mbps)")};
    return {};
}

QString recordingTimeText(const STRecInfo& info, int index) {
    int minutes = 0;
    switch (info.filesystem) {
    case RecFileSystem::Fat32:
        // The FAT32 routine takes the geometry's low 32 bits.
        minutes = Func_Class::getRemainTimeMinutesSarvok(
            static_cast<std::int32_t>(static_cast<std::uint32_t>(info.pageBytes)),
            static_cast<std::int32_t>(static_cast<std::uint32_t>(info.pgPageNum)),
            static_cast<std::int32_t>(static_cast<std::uint32_t>(info.ebPageBum)),
            static_cast<std::int32_t>(static_cast<std::uint32_t>(info.totalCapacity)), info.userAreaBytes, index);
        break;
    case RecFileSystem::Udf:
        minutes = Func_Class::RecTimeUDFByPageSize(info.pageBytes, info.pgPageNum, info.ebPageBum, info.totalCapacity,
                                                   info.userAreaBytes, index);
        break;
    case RecFileSystem::ExFat:
        minutes = Func_Class::RecTimeExFATByPageSize(info.pageBytes, info.pgPageNum, info.ebPageBum, info.totalCapacity,
                                                     info.userAreaBytes, index);
        break;
    case RecFileSystem::None: return QStringLiteral("-");
    }
    return QStringLiteral("%1 min").arg(minutes);
}

QString backupSizeText(double bytes) {
    // NaN compares false with 0, so it needs its own test to reach the "-" instead of the integer
    // conversion below.
    if (bytes < 0 || std::isnan(bytes)) return QStringLiteral("-");
    // Decimal megabytes, rounded down: 2,500,000 bytes give 2, and 999,999 bytes give 0.
    const double megabytes = std::floor(bytes / 1000.0 / 1000.0);
    // 1,500,000,000 bytes give "1500", and the comma goes in at position 1: "1,500 MB".
    // 1,234,567,000,000 bytes give "1234567", with the comma at position 4: "1234,567 MB".
    QString digits = QString::number(static_cast<qulonglong>(megabytes));
    // One comma only, before the last three digits (kept as the product has always shown it).
    if (digits.size() >= 4) digits.insert(digits.size() - 3, QLatin1Char(','));
    return digits + QStringLiteral(" MB");
}

// These type numbers are not the RecFileSystem codes: exFAT is 1 here and 3 there, UDF is 2 here
// and 1 there. A title that is neither exFAT nor UDF keeps type 0, and a row other than 1, such as
// -1, means mode 0.
CardFormatChoice cardFormatChoice(const QString& fileSystemTitle, int formatRow) {
    CardFormatChoice c;
    if (fileSystemTitle == kExFat)
        c.type = 1;
    else if (fileSystemTitle == kUdf)
        c.type = 2;
    c.mode = formatRow == 1 ? 1 : 0;
    return c;
}

RewritingLifeView hiddenRewritingLife() { return {}; }

RewritingLifeView rewritingLifeView(int value, bool libraryView) {
    RewritingLifeView v;
    v.titleShown = true;
    switch (Func_Class::getKivRewritingLifeStatus(value)) {
    case 0:
        v.image = QStringLiteral("icon_ok");
        v.status = QStringLiteral("Good");
        v.message = Strings::localized(QStringLiteral("MESSAGE_GOOD_REWRITING"));
        break;
    case 1:
        v.image = QStringLiteral("icon_warning");
        v.status = QStringLiteral("Warning");
        v.message = Strings::localized(QStringLiteral("MESSAGE_CAUTION_REWRITING"));
        break;
    case 2:
        v.image = QStringLiteral("icon_error36");
        v.status = QStringLiteral("Bad");
        v.message = Strings::localized(QStringLiteral("MESSAGE_ERROR_REWRITING"));
        break;
    default:
        // A status other than 0, 1 or 2 means there is no level to show. The early return leaves
        // image, status and message hidden, so only the title and this text appear.
        v.noRewritingShown = true;
        // The value itself now picks the text. The code -8 reads "-" only in the library view;
        // elsewhere it falls to the general text, as does -1 for no reading.
        if (value == kLifeDriverUpdate)
            v.noRewritingMessage = Strings::localized(QStringLiteral("MESSAGE_CAUTION_KIV_UPDATE_SHOW"));
        else if (value == kLifeNotSupported)
            v.noRewritingMessage = Strings::localized(QStringLiteral("MESSAGE_CAUTION_NORSUPPORT"));
        else if (value == kLifeLibraryDash && libraryView)
            v.noRewritingMessage = QStringLiteral("-");
        else
            v.noRewritingMessage = Strings::localized(QStringLiteral("MESSAGE_CAUTION_NOREWRITING"));
        return v;
    }
    v.imageShown = v.statusShown = v.messageShown = true;
    return v;
}

int kivRewritingLifeValue(const QList<RewritingReading>& readings) {
    // This must come before front(), which needs a non-empty list.
    if (readings.isEmpty()) return kLifeNoReading;
    const RewritingReading* newest = &readings.front();
    for (const auto& r : readings)
        if (r.checkDate > newest->checkDate) newest = &r;
    return newest->value;
}
