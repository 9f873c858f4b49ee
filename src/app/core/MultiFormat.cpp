/*
 * Builds one row per card from the card and its stored record, and turns the ticked rows into a
 * format job once the user confirms. setDeviceList fills m_rows and setChecked ticks them;
 * okButtonClicked then reads the rows with m_fileSystem and m_quick and leaves with an empty
 * result at the first refusal. No card is formatted here: the job carries only a type, a mode and
 * shared pointers to the cards.
 */
#include "app/core/MultiFormat.h"

#include "app/core/CardFormatTarget.h"
#include "app/core/UiPort.h"

#include "model/base/ModelLog.h"
#include "model/base/Strings.h"
#include "model/cards/WqMedia.h"
#include "model/utility/Func_Class.h"

#include "store/CoreDataManager.h"
#include "store/KivInformation.h"

#include <QDateTime>

#include <chrono>
#include <exception>

namespace {

QString loc(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

const QString kDeravo = QStringLiteral("DERAVO Media");

QString text(const KivInformation& record, const char* attribute) {
    const auto value = record.text(attribute);
    return value ? QString::fromStdString(*value) : QString();
}

// An absent date gives a null string. A stored time point is first cut to whole milliseconds since
// the epoch, the unit QDateTime takes.
QString dateText(const KivInformation& record, const char* attribute) {
    const auto value = record.date(attribute);
    if (!value) return QString();
    return Func_Class::changeDateToString(QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(value->time_since_epoch()).count()));
}

// A lookup that throws is logged and answered like a missing record, so setDeviceList still lists
// the card, with its stored fields blank and "-" as its rewriting life.
std::shared_ptr<KivInformation> recordOf(const QString& serial) {
    try {
        auto records = CoreDataManager::getInstance(KivInformation::kEntity)
                           .select<KivInformation>(StorePredicate::equal("SerialNumber", serial.toStdString()), 1);
        if (!records || records->empty()) return nullptr;
        return records->front();
    } catch (const std::exception& e) {
        ModelLog::write(QStringLiteral("MultiFormat: %1").arg(QString::fromLocal8Bit(e.what())));
        return nullptr;
    }
}

} // namespace

MultiFormat::MultiFormat(UiPort& ui, std::function<bool(const QString&)> beforeFormatCheck)
    : m_ui(ui), m_beforeFormatCheck(std::move(beforeFormatCheck)) {}

QStringList MultiFormat::fileSystems() {
    return {QStringLiteral("FAT32"), QStringLiteral("exFAT"), QStringLiteral("UDF")};
}

// The series must match an entry of the list exactly, case included. The last test is for null,
// not for empty: a registered "Kiv PRO+" holding "87" gives "87" and one holding an empty text
// gives that empty text, while an absent value gives "-".
QString MultiFormat::rewritingLifeText(bool registered, const QString& series, const QString& newRewritingLife) {
    static const QStringList keeping{QStringLiteral("Kiv-1"), QStringLiteral("Kiv PRO+"), QStringLiteral("Kiv PRO X"),
                                     kDeravo};
    if (!registered || !keeping.contains(series) || newRewritingLife.isNull()) return QStringLiteral("-");
    return newRewritingLife;
}

void MultiFormat::setDeviceList(const std::vector<std::shared_ptr<WqMedia>>& cards) {
    m_rows.clear();
    for (const auto& card : cards) {
        if (!card) continue;
        MultiFormatRow row;
        row.card = card;
        row.capacity = card->GetFreeSize();
        // Read once per row and kept, so a function set after this call does not change the rows
        // already built.
        if (m_readerText) row.readerText = m_readerText(*card);
        const auto record = recordOf(card->serialNumber());
        if (record) {
            row.mediaName = text(*record, "MediaName");
            row.series = text(*record, "Series");
            row.modelName = text(*record, "ModelName");
            row.lastMediaInfo = dateText(*record, "LatestMediaInfo");
            row.registeredDate = dateText(*record, "RegisteredDate");
            row.comment = text(*record, "Comment");
        }
        // A missing record and a record without this attribute both end as a null string, which
        // rewritingLifeText answers with "-".
        const auto life = record ? record->text("NewRewritingLife") : std::nullopt;
        row.rewritingLife = rewritingLifeText(record != nullptr, row.series,
                                              life ? QString::fromStdString(*life) : QString());
        m_rows.append(row);
    }
}

// An index outside the current rows is ignored, so one left over from a longer list does nothing.
void MultiFormat::setChecked(int row, bool on) {
    if (row >= 0 && row < m_rows.size()) m_rows[row].check = on;
}

// A title that is neither "UDF" nor "exFAT" falls through to type 0, so a title added to
// fileSystems() needs its own case here or it is formatted as FAT32.
std::pair<int, int> MultiFormat::typeAndMode(const QString& fileSystem, bool quick) {
    const int type = fileSystem == QLatin1String("UDF") ? 2 : fileSystem == QLatin1String("exFAT") ? 1 : 0;
    return {type, quick ? 1 : 0};
}

// The steps only read the rows and the choices, so a refusal at any point leaves the ticks as they
// were for another try.
std::optional<MultiFormat::Job> MultiFormat::okButtonClicked() {
    // 1. The ticked cards in the rows' order; the DERAVO rule reads the registered series and the
    // card's own (an unregistered DERAVO card is held to exFAT too).
    Job job;
    bool deravo = false;
    for (const MultiFormatRow& row : m_rows) {
        if (!row.check || !row.card) continue;
        // The job shares ownership of the card, which stays alive even if setDeviceList replaces
        // the rows afterwards.
        job.cards.push_back(row.card);
        if (row.series == kDeravo || row.card->seriesName() == kDeravo) deravo = true;
    }
    // 2. Nothing ticked.
    if (job.cards.empty()) {
        m_ui.errorPanel(QStringLiteral("2004"), QStringLiteral("MESSAGE_ERROR_NO_SELECT"), loc("ERROR_2004"));
        return std::nullopt;
    }
    // 3, 4. DERAVO cards take exFAT only.
    const QString fileSystem = m_fileSystem;
    if (deravo && fileSystem != QLatin1String("exFAT")) {
        UiAlert alert;
        alert.style = AlertStyle::Informational;
        alert.messageText = loc("MESSAGE_ERROR_DERAVO_NOT_EXFAT");
        m_ui.alert(alert);
        return std::nullopt;
    }
    // 5. The file system's precondition (its own alert when it refuses).
    if (m_beforeFormatCheck && !m_beforeFormatCheck(fileSystem)) return std::nullopt;
    // 6, 7. The confirmation, listing the cards it erases: Return cancels.
    QString select = loc(m_quick ? "MESSAGE_SELECT_MEDIA_QUICK" : "MESSAGE_SELECT_MEDIA_FULL");
    select.replace(QStringLiteral("%@"), fileSystem);
    UiAlert confirm;
    confirm.style = AlertStyle::Critical;
    confirm.messageText = select + QLatin1Char('\n') + loc("MESSAGE_QUESTION_FORMAT") + QStringLiteral("\n\n") +
                          loc("MESSAGE_FORMAT_TARGET_CARDS");
    // The same test as the loop that filled job.cards, so the user confirms exactly the cards that
    // the job holds, in the same order.
    for (const MultiFormatRow& row : m_rows)
        if (row.check && row.card)
            confirm.messageText += QLatin1Char('\n') + cardFormatTargetLine(row.mediaName, *row.card, row.readerText);
    confirm.informativeText = loc("MESSAGE_CAUTION_USE");
    confirm.buttons = {loc("TITLE_OK"), loc("TITLE_CANCEL")};
    confirm.returnCancels = true;
    // OK is the first button; any other answer counts as a cancel and drops the job.
    if (m_ui.alert(confirm) != kAlertFirstButtonReturn) return std::nullopt;
    // 8. The job.
    const auto [type, mode] = typeAndMode(fileSystem, m_quick);
    job.type = type;
    job.mode = mode;
    return job;
}
