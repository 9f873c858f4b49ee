// Func_Class: lookups in the card and drive library, backup folder naming, health texts and
// the warnings for worn media.
#include "model/utility/Func_Class.h"

#include "model/alerts/AppAlert.h"
#include "model/utility/FuncClassGuard.h"
#include "model/base/ModelLog.h"
#include "model/base/Strings.h"

#include "store/CoreDataManager.h"
#include "store/KivInformation.h"
#include "store/Maintenance.h"
#include "store/RewritingLifeWarning.h"
#include "store/StorageInformation.h"

#include <sys/stat.h>

#include <exception>
#include <optional>
#include <string>

namespace {

using funcclass::guarded;

// Serves both the folder name and the test whether the stored backup is from the same day, so the
// two agree on what a day is.
constexpr char kDayFormat[] = "yyyyMMdd";
// The largest number that fits the four digits of a folder name; a sequence above it means that no
// name is left.
constexpr std::int32_t kLastBackupNumber = 9999;

std::string toStd(const QString& text) { return text.toUtf8().toStdString(); }

// The first record of a settings entity (insertion order); null when there is none or the
// fetch fails.
template <class Record> std::shared_ptr<Record> firstRecord() {
    // A failed fetch and an empty result both become null, so callers have one case to test.
    auto rows = CoreDataManager::getInstance(Record::kEntity).template select<Record>({}, 1);
    return rows && !rows->empty() ? rows->front() : nullptr;
}

std::shared_ptr<KivInformation> cardWithSerial(const QString& serial) {
    auto rows = CoreDataManager::getInstance(KivInformation::kEntity)
                    .select<KivInformation>(StorePredicate::equal("SerialNumber", toStd(serial)), 1);
    return rows && !rows->empty() ? rows->front() : nullptr;
}

// Above 5 is "Good", 1 to 5 "Warning", 0 "Bad" and anything negative "-". getRewritingLifeStatus
// compares these exact words, so a changed text must be changed there as well.
QString healthText(std::int64_t value) {
    if (value > 5) return QStringLiteral("Good");
    if (value >= 1) return QStringLiteral("Warning");
    if (value == 0) return QStringLiteral("Bad");
    return QStringLiteral("-");
}

// The critical alert of a worn medium: the localised message and one OK button, run modally.
void showRewritingAlert(const char* messageKey) {
    const auto alert = AppAlert::alertWithMessageText(Strings::localized(QString::fromLatin1(messageKey)),
                                                      Strings::localized(QStringLiteral("TITLE_OK")),
                                                      std::nullopt, std::nullopt, std::nullopt);
    alert->setAlertStyle(AlertStyle::Critical);
    alert->runModal();
}

// Whether anything (a dangling link too) is at path.
bool entryExists(const QString& path) {
    struct stat st {};
    return ::lstat(toStd(path).c_str(), &st) == 0;
}

} // namespace

// Answers -1 when there is no card, no history or an exception; healthText turns that into "-" and
// no alert follows. A newest entry that lacks a value counts as 0.
std::int32_t Func_Class::getNowRewriting(const QString& serial) {
    return guarded<std::int32_t>(-1, [&]() -> std::int32_t {
        const auto card = cardWithSerial(serial);
        if (!card) return -1;
        const auto newest = card->newestRewritingLife();
        if (!newest || newest->empty()) return -1;
        return static_cast<std::int32_t>(newest->front()->RewritingLife().value_or(0));
    });
}

QString Func_Class::getMediaName(const QString& serial) {
    return guarded<QString>(QStringLiteral(""), [&]() {
        const auto card = cardWithSerial(serial);
        if (!card) return QStringLiteral("");
        return QString::fromStdString(card->text("MediaName").value_or(std::string()));
    });
}

// A missing record, a missing number and an exception all give 0, so the caller cannot tell them
// from a stored 0.
std::int32_t Func_Class::GetReWritingLifeWarningValue() {
    return guarded<std::int32_t>(0, []() -> std::int32_t {
        const auto record = firstRecord<RewritingLifeWarning>();
        return record ? static_cast<std::int32_t>(record->WarningNumber().value_or(0)) : 0;
    });
}

// Reads the same first Maintenance record that noShowFutureDataSet writes. Without a record or a
// value the answer is false.
bool Func_Class::noShowFutureDataShow() {
    return guarded(false, []() {
        const auto record = firstRecord<Maintenance>();
        return record && record->NoShowFuture().value_or(false);
    });
}

// Updates the first Maintenance record, or creates it on first use, then saves. A failed save is
// only logged, so the caller does not learn of it.
void Func_Class::noShowFutureDataSet(bool value) {
    guarded(false, [&]() {
        auto& manager = CoreDataManager::getInstance(Maintenance::kEntity);
        // Held as the base type so that both the fetched record and the one from newRecord fit the
        // same variable.
        std::shared_ptr<ManagedObject> record = firstRecord<Maintenance>();
        if (!record) record = manager.newRecord(Maintenance::kEntity);
        record->setBoolean("NoShowFuture", value);
        if (const auto error = manager.save())
            ModelLog::write(QStringLiteral("Func_Class:noShowFutureDataSet ") + QString::fromStdString(error->message));
        // guarded needs a value to return; this one is not used.
        return true;
    });
}

QString Func_Class::backUpDirectoryName(const QStringList& destinations, const QList<bool>& useDirectory,
                                        std::int32_t& sequence) {
    return backUpDirectoryName(destinations, useDirectory, sequence, QDate::currentDate());
}

// Looks for the first folder name of the day that is free on every flagged destination. On success
// sequence holds its number; it is above 9999 when the day has none left, and -1 when the lists
// differ in length or an exception is met. Nothing is created or stored here, so a repeated call
// can give the same name again until the folder exists or the record moves on.
QString Func_Class::backUpDirectoryName(const QStringList& destinations, const QList<bool>& useDirectory,
                                        std::int32_t& sequence, const QDate& today) {
    // Set first, so that each early exit and an exception leave -1 behind.
    sequence = -1;
    // The flags are read by the index of the destination, so lists of unequal length would be read
    // past the end.
    if (destinations.size() != useDirectory.size()) {
        ModelLog::write(QStringLiteral("Func_Class:backUpDirectoryName destinations and flags differ in number"));
        return QString();
    }
    return guarded<QString>(QString(), [&]() -> QString {
        const QString day = today.toString(QLatin1String(kDayFormat));
        std::int64_t start = 0;
        if (const auto record = firstRecord<Maintenance>()) {
            const auto date = record->BackUpDate();
            // The stored moment is turned into a local date, as QDate::currentDate is local too.
            // Without a stored date the day is invalid and the count starts at 0.
            const QDate recordDay =
                date ? QDateTime::fromSecsSinceEpoch(StoreClock::to_time_t(*date)).date() : QDate();
            // The stored number counts only within its own day; on a new day the search starts
            // again at 0.
            if (recordDay.isValid() && recordDay.toString(QLatin1String(kDayFormat)) == day) {
                const std::int64_t last = record->BackUpNumber().value_or(0);
                if (last >= kLastBackupNumber) {
                    // The cap before the addition keeps a huge stored number from overflowing 32
                    // bits; a stored 9999 gives 10000.
                    sequence = static_cast<std::int32_t>(std::min<std::int64_t>(last, INT32_MAX - 1) + 1);
                    return QString();
                }
                // Continues after the last number used, so 7 leads to 8; a negative stored number
                // is raised to 0.
                start = std::max<std::int64_t>(last + 1, 0);
            }
        }
        for (std::int64_t number = start; number <= kLastBackupNumber; ++number) {
            // The number is padded to four digits: number 8 on 5 March 2024 gives "20240305_0008".
            const QString candidate = day + QStringLiteral("_%1").arg(number, 4, 10, QLatin1Char('0'));
            bool free = true;
            // A destination without its flag is not looked at, and the loop stops at the first one
            // that already has the name. With no flag set, the first candidate is taken.
            for (qsizetype i = 0; i < destinations.size() && free; ++i)
                free = !useDirectory[i] || !entryExists(destinations[i] + QLatin1Char('/') + candidate);
            if (free) {
                sequence = static_cast<std::int32_t>(number);
                return candidate;
            }
        }
        // Every number of the day is taken: no name rather than one that exists.
        sequence = kLastBackupNumber + 1;
        return QString();
    });
}

QString Func_Class::getKivRewritingLifeString(std::int64_t value) { return healthText(value); }

QString Func_Class::getStorageRewritingLifeString(std::int64_t value) { return healthText(value); }

// Turns the words of healthText back into a code: 0, 1 and 2 for the three known words, 3 for any
// other text, "-" included. The comparison is case-sensitive.
std::int32_t Func_Class::getRewritingLifeStatus(const QString& text) {
    if (text == QLatin1String("Good")) return 0;
    if (text == QLatin1String("Warning")) return 1;
    if (text == QLatin1String("Bad")) return 2;
    return 3;
}

// Goes through the text, so the limits stay in healthText alone: 3 becomes "Warning" and then 1.
std::int32_t Func_Class::getKivRewritingLifeStatus(std::int64_t value) {
    return getRewritingLifeStatus(getKivRewritingLifeString(value));
}

std::int32_t Func_Class::getStorageRewritingLifeStatus(std::int64_t value) {
    return getRewritingLifeStatus(getStorageRewritingLifeString(value));
}

// Goes from the serial to the newest life value to the status, and alerts only for 1 and 2. An
// unknown card has the value -1, which ends as status 3 and stays silent.
void Func_Class::checkMemoryRewritingLife(const QString& serial) {
    switch (getKivRewritingLifeStatus(getNowRewriting(serial))) {
    case 1: showRewritingAlert("MESSAGE_CAUTION_REWRITING"); break;
    case 2: showRewritingAlert("MESSAGE_ERROR_REWRITING"); break;
    default: break;
    }
}

// Answers false for a drive marked "Warning" or "Bad", after its alert has run. A good drive
// passes, and so does one that is unknown or could not be looked up, since both end as status 3.
bool Func_Class::checkStorageRewritingLife(const QString& serial) {
    const auto status = guarded<std::int32_t>(3, [&]() -> std::int32_t {
        // A member serial is a whole element of the drive's serial list, never part of another.
        auto rows = CoreDataManager::getInstance(StorageInformation::kEntity)
                        .select<StorageInformation>(StorePredicate::hasListElement("serialNumber", toStd(serial)), 1);
        if (!rows || rows->empty()) return 3;
        // The drive's record holds the health word itself, not a number, so healthText is not
        // needed; a missing word gives 3.
        return getRewritingLifeStatus(QString::fromStdString(rows->front()->text("newRewritingLife").value_or("")));
    });
    switch (status) {
    case 1: showRewritingAlert("MESSAGE_CAUTION_REWRITING_STORAGE"); return false;
    case 2: showRewritingAlert("MESSAGE_ERROR_REWRITING_STORAGE"); return false;
    default: return true;
    }
}

// Chooses the series by the first three letters, case-sensitive; any other model gives "-".
QString Func_Class::getModelToSeries(const QString& model) {
    if (model.startsWith(QLatin1String("CVR"))) return QStringLiteral("Kiv-1");
    if (model.startsWith(QLatin1String("CVN"))) return QStringLiteral("Kiv PRO");
    return QStringLiteral("-");
}
