#include "app/core/RecordEditors.h"

#include "app/core/LibraryRules.h"

#include "app/core/StorageDiskRecord.h"
#include "app/core/UiPort.h"

#include "model/base/ModelLog.h"
#include "model/base/Strings.h"
#include "model/cards/WqMedia.h"
#include "model/storage/StorageDevice.h"
#include "model/utility/Func_Class.h"
#include "model/watcher/DeviceWatcher.h"

#include "store/CoreDataManager.h"
#include "store/KivInformation.h"
#include "store/RewritingLifes.h"
#include "store/StorageInformation.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <typeinfo>

namespace {

QString loc(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

QString fromStd(const std::optional<std::string>& text) { return text ? QString::fromStdString(*text) : QString(); }

// Blanks (of every kind, as the customisation dialog trims) and tabs off both ends; line breaks
// stay. A no-break or ideographic space at an end neither counts toward a limit nor makes a
// name differ from another.
QString trimBlanks(const QString& text) { return trimBlanksAndTabs(text); }

QDateTime fromStore(const std::optional<StoreClock::time_point>& time) {
    if (!time) return {};
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch()).count());
}

StoreClock::time_point toStore(const QDateTime& date) {
    return StoreClock::time_point(std::chrono::duration_cast<StoreClock::duration>(
        std::chrono::milliseconds(date.toMSecsSinceEpoch())));
}

std::vector<std::string> toStd(const QStringList& list) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(list.size()));
    for (const auto& s : list) out.push_back(s.toStdString());
    return out;
}

} // namespace

// ---- RecordEditor ----------------------------------------------------------------------------

RecordEditor::RecordEditor(UiPort& ui, CoreDataManager& store, const Keys& keys) : m_ui(ui), m_store(store), m_keys(keys) {
    // awakeFromNib: title, labels and placeholders, the free-column layout, the entry step.
    m_state.windowTitle = loc(m_keys.entryTitle);
    m_state.nameTitle = loc(m_keys.nameTitle);
    m_state.namePlaceholder = loc(m_keys.namePlaceholder);
    m_state.commentPlaceholder = loc(m_keys.commentPlaceholder);
    m_state.windowHeight = kWindowHeight;
}

void RecordEditor::changed() {
    if (onChanged) onChanged();
}

void RecordEditor::setMessage(const QString& messageKey, const QString& titleKey) {
    m_state.confirmationMessage = Strings::localized(messageKey);
    m_state.windowTitle = Strings::localized(titleKey);
    changed();
}

void RecordEditor::setName(const QString& text) {
    if (m_state.confirmationShown) return;
    m_state.name = text;
}

void RecordEditor::setFreeColumn(int index, const QString& text) {
    if (m_state.confirmationShown || index < 0 || index > 2) return;
    m_state.freeColumns[static_cast<std::size_t>(index)] = text;
}

void RecordEditor::setComment(const QString& text) {
    if (m_state.confirmationShown) return;
    m_state.comment = text;
}

void RecordEditor::initShowData() {
    m_state.name.clear();
    m_state.series.clear();
    m_state.modelName.clear();
    m_state.comment.clear();
    m_state.lastMediaInfo = QDateTime();
    m_state.registeredDate = QDateTime();
    m_state.freeColumns = {};
    m_state.confirmationShown = false;
    m_state.result.reset();
    setFreeColumn();
}

void RecordEditor::setFreeColumn() {
    m_state.windowHeight = kWindowHeight;
    const auto rows = m_store.select(m_keys.settingsEntity, {}, 1);
    // Without a settings row the columns stay as they were.
    if (!rows || rows->empty()) {
        for (bool inUse : m_state.freeColumnInUse)
            if (!inUse) m_state.windowHeight -= kFreeColumnRowHeight;
        return;
    }
    const auto& settings = *rows->front();
    for (std::size_t i = 0; i < 3; ++i) {
        const QString title = fromStd(settings.text(m_keys.titleAttributes[i]));
        m_state.freeColumnInUse[i] = !title.isEmpty();
        m_state.freeColumnTitles[i] = title;
        if (title.isEmpty()) m_state.windowHeight -= kFreeColumnRowHeight;
    }
}

bool RecordEditor::isChangeTitle() const { return m_state.windowTitle == loc(m_keys.changeTitle); }

void RecordEditor::saveFailed(const char* key) {
    UiAlert alert;
    alert.style = AlertStyle::Critical;
    alert.messageText = loc(key);
    alert.buttons = {loc("TITLE_OK")};
    m_ui.alert(alert);
}

void RecordEditor::ok() {
    if (!hasSerial() || m_state.result) return;
    if (!m_state.confirmationShown) {
        // First press: freeze the fields and ask for a second look.
        m_state.confirmationShown = true;
        if (m_state.name == m_state.namePlaceholder) m_state.name.clear();
        if (m_state.comment == m_state.commentPlaceholder) m_state.comment.clear();
        changed();
        return;
    }
    if (!editData()) return;
    UiAlert done;
    done.style = AlertStyle::Informational;
    done.messageText = loc(isChangeTitle() ? "MESSAGE_COMPLETE_CHANGE" : "MESSAGE_COMPLETE_ENTRY");
    done.buttons = {loc("TITLE_OK")};
    m_ui.alert(done);
    m_state.result = 1;
    changed();
}

void RecordEditor::cancel() {
    if (m_state.result) return;
    m_state.confirmationShown = false;
    m_state.result = 0;
    changed();
}

void RecordEditor::windowWillClose() {
    m_state.confirmationShown = false;
    changed();
}

bool RecordEditor::editData() {
    bool saved = false;
    try {
        Texts texts;
        texts.name = trimBlanks(m_state.name);
        for (std::size_t i = 0; i < 3; ++i)
            texts.freeColumns[i] = m_state.freeColumnInUse[i] ? trimBlanks(m_state.freeColumns[i]) : QString();
        texts.comment = trimBlanks(m_state.comment);

        if (texts.name.size() > kNameLimit) {
            m_ui.errorPanel(QStringLiteral("0002"), QString::fromLatin1(m_keys.tooLongName), loc("ERROR_0002"));
        } else if (const auto column = [&]() -> int {
                       for (std::size_t i = 0; i < 3; ++i)
                           if (texts.freeColumns[i].size() > kFreeColumnLimit) return static_cast<int>(i);
                       return -1;
                   }();
                   column >= 0) {
            // Literal replacement: a stray "%" in the title or the table is just a character.
            QString message = loc("MESSAGE_ERROR_TOO_LONG_FREE_COLUMN");
            message.replace(QLatin1String("%@"), m_state.freeColumnTitles[static_cast<std::size_t>(column)]);
            m_ui.errorPanel(QStringLiteral("0003"), message, QString());
        } else if (texts.comment.size() > kCommentLimit) {
            m_ui.errorPanel(QStringLiteral("0003"), QStringLiteral("MESSAGE_ERROR_TOO_LONG_COMMENT"), loc("ERROR_0003"));
        } else if (const auto taken = nameIsTaken(texts.name); !taken) {
            saveFailed(isChangeTitle() ? "MESSAGE_ERROR_CHANGE" : "MESSAGE_ERROR_ENTRY");
        } else if (*taken) {
            m_ui.errorPanel(QStringLiteral("0001"), QString::fromLatin1(m_keys.sameName), loc("ERROR_0001"));
        } else {
            saved = write(texts);
        }
    } catch (const std::exception& e) {
        // Nothing of it stays pending: the next save of this manager must not write it.
        m_store.rollback();
        ModelLog::exception(m_keys.className, QString::fromLatin1(typeid(e).name()), QString::fromUtf8(e.what()));
        saved = false;
    }
    // Whatever the outcome: the entry step, with the user's text as typed.
    m_state.confirmationShown = false;
    changed();
    return saved;
}

// ---- EditMediaInfo ---------------------------------------------------------------------------

namespace {

const RecordEditor::Keys& mediaKeys() {
    static const RecordEditor::Keys keys{"EditMediaInfo",
                                         "TITLE_ENTRY_KIV",
                                         "TITLE_CHANGE_KIV",
                                         "TITLE_MEDIA_NAME",
                                         "MESSAGE_ENTRY_NAME",
                                         "MESSAGE_ENTRY_COMMENT",
                                         "MESSAGE_ERROR_TOO_LONG_MEDIA_NAME",
                                         "MESSAGE_ERROR_SAME_MEDIA_NAME",
                                         "CustomizeSettings",
                                         {"FreeColumn1Title", "FreeColumn2Title", "FreeColumn3Title"}};
    return keys;
}

const RecordEditor::Keys& storageKeys() {
    static const RecordEditor::Keys keys{"EditStorageInfo",
                                         "TITLE_ENTRY_STORAGE",
                                         "TITLE_CHANGE_STORAGE",
                                         "TITLE_DISK_NAME",
                                         "MESSAGE_ENTRY_NAME_STORAGE",
                                         "MESSAGE_ENTRY_COMMENT_STORAGE",
                                         "MESSAGE_ERROR_TOO_LONG_DISK_NAME",
                                         "MESSAGE_ERROR_SAME_DISK_NAME",
                                         "CustomizeSettingsStorage",
                                         {"freeColumn1Title", "freeColumn2Title", "freeColumn3Title"}};
    return keys;
}

} // namespace

KivRegistration KivRegistration::fromCard(const WqMedia& card, bool lacksExpireBit) {
    return {card.serialNumber(), card.seriesName(), card.modelName(), lacksExpireBit ? -1 : card.lifecycleStatus()};
}

EditMediaInfo::EditMediaInfo(UiPort& ui, CoreDataManager& store, std::function<void()> edited)
    : RecordEditor(ui, store, mediaKeys()), m_edited(std::move(edited)) {
    setFreeColumn();
}

std::shared_ptr<KivInformation> EditMediaInfo::recordOf(const QString& serial) {
    const auto rows = m_store.select<KivInformation>(StorePredicate::equal("SerialNumber", serial.toStdString()));
    return rows && !rows->empty() ? rows->front() : nullptr;
}

void EditMediaInfo::setNewRegisterData(const KivRegistration& card) {
    m_state.windowTitle = loc(m_keys.entryTitle);
    initShowData();
    m_registerDate = QDateTime::currentDateTime();
    m_state.series = card.seriesName;
    m_state.modelName = card.modelName;
    m_state.lastMediaInfo = m_registerDate;
    m_state.registeredDate = m_registerDate;
    m_serialNumber = card.serialNumber;
    m_rewritingData = card.rewritingLife;
    changed();
}

void EditMediaInfo::setEditRegisterDevice(const QString& serial) {
    m_serialNumber = serial;
    if (const auto record = recordOf(serial)) setEditRegisterInfo(*record);
}

void EditMediaInfo::setEditRegisterInfo(const KivInformation& record) {
    initShowData();
    m_serialNumber = fromStd(record.text("SerialNumber"));
    m_state.name = fromStd(record.text("MediaName"));
    m_state.series = fromStd(record.text("Series"));
    m_state.modelName = fromStd(record.text("ModelName"));
    m_state.lastMediaInfo = fromStore(record.date("LatestMediaInfo"));
    m_state.registeredDate = fromStore(record.date("RegisteredDate"));
    m_state.freeColumns = {fromStd(record.text("FreeColumn1")), fromStd(record.text("FreeColumn2")),
                           fromStd(record.text("FreeColumn3"))};
    m_state.comment = fromStd(record.text("Comment"));
    changed();
}

bool EditMediaInfo::prepare(const QString& serial, const KivRegistration* card) {
    if (serial.isEmpty()) return false;
    if (const auto record = recordOf(serial)) {
        setMessage(QStringLiteral("MESSAGE_EDIT_CHANGE"), QStringLiteral("TITLE_CHANGE_KIV"));
        setEditRegisterInfo(*record);
        return true;
    }
    if (!card) return false;
    setNewRegisterData(*card);
    setMessage(QStringLiteral("MESSAGE_EDIT_ENTRY"), QStringLiteral("TITLE_ENTRY_KIV"));
    return true;
}

std::optional<bool> EditMediaInfo::nameIsTaken(const QString& name) {
    const auto holders = m_store.select<KivInformation>(
        StorePredicate::notEqual("SerialNumber", m_serialNumber.toStdString()) &&
        StorePredicate::equal("MediaName", name.toStdString()), 1);
    if (!holders) return std::nullopt;
    return !holders->empty();
}

bool EditMediaInfo::write(const Texts& texts) {
    const auto rows = m_store.select<KivInformation>(StorePredicate::equal("SerialNumber", m_serialNumber.toStdString()));
    if (!rows) {
        saveFailed(isChangeTitle() ? "MESSAGE_ERROR_CHANGE" : "MESSAGE_ERROR_ENTRY");
        return false;
    }
    const auto apply = [&](ManagedObject& record) {
        record.setText("MediaName", texts.name.toStdString());
        record.setText("FreeColumn1", texts.freeColumns[0].toStdString());
        record.setText("FreeColumn2", texts.freeColumns[1].toStdString());
        record.setText("FreeColumn3", texts.freeColumns[2].toStdString());
        record.setText("Comment", texts.comment.toStdString());
    };
    const char* failure = nullptr;
    if (!rows->empty()) {
        // An edit, or a registration of a card registered meanwhile: the user's texts only.
        apply(*rows->front());
        failure = "MESSAGE_ERROR_CHANGE";
    } else {
        const auto registered = toStore(m_registerDate.isValid() ? m_registerDate : QDateTime::currentDateTime());
        auto record = m_store.newRecord<KivInformation>();
        apply(*record);
        record->setText("ModelName", trimBlanks(m_state.modelName).toStdString());
        record->setText("Series", trimBlanks(m_state.series).toStdString());
        record->setDate("LatestMediaInfo", registered);
        record->setDate("RegisteredDate", registered);
        record->setText("SerialNumber", m_serialNumber.toStdString());
        // A PRO card keeps no reading, nor does a card whose life could not be read (-1, or
        // anything above 100 taken as unsigned).
        const auto life = static_cast<std::uint32_t>(m_rewritingData);
        if (trimBlanks(m_state.series) == QLatin1String("Kiv PRO") || life > 100) {
            record->setText("NewRewritingLife", "-");
        } else {
            auto reading = m_store.newRecord(RewritingLifes::kEntity);
            reading->setInteger("RewritingLife", life);
            reading->setDate("CheckDate", StoreClock::now());
            reading->setRelated("Kiv", record);
            record->setText("NewRewritingLife", Func_Class::getKivRewritingLifeString(life).toStdString());
        }
        failure = "MESSAGE_ERROR_ENTRY";
    }
    if (m_store.save()) {  // failed: rolled back, logged
        saveFailed(failure);
        return false;
    }
    if (m_edited) m_edited();
    return true;
}

// ---- EditStorageInfo -------------------------------------------------------------------------

EditStorageInfo::EditStorageInfo(UiPort& ui, CoreDataManager& store) : RecordEditor(ui, store, storageKeys()) {
    setFreeColumn();
}

void EditStorageInfo::setNewRegisterData(const std::shared_ptr<StorageDevice>& device) {
    m_state.windowTitle = loc(m_keys.entryTitle);
    initShowData();
    m_device = device;
    m_registerDate = QDateTime::currentDateTime();
    m_serialNumbers = device ? device->serialNumberArray() : QStringList();
    m_state.series = device ? device->seriesName() : QString();
    m_state.modelName = device ? device->modelNameQTR() : QString();
    m_state.lastMediaInfo = m_registerDate;
    m_state.registeredDate = m_registerDate;
    changed();
}

void EditStorageInfo::setEditRegisterDevice(const StorageDevice& device) {
    m_device.reset();
    const auto rows = m_store.selectStorageInformationBySerialNumbers(toStd(device.serialNumberArray()));
    if (rows && !rows->empty()) setEditRegisterInfo(*rows->front());
}

void EditStorageInfo::setEditRegisterInfo(const StorageInformation& record) {
    m_device.reset();
    initShowData();
    m_serialNumbers.clear();
    if (const auto serials = record.serials())
        for (const auto& s : *serials) m_serialNumbers.append(QString::fromStdString(s));
    m_state.name = fromStd(record.text("mediaName"));
    m_state.series = fromStd(record.text("series"));
    m_state.modelName = fromStd(record.text("modelName"));
    m_state.lastMediaInfo = fromStore(record.date("latestMediaInfo"));
    m_state.registeredDate = fromStore(record.date("registeredDate"));
    m_state.freeColumns = {fromStd(record.text("freeColumn1")), fromStd(record.text("freeColumn2")),
                           fromStd(record.text("freeColumn3"))};
    m_state.comment = fromStd(record.text("comment"));
    changed();
}

bool EditStorageInfo::prepare(const QString& serial, const DeviceWatcher* watcher) {
    m_device.reset();
    if (serial.isEmpty()) return false;
    const QStringList given = serial.split(QLatin1Char('|'));
    std::shared_ptr<StorageDevice> device;
    if (watcher)
        for (const auto& d : watcher->getDeviceList_Storage()) {
            for (const auto& s : given)
                if (d && d->getDiskAtSerial(s)) {
                    device = d;
                    break;
                }
            if (device) break;
        }
    const QStringList serials = device ? device->serialNumberArray() : given;
    const auto rows = m_store.selectStorageInformationBySerialNumbers(toStd(serials));
    if (!rows) return false;
    if (!rows->empty()) {
        setMessage(QStringLiteral("MESSAGE_EDIT_CHANGE"), QStringLiteral("TITLE_CHANGE_STORAGE"));
        setEditRegisterInfo(*rows->front());
        return true;
    }
    if (!device) return false;
    setNewRegisterData(device);
    setMessage(QStringLiteral("MESSAGE_EDIT_ENTRY"), QStringLiteral("TITLE_ENTRY_STORAGE"));
    return true;
}

std::optional<bool> EditStorageInfo::nameIsTaken(const QString& name) {
    const auto holders = m_store.selectStorageInformationByMediaName(name.toStdString(), toStd(m_serialNumbers));
    if (!holders) return std::nullopt;
    return !holders->empty();
}

bool EditStorageInfo::write(const Texts& texts) {
    const auto rows = m_store.selectStorageInformationBySerialNumbers(toStd(m_serialNumbers));
    if (!rows) {
        saveFailed(isChangeTitle() ? "MESSAGE_ERROR_CHANGE" : "MESSAGE_ERROR_ENTRY");
        return false;
    }
    const auto apply = [&](ManagedObject& record) {
        record.setText("mediaName", texts.name.toStdString());
        record.setText("freeColumn1", texts.freeColumns[0].toStdString());
        record.setText("freeColumn2", texts.freeColumns[1].toStdString());
        record.setText("freeColumn3", texts.freeColumns[2].toStdString());
        record.setText("comment", texts.comment.toStdString());
    };
    const char* failure = nullptr;
    if (!rows->empty()) {
        apply(*rows->front());
        failure = "MESSAGE_ERROR_CHANGE";
    } else {
        // A registration needs the drive it was prepared for, still connected.
        const auto device = m_device.lock();
        if (!device || device->disks().empty()) {
            ModelLog::write(QStringLiteral("EditStorageInfo: no drive to register"));
            saveFailed("MESSAGE_ERROR_ENTRY");
            return false;
        }
        const std::int64_t health = device->smartValue();
        const auto registered = toStore(m_registerDate.isValid() ? m_registerDate : QDateTime::currentDateTime());
        auto record = m_store.newRecord<StorageInformation>();
        for (const auto& disk : device->disks())
            if (disk) record->setDiskData(storageDiskData(*disk, health));
        apply(*record);
        record->setDate("latestMediaInfo", registered);
        record->setDate("registeredDate", registered);
        failure = "MESSAGE_ERROR_ENTRY";
    }
    if (m_store.save()) {
        saveFailed(failure);
        return false;
    }
    return true;
}
