/*
 * Keeps the card tab's state in step with the inserted cards, their stored records and the user's
 * choices. A selection clears the state, then startRead reads the card on a worker thread, and
 * finishRead gets the result back through the dispatcher and fills in the details. One read runs
 * at a time: a selection made meanwhile waits in m_resetWaiting, and handlers passed to whenIdle
 * queue in m_deferred until the read has ended. Cards are looked up again by serial number after a
 * read or a format question, since they may have been pulled out.
 */
#include "app/core/CardTabController.h"

#include "app/core/CardFormatTarget.h"

#include "app/core/KivDateFormatter.h"
#include "app/core/ModalScope.h"
#include "app/core/UiPort.h"

#include "model/base/ModelLog.h"
#include "model/base/Strings.h"
#include "model/cards/DeviceKiv_Express.h"
#include "model/cards/WqMedia.h"
#include "model/readers/DeviceMOLAKR41.h"
#include "model/readers/DeviceMOLAKR42.h"
#include "model/readers/WqAdaptor.h"
#include "model/utility/Func_Class.h"
#include "model/watcher/DeviceWatcher.h"

#include "store/CoreDataManager.h"
#include "store/KivInformation.h"
#include "store/Maintenance.h"
#include "store/RewritingLifes.h"

#include <QDir>
#include <QMetaObject>
#include <QPointer>

#include <chrono>
#include <exception>
#include <typeinfo>

namespace {

QString loc(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

QString fromStd(const std::optional<std::string>& text) {
    return text ? QString::fromStdString(*text) : QString();
}

// No stored time gives an invalid QDateTime; otherwise the time is cut to whole milliseconds since
// the epoch.
QDateTime fromStore(const std::optional<StoreClock::time_point>& time) {
    if (!time) return {};
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(time->time_since_epoch()).count());
}

QString dateText(const QDateTime& date) {
    return KivDateFormatter(KivDateFormatter::Style::Medium, KivDateFormatter::Style::Short).stringForObjectValue(date);
}

CoreDataManager& cardManager() { return CoreDataManager::getInstance(KivInformation::kEntity); }

const char* readerMessageKey(ReaderKind kind) {
    switch (kind) {
    case ReaderKind::KR41: return "MESSAGE_QUESTION_UPDATE_NEED";
    case ReaderKind::KR42: return "MESSAGE_QUESTION_UPDATE_NEED_MOLA_KR42";
    case ReaderKind::KR43: return "MESSAGE_QUESTION_UPDATE_NEED_MOLA_KR43";
    case ReaderKind::KW500: return "MESSAGE_QUESTION_UPDATE_NEED_MOLA_KW500";
    }
    return "";
}

} // namespace

// ---- WatcherCardSource ----

std::vector<std::shared_ptr<WqMedia>> WatcherCardSource::cards() const {
    // The watcher is asked for anew on each call, so it may come or go during the tab's life;
    // without one there are no cards.
    DeviceWatcher* w = m_watcher ? m_watcher() : nullptr;
    return w ? w->getDeviceList() : std::vector<std::shared_ptr<WqMedia>>();
}

std::shared_ptr<WqMedia> WatcherCardSource::cardAtSerial(const QString& serial) const {
    DeviceWatcher* w = m_watcher ? m_watcher() : nullptr;
    return w ? w->getDeviceAtSerial(serial) : nullptr;
}

bool WatcherCardSource::removeCardAtSerial(const QString& serial) {
    DeviceWatcher* w = m_watcher ? m_watcher() : nullptr;
    return w && w->removeDeviceAtSerial(serial);
}

std::vector<std::shared_ptr<WqAdaptor>> WatcherCardSource::readers() const {
    DeviceWatcher* w = m_watcher ? m_watcher() : nullptr;
    return w ? w->getAdaptorList() : std::vector<std::shared_ptr<WqAdaptor>>();
}

bool WatcherCardSource::lacksExpireBit(const WqMedia& card) const {
    // typeid matches the exact class: a card of a class derived from DeviceKiv_Express answers
    // false here, though a dynamic_cast would accept it.
    return typeid(card) == typeid(DeviceKiv_Express) && !DeviceKiv_Express::doesDriverSupportExpireBit();
}

bool WatcherCardSource::readerFirmwareTooOld(const WqAdaptor& reader, ReaderKind kind) const {
    if (kind == ReaderKind::KR41) {
        const auto* kr41 = dynamic_cast<const DeviceMOLAKR41*>(&reader);
        // A reader of another class fails the cast and counts as not outdated.
        return kr41 && kr41->IsFWOlderVersion(1, 6);
    }
    // The KR42 and its successors each answer their own minimum.
    const auto* later = dynamic_cast<const DeviceMOLAKR42*>(&reader);
    return later && later->IsFWOlderVersion();
}

QString CardSource::readerTextOf(const WqMedia& card) const { return cardFormatReaderText(card, readers()); }

bool WatcherCardSource::volumesPending() const {
    DeviceWatcher* w = m_watcher ? m_watcher() : nullptr;
    return w && w->pendingVolumeReads() > 0;
}

// ---- CardTabController ----

struct CardTabController::ReadResult {
    // Shared ownership keeps the card object alive for the worker even when the watcher drops the
    // card during the read.
    std::shared_ptr<WqMedia> card;
    QString serial;
    bool selectRow = true;
    bool refresh = true;
    // Stays -1 when the card has no mount path or the refresh throws; fillDetails passes it on to
    // backupSizeText.
    double size = -1;
    QDateTime latestClip;
};

CardTabController::CardTabController(AppContext& context, std::unique_ptr<CardSource> source, QObject* parent)
    : QObject(parent), m_context(context), m_source(std::move(source)) {
    if (!m_source) m_source = std::make_unique<WatcherCardSource>(m_context.watcher);
    m_beforeFormatCheck = [](const QString& name) { return Func_Class::beforeFormatCheck(name); };
    // work runs on m_worker and done later on this object's thread, so done may touch the tab's
    // state while work must keep to its own result.
    m_runner = [this](std::function<void()> work, std::function<void()> done) {
        // Assigning to a std::thread that is still joinable ends the program, so the old one is
        // joined first.
        if (m_worker.joinable()) m_worker.join();  // the previous read has posted its end already
        m_worker = std::thread([this, work = std::move(work), done = std::move(done)]() mutable {
            work();
            // Queued to this object: dropped if it is gone (it joins this thread first).
            QMetaObject::invokeMethod(this, std::move(done), Qt::QueuedConnection);
        });
    };
    m_state.rewriting = hiddenRewritingLife();
}

CardTabController::~CardTabController() {
    // The thread uses this object to post its end, and a joinable std::thread may not be
    // destroyed; destruction therefore waits for a running read.
    if (m_worker.joinable()) m_worker.join();
}

// Runs f and turns an exception into a log entry, so one failed handler does not stop the handlers
// queued behind it. What f had changed before it threw stays changed.
template <typename F> void CardTabController::guarded(const char* what, F f) {
    try {
        f();
    } catch (const std::exception& e) {
        ModelLog::exception("MainFormController", QString::fromLatin1(typeid(e).name()),
                            QString::fromLatin1(what) + QStringLiteral(": ") + QString::fromUtf8(e.what()));
    } catch (...) {
        ModelLog::exception("MainFormController", QStringLiteral("unknown"), QString::fromLatin1(what));
    }
}

// Null stands for three cases: an empty serial, a failed query and no stored row. Callers take
// each as a card that is not registered.
std::shared_ptr<KivInformation> CardTabController::recordOf(const QString& serial) const {
    if (serial.isEmpty()) return nullptr;
    auto records = cardManager().select<KivInformation>(
        StorePredicate::equal("SerialNumber", serial.toStdString()), 1);
    if (!records || records->empty()) return nullptr;
    return records->front();
}

void CardTabController::setCurrentSerial(const QString& serial) {
    // Compared before and after the assignment: the signal goes out when isDeviceSelected() flips,
    // not for each new serial.
    const bool was = isDeviceSelected();
    m_state.currentSerial = serial;
    if (was != isDeviceSelected()) Q_EMIT deviceSelectedChanged(isDeviceSelected());
}

// ---- Notifications ----

void CardTabController::whenIdle(std::function<void()> handler) {
    // A non-empty queue also defers: while older handlers wait, a new one must not overtake them,
    // or a removal could be handled before its insert.
    if (m_readRunning || !m_deferred.empty()) {
        m_deferred.push_back(std::move(handler));
        return;
    }
    handler();
}

void CardTabController::drainDeferred() {
    // Checked before each handler, because a handler may select a card and so start a read; the
    // rest then waits for that read's finishRead.
    while (!m_readRunning && !m_deferred.empty()) {
        // Taken off the queue before it runs, so a nested drain cannot run it again.
        auto handler = std::move(m_deferred.front());
        m_deferred.pop_front();
        handler();
    }
}

void CardTabController::kivInsertNotification(const QString& serial) {
    // The serial is copied into the handler, which may run much later; insertCard then finds out
    // whether the card is still there.
    whenIdle([this, serial] { guarded("kivInsertNotification", [&] { insertCard(serial); }); });
}

void CardTabController::insertCard(const QString& serial) {
    const auto card = m_source->cardAtSerial(serial);
    if (card) {
        const bool lacksExpireBit = m_source->lacksExpireBit(*card);
        auto& manager = cardManager();
        if (auto record = recordOf(serial)) {
            const auto now = StoreClock::now();
            record->setText("ModelName", card->modelName().toStdString());
            record->setText("Series", card->seriesName().toStdString());
            record->setDate("LatestMediaInfo", now);
            // Decided by the series just written from the card, not by the one stored earlier.
            if (seriesKeepsRewritingLife(fromStd(record->text("Series")))) {
                if (lacksExpireBit) {
                    record->setText("NewRewritingLife", "-");
                } else {
                    const int life = card->lifecycleStatus();
                    // Each such insert adds one reading as a row of its own, tied to the card's
                    // record; fillDetails later works out the life shown from these rows. The
                    // record itself holds the latest text only.
                    auto reading = manager.newRecord(RewritingLifes::kEntity);
                    reading->setInteger("RewritingLife", life);
                    reading->setDate("CheckDate", now);
                    reading->setRelated("Kiv", record);
                    record->setText("NewRewritingLife", Func_Class::getKivRewritingLifeString(life).toStdString());
                }
            } else {
                record->setText("NewRewritingLife", "-");
            }
            // A save() result that tests true means failure, as in the backup code below; here it
            // is logged and the display is still updated.
            if (manager.save()) ModelLog::write(QStringLiteral("MainFormController: the card record was not saved"));
        } else {
            UiAlert ask;
            ask.style = AlertStyle::Informational;
            ask.messageText = loc("MESSAGE_QUESTION_ENTRY_NEW_MEMORY");
            // Which card is meant: with several readers the question alone names none.
            ask.informativeText = loc("MESSAGE_QUESTION_ENTRY_NEW_MEMORY_WHICH")
                                      .replace(QStringLiteral("%1"), card->seriesName().isEmpty() ? QStringLiteral("-") : card->seriesName())
                                      .replace(QStringLiteral("%2"), card->modelName().isEmpty() ? QStringLiteral("-") : card->modelName())
                                      .replace(QStringLiteral("%3"), serial);
            ask.buttons = {loc("TITLE_OK"), loc("TITLE_CANCEL")};
            // The editor's answer is not needed: UpdateCurrentDeviceList below lists the card if
            // it has a record by then.
            if (m_context.ui.alert(ask) == kAlertFirstButtonReturn) {
                (void)m_context.windows.runCardRecordEditor(serial);
            } else {
                // Declined: never listed while it stays inserted.
                m_source->removeCardAtSerial(serial);
            }
        }
        if (!lacksExpireBit) Func_Class::checkMemoryRewritingLife(serial);
    }
    // The list comes first, since the selection finds its card through the tags the list has just
    // set.
    UpdateCurrentDeviceList();
    deviceSelectionChanged();
}

// No serial is needed: the list is rebuilt from the cards still present, and the selection goes to
// its first entry.
void CardTabController::kivRemovedNotification() {
    whenIdle([this] {
        guarded("kivRemovedNotification", [&] {
            UpdateCurrentDeviceList();
            deviceSelectionChanged();
        });
    });
}

void CardTabController::kivVolumeNotification(const QString& serial) {
    // The details of the current card depend on its volume; others show nothing yet.
    whenIdle([this, serial] {
        guarded("kivVolumeNotification", [&] {
            // Compared when the handler runs, so a volume that arrives after the user has moved to
            // another card is ignored. The false leaves the library's row as it is.
            if (!serial.isEmpty() && serial == m_state.currentSerial) resetDeviceSelection(false);
        });
    });
}

void CardTabController::readerConnected(ReaderKind kind) {
    // Without the reader's identity: the reader of that kind listed last (the newest).
    whenIdle([this, kind] {
        guarded("readerConnected", [&] {
            // There is no break below, so the last outdated reader in the list wins; without one
            // nothing is asked.
            std::shared_ptr<WqAdaptor> newest;
            for (const auto& r : m_source->readers())
                if (r && m_source->readerFirmwareTooOld(*r, kind)) newest = r;
            if (newest) offerFirmwareUpdate(kind, newest);
        });
    });
}

void CardTabController::readerConnectedWithSerial(ReaderKind kind, const QString& readerSerial) {
    whenIdle([this, kind, readerSerial] {
        guarded("readerConnected", [&] {
            for (const auto& r : m_source->readers())
                if (r && r->serialNumber() == readerSerial) {
                    // The search ends at the reader with this serial, outdated or not.
                    if (m_source->readerFirmwareTooOld(*r, kind)) offerFirmwareUpdate(kind, r);
                    return;
                }
        });
    });
}

void CardTabController::offerFirmwareUpdate(ReaderKind kind, const std::shared_ptr<WqAdaptor>& reader) {
    UiAlert ask;
    ask.style = AlertStyle::Informational;
    ask.messageText = loc(readerMessageKey(kind));
    ask.buttons = {loc("TITLE_OK"), loc("TITLE_CANCEL")};
    if (m_context.ui.alert(ask) == kAlertFirstButtonReturn)
        updateFirmwareWithAdaptorList(kind, {reader->serialNumber()});
}

void CardTabController::updateFirmwareWithAdaptorList(ReaderKind kind, const QStringList& readerSerials) {
    m_context.windows.runFirmwareUpdateWithAdaptorList(kind, readerSerials);
}

// ---- Pop-up and selection ----

void CardTabController::UpdateCurrentDeviceList() {
    m_state.drives.clear();
    const auto cards = m_source->cards();
    for (std::size_t i = 0; i < cards.size(); ++i) {
        if (!cards[i]) continue;
        // Entries are the cards that have a record, so pop-up index and card index can differ:
        // with an unregistered card at 0 and a registered one at 1, the pop-up has one entry,
        // whose tag is 1.
        if (auto record = recordOf(cards[i]->serialNumber()))
            m_state.drives.append({fromStd(record->text("MediaName")), static_cast<int>(i)});
    }
    // The first entry is selected after each rebuild, or -1 when there is none; a caller that
    // wants the old choice back must restore it.
    m_state.selectedDrive = m_state.drives.isEmpty() ? -1 : 0;
    changed();
}

void CardTabController::deviceSelectionChanged() {
    guarded("deviceSelectionChanged", [&] { resetDeviceSelection(true); });
}

void CardTabController::libraryRecordEdited() {
    guarded("libraryRecordEdited", [&] {
        const auto count = m_state.drives.size();
        const int selected = m_state.selectedDrive;
        UpdateCurrentDeviceList();
        // An equal count is taken to mean the same entries in the same order, so the old index is
        // put back; with another count the first entry stays selected.
        if (count > 0 && selected >= 0 && m_state.drives.size() == count) {
            m_state.selectedDrive = selected;
            changed();
        }
        resetDeviceSelection(false);
    });
}

void CardTabController::selectDrive(int index) {
    if (index < 0 || index >= m_state.drives.size()) return;
    m_state.selectedDrive = index;
    // The user's own choice: the card of the item, also when its read waits behind another.
    const auto cards = m_source->cards();
    const int tag = m_state.drives[index].tag;
    // The tag was set when the list was built, and the cards may have changed since; hence the
    // range and null checks.
    if (tag >= 0 && static_cast<std::size_t>(tag) < cards.size() && cards[static_cast<std::size_t>(tag)])
        m_formatSeenSerial = cards[static_cast<std::size_t>(tag)]->serialNumber();
    deviceSelectionChanged();
}

void CardTabController::resetDeviceSelection(bool selectRow) {
    if (m_readRunning) {
        // One read at a time: this selection starts when the running one ends.
        m_resetWaiting = true;
        // A later call overwrites this value, so several selections made during one read lead to a
        // single new read, for the drive selected when it starts.
        m_waitingSelectRow = selectRow;
        return;
    }
    // 1. Clear the display.
    setCurrentSerial(QString());
    // These choices survive the clearing below. Texts, references and use flags do not:
    // fillDetails loads them from the new card's record.
    const int formatRow = m_state.formatRow;
    const int segment = m_state.functionSegment;
    const bool comparison = m_state.comparison;
    const QStringList fileSystems = m_state.fileSystems;
    const int selectedFileSystem = m_state.selectedFileSystem;
    const auto drives = m_state.drives;
    const int selectedDrive = m_state.selectedDrive;
    m_state = CardTabState();
    m_state.drives = drives;
    m_state.selectedDrive = selectedDrive;
    m_state.formatRow = formatRow;
    m_state.functionSegment = segment;
    m_state.comparison = comparison;
    m_state.fileSystems = fileSystems;
    m_state.selectedFileSystem = selectedFileSystem;
    m_state.rewriting = hiddenRewritingLife();
    // Emptied so that no recording time is worked out from the previous card's sizes.
    m_recInfo = STRecInfo();

    // 2, 3. The selected item's card.
    std::shared_ptr<WqMedia> card;
    const auto cards = m_source->cards();
    if (selectedDrive >= 0 && selectedDrive < drives.size()) {
        const int tag = drives[selectedDrive].tag;
        if (tag >= 0 && static_cast<std::size_t>(tag) < cards.size()) card = cards[static_cast<std::size_t>(tag)];
    }
    if (!card) {
        // While the Format view (segment 1) is open the old serial is kept, so that
        // button_Format_Click notices a card that changed under it.
        if (m_state.functionSegment != 1) m_formatSeenSerial.clear();
        rebuildFileSystems(false);
        if (selectRow) Q_EMIT librarySelectionRequested(QString());
        changed();
        return;
    }
    setCurrentSerial(card->serialNumber());
    // Seen once the Format view shows it; while that view is open a change is the user's only
    // when chosen (selectDrive).
    if (m_state.functionSegment != 1) m_formatSeenSerial = m_state.currentSerial;
    startRead(card, selectRow);
}

// Starts the read and leaves the result to finishRead. The serial is copied now, so that the
// result can be matched with the card selected by then.
void CardTabController::startRead(const std::shared_ptr<WqMedia>& card, bool selectRow) {
    auto result = std::make_shared<ReadResult>();
    result->card = card;
    result->serial = card->serialNumber();
    result->selectRow = selectRow;
    // Asked before the worker starts. With volume reads pending the card is not refreshed, and the
    // worker uses what the card object already holds.
    result->refresh = !m_source->volumesPending();
    // Set before the runner is called, so that a notification from here on is queued by whenIdle.
    m_readRunning = true;
    m_state.reading = true;
    changed();
    m_runner(
        [result] {
            // The worker: the card's own reads and the two volume walks.
            try {
                // No wait for a volume here: the watcher's own read waits for it and brings the
                // tab back to the card ("Kiv_Volume") when it comes.
                if (result->refresh) result->card->RefreshWithoutVolumeWait();
                // Asked for after the refresh. Without a mount path the size stays -1 and the date
                // invalid.
                const QString mount = result->card->mountPath();
                if (!mount.isEmpty()) {
                    result->size = Func_Class::getDirectorySizeForBackup(mount);
                    result->latestClip = Func_Class::getLatestCreationDate(mount);
                }
            } catch (const std::exception& e) {
                ModelLog::exception("MainFormController", QString::fromLatin1(typeid(e).name()),
                                    QString::fromUtf8(e.what()));
            }
        },
        [this, result] {
            // Through the dispatcher, like a device notification: a read that ends while a modal
            // loop runs (an alert of the other tab, a dialog) is shown, and the notifications
            // held behind it handled, once that loop has closed.
            m_context.dispatcher.deliver([self = QPointer<CardTabController>(this), result] {
                if (self) self->finishRead(result);
            });
        });
}

void CardTabController::finishRead(const std::shared_ptr<ReadResult>& result) {
    // Cleared first: with the flag still set, the resetDeviceSelection below would put itself back
    // to waiting and no read would start.
    m_readRunning = false;
    m_state.reading = false;
    // A newer selection is waiting, so this result is dropped without being shown.
    if (m_resetWaiting) {
        m_resetWaiting = false;
        guarded("resetDeviceSelection", [&] { resetDeviceSelection(m_waitingSelectRow); });
        // Runs nothing if the reset has just started a new read; the handlers then wait for that
        // one.
        drainDeferred();
        return;
    }
    guarded("resetDeviceSelection", [&] {
        // Looked up again: the card may have gone while it was read.
        const auto card = m_source->cardAtSerial(result->serial);
        // A card that is gone, or is no longer the selected one, leaves the details empty; the
        // file systems go back to the full list.
        if (!card || result->serial != m_state.currentSerial) {
            setCurrentSerial(QString());
            rebuildFileSystems(false);
            if (result->selectRow) Q_EMIT librarySelectionRequested(QString());
            return;
        }
        fillDetails(*card, *result, result->selectRow);
    });
    changed();
    drainDeferred();
}

// Fills the state that resetDeviceSelection has cleared. A card without a record still gets its
// size, date and file systems; the rest stays empty.
void CardTabController::fillDetails(const WqMedia& card, const ReadResult& read, bool selectRow) {
    bool exFatOnly = false;
    // 4. The card's record.
    const auto record = recordOf(read.serial);
    if (record) {
        // 5. The series' rules.
        const QString mediaName = fromStd(record->text("MediaName"));
        if (m_state.selectedDrive >= 0 && m_state.selectedDrive < m_state.drives.size())
            m_state.drives[m_state.selectedDrive].title = mediaName;
        const CardSeriesRule rule = cardSeriesRule(card.seriesName(), m_source->lacksExpireBit(card));
        // True when exFAT is the sole file system of the rule; rebuildFileSystems then offers
        // nothing else.
        exFatOnly = rule.fileSystemsOffered == QStringList{QStringLiteral("exFAT")};
        // 6. The estimate's input and the file-system name.
        const MEDIA_SYSTEM_INFO info = card.GetMediaInfo();
        // m_recInfo has to be complete, file-system code included, before recModeSelectionChanged
        // works out the recording time from it.
        m_recInfo.serial = read.serial;
        m_recInfo.pageBytes = info.SectorSize;
        m_recInfo.pgPageNum = info.PageGroupSize;
        m_recInfo.ebPageBum = info.EraseBlockSize;
        m_recInfo.totalCapacity = info.TotalCapacity;
        m_recInfo.userAreaBytes = info.freeSize;
        const CardFileSystemName fs = cardFileSystemName(card.FileSystem());
        m_recInfo.filesystem = fs.code;
        // 7. The record's texts.
        m_state.series = fromStd(record->text("Series"));
        m_state.modelName = fromStd(record->text("ModelName"));
        m_state.capacity = card.GetFreeSize();
        m_state.lastMediaInfo = dateText(fromStore(record->date("LatestMediaInfo")));
        m_state.registeredDate = dateText(fromStore(record->date("RegisteredDate")));
        m_state.fileSystem = fs.displayName;
        m_state.recModes = recordingModes(fs.displayName);
        m_state.selectedRecMode = m_state.recModes.isEmpty() ? -1 : 0;
        m_state.comment = fromStd(record->text("Comment"));
        m_state.deviceImageShown = true;
        // A code fixed by the series rule wins. Without one the value is worked out from the
        // stored readings, or from an empty list if there are none.
        int life = rule.lifeCode.value_or(kLifeNoReading);
        if (!rule.lifeCode) {
            QList<RewritingReading> readings;
            if (const auto rows = record->RewritingLife())
                for (const auto& row : *rows)
                    readings.append({static_cast<int>(row->RewritingLife().value_or(0)), fromStore(row->CheckDate())});
            life = kivRewritingLifeValue(readings);
        }
        m_state.rewriting = rewritingLifeView(life, false);
        if (rule.showEstimate) {
            recModeSelectionChanged(m_state.selectedRecMode);
        } else {
            m_state.recTime = QStringLiteral("-");
            m_state.recModeShown = false;
        }
    }
    // 8. Size and date.
    m_state.creationDate = read.latestClip.isValid() ? dateText(read.latestClip) : QStringLiteral("-");
    if (record) {
        m_state.mediaName = fromStd(record->text("MediaName"));
        // Slot 0 of the state is field 1 of the record, up to slot 2 and field 3. The spelling
        // "BakuUpDirectory" is the stored name and must match backUpDirectoryData.
        for (int i = 0; i < 3; ++i) {
            const std::string n = std::to_string(i + 1);
            m_state.references[static_cast<std::size_t>(i)] = fromStd(record->text("BakuUpDirectory" + n));
            m_state.directoryUse[static_cast<std::size_t>(i)] = record->integer("BakuUpDirectoryUse" + n).value_or(0) != 0;
        }
    }
    m_state.totalSize = backupSizeText(read.size);
    // 9. The file systems offered.
    rebuildFileSystems(exFatOnly);
    // 10. The library's row.
    if (selectRow) Q_EMIT librarySelectionRequested(record ? read.serial : QString());
}

void CardTabController::rebuildFileSystems(bool exFatOnly) {
    // The choice is remembered by name, as its index shifts with the list: exFAT is 1 in the full
    // list and 0 when offered alone. UDF finds no match in the short list (indexOf gives -1) and
    // falls back to entry 0.
    const QString remembered = m_state.selectedFileSystem >= 0 && m_state.selectedFileSystem < m_state.fileSystems.size()
                                   ? m_state.fileSystems[m_state.selectedFileSystem]
                                   : QString();
    m_state.fileSystems = exFatOnly ? QStringList{QStringLiteral("exFAT")}
                                    : QStringList{QStringLiteral("FAT32"), QStringLiteral("exFAT"), QStringLiteral("UDF")};
    const int kept = static_cast<int>(m_state.fileSystems.indexOf(remembered));
    m_state.selectedFileSystem = kept >= 0 ? kept : 0;
}

void CardTabController::recModeSelectionChanged(int index) {
    // An index outside the list, such as the -1 set when there are no modes, leaves state and
    // display alone.
    if (index < 0 || index >= m_state.recModes.size()) return;
    m_state.selectedRecMode = index;
    m_state.recTime = recordingTimeText(m_recInfo, index);
    changed();
}

void CardTabController::functionChanged(int segment) {
    m_state.functionSegment = segment == 0 ? 0 : 1;
    // Opening the Format view shows the current card, so this serial counts as seen by the user.
    if (m_state.functionSegment == 1) m_formatSeenSerial = m_state.currentSerial;
    changed();
}

void CardTabController::setFileSystemSelection(int index) {
    if (index >= 0 && index < m_state.fileSystems.size()) m_state.selectedFileSystem = index;
}

void CardTabController::setFormatRow(int row) { m_state.formatRow = row == 1 ? 1 : 0; }

void CardTabController::setReference(int slot, const QString& path) {
    // Kept in the state only; the record gets the path from backUpDirectoryData after a successful
    // backup.
    if (slot >= 0 && slot < 3) m_state.references[static_cast<std::size_t>(slot)] = path;
}

void CardTabController::setDirectoryUse(int slot, bool on) {
    if (slot >= 0 && slot < 3) m_state.directoryUse[static_cast<std::size_t>(slot)] = on;
}

void CardTabController::setComparison(bool on) { m_state.comparison = on; }

// ---- Buttons and menu commands ----

void CardTabController::editButtonClicked() {
    guarded("editButtonClicked", [&] {
        if (m_state.selectedDrive < 0 || m_state.selectedDrive >= m_state.drives.size()) return;
        const auto cards = m_source->cards();
        const int tag = m_state.drives[m_state.selectedDrive].tag;
        if (tag < 0 || static_cast<std::size_t>(tag) >= cards.size() || !cards[static_cast<std::size_t>(tag)]) return;
        // Any other answer than kDialogStored leaves library and selection alone, sparing a new
        // read of the card.
        if (m_context.windows.runCardRecordEditor(cards[static_cast<std::size_t>(tag)]->serialNumber()) == kDialogStored) {
            Q_EMIT libraryChanged();
            deviceSelectionChanged();
        }
    });
}

void CardTabController::rewritingLifeSetting() {
    guarded("rewritingLifeSetting", [&] {
        if (m_context.windows.runRewritingLifeSetting() == kDialogStored) deviceSelectionChanged();
    });
}

void CardTabController::multiFormatMenuClick() {
    // Not while the selected card is read on the worker (it may be one of the cards formatted).
    whenIdle([this] {
        guarded("MultiFormatMenuClick", [&] {
            m_context.windows.runMultiFormat();
            // Whatever the dialog answered (it aborts its own loop when it starts the formats),
            // the cards may have changed.
            Q_EMIT libraryChanged();
            deviceSelectionChanged();
        });
    });
}

void CardTabController::firmwareUpdateMenuClick(ReaderKind kind) {
    // Not while the selected card is read on the worker (an update takes its reader's card away).
    whenIdle([this, kind] {
        guarded("FirmwareUpdateMenuClick", [&] {
            // Gathered when the handler runs, so readers that came or went while it waited are
            // taken into account.
            QStringList serials;
            for (const auto& r : m_source->readers())
                if (r) serials << r->serialNumber();
            updateFirmwareWithAdaptorList(kind, serials);
        });
    });
}

void CardTabController::button_Format_Click() {
    guarded("button_Format_Click", [&] {
        // 1, 2. The choice and the confirmation text.
        const QString fsTitle = m_state.selectedFileSystem >= 0 && m_state.selectedFileSystem < m_state.fileSystems.size()
                                    ? m_state.fileSystems[m_state.selectedFileSystem]
                                    : QString();
        // The chosen row becomes a mode, where 1 is quick and anything else full; the question and
        // the request below both use it, so they agree.
        const CardFormatChoice choice = cardFormatChoice(fsTitle, m_state.formatRow);
        QString select = loc(choice.mode == 1 ? "MESSAGE_SELECT_MEDIA_QUICK" : "MESSAGE_SELECT_MEDIA_FULL");
        select.replace(QStringLiteral("%@"), fsTitle);  // literally: the table's text is no format
        const QString message = select + QLatin1Char('\n') + loc("MESSAGE_QUESTION_FORMAT");
        // The card the question is about, taken now: whatever happens while it is asked, only
        // this card is formatted. Without one there is nothing to ask about.
        const QString serial = m_state.currentSerial;
        if (serial.isEmpty() || !m_source->cardAtSerial(serial)) return;
        // An insert, a removal or a registration reset the pop-up under the open Format view:
        // the user is told which card is selected now and clicks again once sure.
        if (serial != m_formatSeenSerial) {
            // Noted before the alert, so that the next click on the same card goes on to the
            // confirmation.
            m_formatSeenSerial = serial;
            UiAlert changedAlert;
            changedAlert.style = AlertStyle::Warning;
            changedAlert.messageText = loc("MESSAGE_FORMAT_TARGET_CHANGED").arg(formatTargetLine(serial));
            changedAlert.buttons = {loc("TITLE_OK")};
            m_context.ui.alert(changedAlert);
            return;
        }
        // 3. The driver check ("UDF" only); it has shown its own alert when it refuses.
        if (!m_beforeFormatCheck(fsTitle)) return;
        // 4. The confirmation, naming the card: Return cancels.
        UiAlert confirm;
        confirm.style = AlertStyle::Critical;
        confirm.messageText = message + QStringLiteral("\n\n") + loc("MESSAGE_FORMAT_TARGET_ERASED") +
                              QLatin1Char('\n') + formatTargetLine(serial);
        confirm.informativeText = loc("MESSAGE_CAUTION_USE");
        confirm.buttons = {loc("TITLE_OK"), loc("TITLE_CANCEL")};
        confirm.returnCancels = true;
        if (m_context.ui.alert(confirm) != kAlertFirstButtonReturn) return;
        // 5. The card named, looked up again: gone means nothing to do.
        if (!m_source->cardAtSerial(serial)) return;
        // 6. The progress panel.
        AppWindows::CardFormatRequest request;
        request.serial = serial;
        request.fileSystem = choice.type;
        request.quick = choice.mode == 1;
        (void)m_context.windows.runCardFormat(request);
        // 7. The refreshes (the selection reads the card again).
        Q_EMIT libraryChanged();
        deviceSelectionChanged();
    });
}

QString CardTabController::formatTargetLine(const QString& serial) const {
    const auto card = m_source->cardAtSerial(serial);
    // A card pulled out meanwhile is named by its serial number alone.
    if (!card) return serial;
    const auto record = recordOf(serial);
    const QString name = record ? fromStd(record->text("MediaName")) : QString();
    return cardFormatTargetLine(name, *card, m_source->readerTextOf(*card));
}

void CardTabController::button_Reference_Click(int slot) {
    guarded("button_Reference_Click", [&] {
        if (slot < 0 || slot > 2) return;
        const QString path = m_context.ui.chooseDirectory(loc("Backup location"), loc("OK"));
        if (path.isNull()) return;
        m_state.references[static_cast<std::size_t>(slot)] = path;
        changed();
    });
}

// With the home folder /home/user, "~/a/../b" becomes "/home/user/b". "~name" is not expanded, and
// an empty path stays empty.
QString CardTabController::standardizedPath(const QString& path) {
    if (path.isEmpty()) return path;
    QString p = path;
    if (p == QLatin1String("~") || p.startsWith(QLatin1String("~/"))) p = QDir::homePath() + p.mid(1);
    return QDir::cleanPath(p);
}

void CardTabController::button_BackUp_Click() {
    guarded("button_BackUp_Click", [&] {
        const QString serial = m_state.currentSerial;
        const auto card = serial.isEmpty() ? nullptr : m_source->cardAtSerial(serial);
        if (!card) return;
        // 1. Destinations and their use flags.
        QStringList paths;
        QList<bool> uses;
        for (int i = 0; i < 3; ++i) {
            // All three slots are passed on, also empty or unused ones, so that position i means
            // the same slot in paths, uses and the record.
            paths << standardizedPath(m_state.references[static_cast<std::size_t>(i)]);
            uses << m_state.directoryUse[static_cast<std::size_t>(i)];
        }
        // 2. The backup folder of today.
        std::int32_t sequence = 0;
        // sequence goes in as 0 and, once the backup has succeeded, is stored as BackUpNumber.
        const QString folder = Func_Class::backUpDirectoryName(paths, uses, sequence);
        if (folder.isNull()) {
            // Every number of the day is taken: nothing could be written under a fresh name.
            ModelLog::write(QStringLiteral("MainFormController: no free backup folder name for today"));
            return;
        }
        AppWindows::BackupRequest request;
        request.serial = serial;
        request.sourceDirectory = card->mountPath();
        request.destinations = paths;
        request.enabled = uses;
        request.folderName = folder;
        request.verify = m_state.comparison;
        // 3. The backup; a failure or a cancel stores nothing.
        if (!m_context.windows.runBackup(request)) return;
        // 4. What a successful backup stores.
        const auto now = StoreClock::now();
        auto& manager = cardManager();
        if (auto record = recordOf(serial)) {
            record->setDate("LatestBackupDate", now);
            // A result that tests true is a failed save: the directories and the maintenance row
            // are then left unwritten. A card without a record skips this block and still gets to
            // the maintenance row.
            if (manager.save()) return;
        }
        backUpDirectoryData(serial, paths, uses);
        auto& maintenance = CoreDataManager::getInstance(Maintenance::kEntity);
        // One maintenance row is reused from backup to backup and made when none is found, so it
        // holds the latest number and date, not a history.
        const auto rows = maintenance.select<Maintenance>({}, 1);
        std::shared_ptr<ManagedObject> row =
            rows && !rows->empty() ? std::static_pointer_cast<ManagedObject>(rows->front())
                                   : maintenance.newRecord(Maintenance::kEntity);
        row->setInteger("BackUpNumber", sequence);
        row->setDate("BackUpDate", now);
        (void)maintenance.save();
        Q_EMIT libraryChanged();
    });
}

void CardTabController::backUpDirectoryData(const QString& serial, const QStringList& paths, const QList<bool>& uses) {
    auto record = recordOf(serial);
    if (!record) return;
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i + 1);
        // value(i) gives an empty path or false when a list is shorter than three. fillDetails
        // reads these fields back at the next selection.
        record->setText("BakuUpDirectory" + n, paths.value(i).toStdString());
        record->setInteger("BakuUpDirectoryUse" + n, uses.value(i) ? 1 : 0);
    }
    (void)cardManager().save();
}
