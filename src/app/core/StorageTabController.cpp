/*
 * Turns the watcher's device list and the store's records into the m_state that the storage tab
 * shows, and starts the record editor and the format from it. Drive notifications pass through
 * whenIdle, which holds them while a read runs. A read does its slow disk work on a worker and
 * comes back through the dispatcher, and m_state is changed only after that, on the main thread.
 * Drives are remembered by their serial text and looked up again at each use, because the watcher
 * may change its list meanwhile. A generation number tells a late read that another selection has
 * replaced it.
 */
#include "app/core/StorageTabController.h"

#include "app/core/ModalScope.h"
#include "app/core/StorageDiskRecord.h"
#include "app/core/UiPort.h"

#include "model/base/ModelLog.h"
#include "model/base/Strings.h"
#include "model/storage/StorageDevice.h"
#include "model/storage/StorageDisk.h"
#include "model/storage/StorageVolume.h"
#include "model/utility/Func_Class.h"
#include "model/watcher/DeviceWatcher.h"
#include "platform/Clock.h"
#include "store/CoreDataManager.h"
#include "store/StorageInformation.h"

#include <QDateTime>
#include <QObject>

#include <algorithm>
#include <exception>
#include <typeinfo>
#include <utility>

namespace {

const char kClassName[] = "StorageTabController";

QString tr(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

// An absent field becomes a null string, so callers need no separate branch for records that lack
// it.
QString fromStd(const std::optional<std::string>& s) { return s ? QString::fromStdString(*s) : QString(); }

// A missing date is handed on as an invalid QDateTime, so changeDateToString alone decides what
// the tab shows for it. For a present one, StoreClock must count from the Unix epoch, because
// fromMSecsSinceEpoch does.
QString dateText(const std::optional<StoreClock::time_point>& date) {
    if (!date) return Func_Class::changeDateToString(QDateTime());
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date->time_since_epoch()).count();
    return Func_Class::changeDateToString(QDateTime::fromMSecsSinceEpoch(ms));
}

// typeid on the reference gives the thrown object's dynamic type, so the log names the derived
// class and not std::exception.
void logException(const std::exception& e) {
    ModelLog::exception(kClassName, QString::fromLatin1(typeid(e).name()), QString::fromLocal8Bit(e.what()));
}

std::vector<std::string> toStd(const QStringList& list) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(list.size()));
    for (const QString& s : list) out.push_back(s.toStdString());
    return out;
}

}  // namespace

// A reader passed in replaces the threads entirely. Without one, each read gets its own thread,
// kept in m_workers under a running number so that its reply can find and join it.
StorageTabController::StorageTabController(AppContext& context, CoreDataManager& store, Reader reader)
    : m_context(context), m_store(store), m_reader(std::move(reader)) {
    // Gives the file system pop-up a list before any drive is shown; fillFormatPane replaces it
    // with the list for the drive at hand.
    m_state.fileSystemTitles = storageFileSystemTitles(false);
    if (!m_reader) {
        // The context belongs to the thread that constructs the controller, and queued calls run
        // on the context's thread. The controller therefore has to be made on the main thread.
        m_replyContext = std::make_unique<QObject>();
        m_reader = [this](std::function<void()> work, std::function<void()> done) {
            const int key = m_nextWorker++;
            QObject* replyTo = m_replyContext.get();
            // The thread may finish before emplace returns. That does no harm: its reply is queued
            // and touches m_workers only once control is back in the event loop, so the map is
            // used by one thread and needs no lock.
            m_workers.emplace(key, std::thread([this, key, replyTo, work = std::move(work), done = std::move(done)]() mutable {
                // An exception that left this thread's function would end the program; read()
                // hands in work that already catches std::exception.
                work();
                // Queued to the main thread; dropped there if the controller has gone (it joins
                // its workers before its context goes).
                QMetaObject::invokeMethod(
                    replyTo,
                    [this, key, done = std::move(done)] {
                        // The worker's last step was this reply: it ends at once.
                        if (const auto it = m_workers.find(key); it != m_workers.end()) {
                            // A std::thread destroyed while still joinable terminates the program,
                            // so the join has to come before the erase.
                            it->second.join();
                            m_workers.erase(it);
                        }
                        done();
                    },
                    Qt::QueuedConnection);
            }));
        };
    }
}

StorageTabController::~StorageTabController() {
    // The reads end on their own (bounded waits); their replies die with the context.
    for (auto& [key, t] : m_workers)
        if (t.joinable()) t.join();
    // Only after the joins: a worker still running would otherwise post to a destroyed object.
    // Destroying the context discards the replies still queued, which hold this.
    m_replyContext.reset();
}

// Null when the context has no watcher function or the function gives none. Callers ask anew each
// time and check, because the watcher can change while a dialog runs.
DeviceWatcher* StorageTabController::watcher() const { return m_context.watcher ? m_context.watcher() : nullptr; }

void StorageTabController::changed() {
    if (onChanged) onChanged();
}

// Runs work through m_reader and then done on the main thread. done runs even when work threw, so
// what the two share needs a start value that means "not read"; the health values here start at
// -1.
void StorageTabController::read(std::function<void()> work, std::function<void()> done) {
    // Counted before the reader is called, since a reader passed in may run work and done at once.
    // The count falls only when the dispatcher delivers, so a result held back by an open dialog
    // still counts as a running read.
    ++m_readsRunning;
    m_reader(
        [work = std::move(work)] {
            try {
                work();
            } catch (const std::exception& e) {
                logException(e);
            }
        },
        [this, done = std::move(done)]() mutable {
            // Through the dispatcher, like a device notification: a read that comes back while
            // a dialog or an alert runs (another tab's too) is shown once it has closed.
            m_context.dispatcher.deliver([this, alive = std::weak_ptr<int>(m_alive), done = std::move(done)] {
                // The dispatcher may hold this call longer than the controller lives. The weak
                // pointer is tested before any member is touched.
                if (alive.expired()) return;
                // Lowered before done runs, so that done may start a read itself: the count is
                // then 1 again and the loop below leaves the held handlers for the end of that
                // read.
                --m_readsRunning;
                try {
                    done();
                } catch (const std::exception& e) {
                    logException(e);
                }
                // Runs the held handlers in the order they came, until one of them starts a read;
                // the others then wait for that one. For example, with three held and the second
                // starting a read, the third stays queued.
                while (m_readsRunning == 0 && !m_pending.empty()) {
                    // Taken out of the queue before it is called, because a handler may append to
                    // m_pending itself.
                    auto next = std::move(m_pending.front());
                    m_pending.pop_front();
                    next();
                }
            });
        });
}

// Runs handler at once only when no read runs and nothing is held. Testing the queue too keeps the
// order: a handler that comes while others wait must not overtake them.
void StorageTabController::whenIdle(std::function<void()> handler) {
    if (m_readsRunning == 0 && m_pending.empty())
        handler();
    else
        m_pending.push_back(std::move(handler));
}

// Gives -1 for no disks, 0 for a JBOD half without its partner, and otherwise the lowest value of
// the disks: 80 and 35 give 35. It may sleep, so it belongs on a worker, and it uses only the
// disks it is given.
std::int64_t StorageTabController::driveSmartValue(const std::vector<std::shared_ptr<StorageDisk>>& disks) {
    // As StorageDevice::smartValue, over disks handed to a worker: the device's own list belongs
    // to the main thread, where the watcher may join a JBOD partner to it meanwhile.
    if (disks.empty()) return -1;
    // A JBOD with a single disk may just have been seen before its partner was listed. The
    // enclosure is asked directly how many media it holds, and two means that both halves are
    // there.
    if (disks.size() == 1 && disks[0]->raidMode() == QLatin1String("JBOD")) {
        const StorageDisk& first = *disks[0];
        bool two = false;
        // Asks up to kRegistryAttempts times and sleeps after each failed attempt, the last
        // included. A missing partner therefore costs the full number of attempts times
        // kRegistryPause.
        for (int attempt = 0; attempt < StorageDevice::kRegistryAttempts && !two; ++attempt) {
            const platform::DeviceEntry enclosure = first.userClient() ? first.getIOUSBDevice() : first.getIOPCIDevice();
            two = StorageDevice::getIOMediaCount(enclosure) == 2;
            if (!two) platform::clock().sleepFor(StorageDevice::kRegistryPause);
        }
        if (!two) return 0;  // a JBOD half whose partner is gone counts as bad
    }
    std::int64_t lowest = disks[0]->smartValue();
    for (const auto& disk : disks) lowest = std::min(lowest, disk->smartValue());
    return lowest;
}

// The tag is the drive's index in the watcher's list when the pop-up was filled, and only a hint.
// If the drive was at 2 and the one at 0 has gone, index 2 fails the serial test and the search
// finds the drive at 1. A tag of -1 goes straight to the search.
std::shared_ptr<StorageDevice> StorageTabController::deviceWithIdentity(const QString& identity, int tag) const {
    DeviceWatcher* w = watcher();
    // An empty identity must find nothing; it would otherwise match a device that reports no
    // serials.
    if (!w || identity.isEmpty()) return nullptr;
    const auto& list = w->getDeviceList_Storage();
    // The tag's device when it still is that drive, else the drive wherever it moved.
    if (tag >= 0 && static_cast<std::size_t>(tag) < list.size() && list[static_cast<std::size_t>(tag)] &&
        list[static_cast<std::size_t>(tag)]->serialNumbers() == identity)
        return list[static_cast<std::size_t>(tag)];
    for (const auto& device : list)
        if (device && device->serialNumbers() == identity) return device;
    return nullptr;
}

// The device behind the pop-up's selection, or null when nothing is selected or the drive has gone
// from the watcher's list.
std::shared_ptr<StorageDevice> StorageTabController::deviceForSelectedItem() const {
    const int index = m_state.selectedDrive;
    if (index < 0 || static_cast<std::size_t>(index) >= m_items.size()) return nullptr;
    return deviceWithIdentity(m_items[static_cast<std::size_t>(index)].identity, m_items[static_cast<std::size_t>(index)].tag);
}

// The device whose details are shown. It can differ from deviceForSelectedItem while a new
// selection waits for a read to end, because m_currentIdentity changes only when the waiting reset
// runs.
std::shared_ptr<StorageDevice> StorageTabController::currentDevice_Storage() const {
    return deviceWithIdentity(m_currentIdentity, -1);
}

// Null stands for three cases alike: no serials, a failed query and no record. Code that must tell
// a store failure from an unregistered drive queries the store itself, as handleConnect does. With
// several matches the first is taken.
std::shared_ptr<StorageInformation> StorageTabController::recordOf(const StorageDevice& device) const {
    const QStringList serials = device.serialNumberArray();
    if (serials.isEmpty()) return nullptr;
    // Exact members of the record's serial list: a serial that is part of another drive's
    // serial never takes that drive's record.
    const auto records = m_store.selectStorageInformationBySerialNumbers(toStd(serials));
    if (!records || records->empty()) return nullptr;
    return records->front();
}

// A failed save is logged under the name given in what and not reported to the caller, which goes
// on as after a successful one.
void StorageTabController::saveStore(const char* what) {
    if (const auto error = m_store.save())
        ModelLog::write(QStringLiteral("%1: the storage library could not be saved (%2)")
                            .arg(QString::fromLatin1(what), QString::fromStdString(error->message)));
}

// ---- A drive was connected -------------------------------------------------------------------

void StorageTabController::addStorageDiskNotification(const QString& serial) {
    // Held while a read runs, because handleConnect rebuilds the list and may start a read of its
    // own.
    whenIdle([this, serial] { handleConnect(serial); });
}

// Finds the device that carries the serial and lets storageConnectDecision choose: update a known
// drive, set aside, drop, or ask the user to register it. Each way ends in rebuildAfterConnect
// except a store failure, which returns early, and an exception, which is logged.
void StorageTabController::handleConnect(const QString& serial) {
    try {
        DeviceWatcher* w = watcher();
        std::shared_ptr<StorageDevice> device;
        std::shared_ptr<StorageDisk> disk;
        if (w && !serial.isEmpty())
            for (const auto& d : w->getDeviceList_Storage())
                if (d && (disk = d->getDiskAtSerial(serial))) {
                    device = d;
                    break;
                }
        if (!device || !disk) {
            // Gone (or set aside) before the notification came through: the list as it is now.
            rebuildAfterConnect();
            return;
        }
        const auto records = m_store.selectStorageInformationBySerialNumbers(toStd(device->serialNumberArray()));
        // A missing result is not an empty one. Treating a failed query as "no record" could lead
        // to the user being asked to register a drive that is already in the library.
        if (!records) return;  // the store failed (logged): the tab stays as it is
        const auto decision = storageConnectDecision(!records->empty(), disk->raidMode(),
                                                     static_cast<int>(device->disks().size()), device->isVandrel(),
                                                     !disk->serialNumber2().isNull());
        switch (decision) {
        // Returns instead of breaking: connectKnown reads on a worker and rebuilds the list itself
        // when that read has ended.
        case StorageConnectDecision::Known: connectKnown(device, disk, serial); return;
        // w cannot be null here, because the device was found in its list.
        case StorageConnectDecision::Hold: w->moveNewOneJBODList(device); break;
        case StorageConnectDecision::Drop:
            ModelLog::write(QStringLiteral("Registration is not possible. The HDD/SSD could not be properly recognized."));
            w->removeDeviceAtSerial_Storage(disk->serialNumber());
            break;
        case StorageConnectDecision::Ask: {
            UiAlert question;
            question.style = AlertStyle::Informational;
            question.messageText = tr("MESSAGE_QUESTION_ENTRY_NEW_STORAGE");
            // Which drive is meant: its model and every serial it carries.
            question.informativeText =
                tr("MESSAGE_QUESTION_ENTRY_NEW_STORAGE_WHICH")
                    .replace(QStringLiteral("%1"), disk->modelName().isEmpty() ? QStringLiteral("-") : disk->modelName())
                    .replace(QStringLiteral("%2"), device->serialNumberArray().join(QStringLiteral(", ")));
            question.buttons = {tr("TITLE_OK"), tr("TITLE_CANCEL")};
            // Only the first button opens the editor; any other answer counts as Dropped without
            // it.
            const bool agreed = m_context.ui.alert(question) == kAlertFirstButtonReturn;
            const auto outcome = agreed ? storageRegistrationOutcome(m_context.windows.runStorageRecordEditor(serial))
                                        : StorageRegistrationOutcome::Dropped;
            // The watcher may have changed while the question and the editor ran: by serial.
            if (watcher() != w) w = nullptr;
            // An outcome that is neither Registered nor Dropped leaves the watcher's list as it is
            // and only rebuilds the tab.
            if (outcome == StorageRegistrationOutcome::Registered) {
                if (const auto still = w ? deviceWithIdentity(device->serialNumbers(), -1) : nullptr)
                    healthAlertOnce(*still, serial);
            } else if (outcome == StorageRegistrationOutcome::Dropped && w) {
                w->removeDeviceAtSerial_Storage(serial);
            }
            break;
        }
        }
        rebuildAfterConnect();
    } catch (const std::exception& e) {
        logException(e);
    }
}

void StorageTabController::connectKnown(const std::shared_ptr<StorageDevice>& device,
                                        const std::shared_ptr<StorageDisk>& disk, const QString& serial) {
    // The drive's health may wait for a JBOD partner: read on a worker.
    auto disks = device->disks();
    // The worker writes this value and the reply reads it. No lock is needed, because the reply is
    // posted only after work has ended. It stays -1 if the read threw.
    auto health = std::make_shared<std::int64_t>(-1);
    read([disks, health] { *health = driveSmartValue(disks); },
         [this, device, disk, serial, health] {
             try {
                 // The drive may have gone while its health was read: only a drive still listed
                 // has its record written and its health told.
                 if (const auto still = deviceWithIdentity(device->serialNumbers(), -1)) {
                     // The record is written before the alert because healthAlertOnce judges by
                     // the stored record, not by the health value read here.
                     if (const auto record = recordOf(*still)) {
                         record->setDiskData(storageDiskData(*disk, *health));
                         saveStore("connect");
                     }
                     healthAlertOnce(*still, serial);
                 }
             } catch (const std::exception& e) {
                 logException(e);
             }
             // Outside the try block, so the list is rebuilt even when the drive has gone or
             // writing its record threw.
             rebuildAfterConnect();
         });
}

// Shows at most one alert per device object: a caution for status 1, an error for status 2,
// nothing for other values. The flag is set only after an alert, so a drive that was fine is
// judged again at its next connect.
void StorageTabController::healthAlertOnce(StorageDevice& device, const QString& serial) {
    if (device.isDisplayedRewritingLife()) return;
    const auto records = m_store.selectStorageInformationBySerialNumbers({serial.toStdString()});
    if (!records || records->empty()) return;
    const int status = Func_Class::getRewritingLifeStatus(fromStd(records->front()->text("newRewritingLife")));
    if (status != 1 && status != 2) return;
    UiAlert alert;
    alert.style = AlertStyle::Critical;
    alert.messageText = tr(status == 1 ? "MESSAGE_CAUTION_REWRITING_STORAGE" : "MESSAGE_ERROR_REWRITING_STORAGE");
    alert.buttons = {tr("TITLE_OK")};
    m_context.ui.alert(alert);
    device.setIsDisplayedRewritingLife(true);
}

// Refresh is false: the first drive of the new list is shown from its record without another
// worker read.
void StorageTabController::rebuildAfterConnect() {
    UpdateCurrentDeviceList_Storage();
    resetDeviceSelection_Storage(true, false, true);
}

void StorageTabController::removeStorageDiskNotification() {
    // The rebuilt list has its first item selected, or -1 when it is empty, so after a removal the
    // first registered drive is shown and read again, whichever was shown before.
    whenIdle([this] {
        UpdateCurrentDeviceList_Storage();
        deviceSelectionChanged_Storage(m_state.selectedDrive);
    });
}

void StorageTabController::storageVolumeNotification(const QString& serial) {
    // Only a volume on the shown drive matters. Refresh is false because the display needs only to
    // be filled again; a refresh would start a worker read, whose end can ask the watcher for
    // volumes once more.
    whenIdle([this, serial] {
        const auto device = currentDevice_Storage();
        if (!device || serial.isEmpty() || !device->getDiskAtSerial(serial)) return;
        resetDeviceSelection_Storage(false, false, false);
    });
}

// ---- The drive pop-up --------------------------------------------------------------------------

void StorageTabController::UpdateCurrentDeviceList_Storage() {
    // m_items, driveTitles and driveTags are filled together and share one index, while a tag is
    // the index in the watcher's list. With A, B and C connected and B unregistered, the items are
    // A with tag 0 and C with tag 2.
    m_items.clear();
    m_state.driveTitles.clear();
    m_state.driveTags.clear();
    if (DeviceWatcher* w = watcher()) {
        const auto& list = w->getDeviceList_Storage();
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (!list[i]) continue;
            const auto record = recordOf(*list[i]);
            if (!record) continue;  // connected but not registered: no item
            m_items.push_back({list[i]->serialNumbers(), static_cast<int>(i)});
            m_state.driveTitles.append(fromStd(record->text("mediaName")));
            m_state.driveTags.push_back(static_cast<int>(i));
        }
    }
    // The pop-up selects its first item.
    m_state.selectedDrive = m_items.empty() ? -1 : 0;
    changed();
}

// The rebuild selects the first item, so the earlier index is put back, but only when the number
// of items is unchanged. With three items and 2 selected, it stays 2 if there are still three and
// becomes 0 if there are now two.
void StorageTabController::libraryRecordEdited() {
    const std::size_t count = m_items.size();
    const int selected = m_state.selectedDrive;
    UpdateCurrentDeviceList_Storage();
    if (count > 0 && selected >= 0 && m_items.size() == count) m_state.selectedDrive = selected;
    resetDeviceSelection_Storage(false, true, true);
}

void StorageTabController::deviceSelectionChanged_Storage(int index) {
    // An index outside the list falls back to the first item, or to -1 when there is none: index 5
    // with three items becomes 0.
    m_state.selectedDrive = index >= 0 && static_cast<std::size_t>(index) < m_items.size() ? index
                            : m_items.empty()                                              ? -1
                                                                                           : 0;
    resetDeviceSelection_Storage(true, true, true);
}

// ---- Showing the selected drive -----------------------------------------------------------------

void StorageTabController::clearDetails(bool warn) {
    // With the identity gone, currentDevice_Storage finds nothing, so a format cannot start from
    // an emptied pane. The pop-up's items, the chosen file system and the quick mode are kept.
    m_currentIdentity.clear();
    m_state.deviceSelected = false;
    m_state.imageName.clear();
    m_state.series.clear();
    m_state.modelName.clear();
    m_state.capacity.clear();
    m_state.lastUpdate.clear();
    m_state.registeredDate.clear();
    m_state.fileSystem.clear();
    m_state.comment.clear();
    m_state.raidMode.clear();
    m_state.health = StorageHealthGroup();
    // Without warn the old warnings stay, because showSelection will not compute new ones for this
    // display.
    if (warn) m_state.smartWarningKeys.clear();
    m_state.targetTitles.clear();
    m_state.selectedTarget = -1;
    m_state.volumeLabel.clear();
}

// Shows the drive selected in the pop-up. selectRow also selects its library row, refresh first
// reads the disks on a worker, and warn compares the SMART counters with the stored ones.
void StorageTabController::resetDeviceSelection_Storage(bool selectRow, bool refresh, bool warn) {
    if (refresh && m_readsRunning > 0) {
        // One read of the drives at a time: a second worker would refresh the same disks while
        // the first still does. The selection is shown once the read under way has ended, in
        // order with the handlers held meanwhile; requests that come before then make one read,
        // the last request's, with the library row and the warnings of any of them. The read
        // under way is stale now.
        ++m_generation;
        m_state.reading = true;
        if (m_waitingReset) {
            m_waitingReset->selectRow = m_waitingReset->selectRow || selectRow;
            m_waitingReset->warn = m_waitingReset->warn || warn;
        } else {
            m_waitingReset = std::make_shared<WaitingReset>(WaitingReset{selectRow, warn});
            m_pending.push_back([this] {
                // m_waitingReset is emptied before the call, because the call may have to wait
                // again. It must then queue a new handler and not merge into one that has already
                // left the queue.
                const auto waiting = std::move(m_waitingReset);
                m_waitingReset.reset();
                if (waiting) resetDeviceSelection_Storage(waiting->selectRow, true, waiting->warn);
            });
        }
        changed();
        return;
    }
    // The number of this display. The reply below compares it with m_generation, which any later
    // call has raised.
    const int generation = ++m_generation;
    clearDetails(warn);
    m_state.reading = false;
    const auto device = deviceForSelectedItem();
    if (!device) {
        if (selectRow) selectLibraryRowOf({});
        changed();
        return;
    }
    m_currentIdentity = device->serialNumbers();
    m_state.deviceSelected = true;
    if (!refresh) {
        // No health was read, so nullopt makes showSelection keep and show the life text stored in
        // the record.
        showSelection(device, selectRow, std::nullopt, warn);
        return;
    }
    // SMART and the volume information are read again on a worker; the tab shows it reads.
    m_state.reading = true;
    changed();
    // A copy of the list: the shared pointers keep the disks alive, and the worker is not
    // disturbed when the watcher changes the device's own list.
    auto disks = device->disks();
    auto health = std::make_shared<std::int64_t>(-1);
    // Taken and cleared in one step, so only the first read after a format does the longer reread.
    auto formatted = std::exchange(m_formattedDisk, nullptr);
    read(
        [disks, health, formatted] {
            // After a format its disk reads its device path and its volumes again: the
            // partitions it had are gone, the new volume is to be shown and offered.
            if (formatted) formatted->rereadDevicePathAndVolumes();
            for (const auto& disk : disks) {
                // A volume not mounted yet is not waited for here ("-" until the watcher's read
                // of it ends); the volume a format has just written is.
                std::optional<StorageDisk::VolumeWaitSkipped> volumesLater;
                // The object works by its lifetime: it lives until the end of this loop pass and
                // so covers this one disk's Refresh. With no formatted disk, each disk gets one.
                if (disk != formatted) volumesLater.emplace();
                disk->Refresh();
            }
            *health = driveSmartValue(disks);
        },
        [this, generation, device, selectRow, warn, health, disks] {
            // Comes before the generation test, so the watcher is asked for missing volumes even
            // when this read's result is no longer shown.
            if (DeviceWatcher* w = watcher())
                for (const auto& disk : disks)
                    if (disk->volumeNotKnownYet()) w->readStorageVolumes(disk);
            // m_state.reading is left alone here, since it now belongs to the newer request. If
            // this read began as generation 4 and the counter stands at 5, its values are dropped.
            if (generation != m_generation) return;  // another selection came meanwhile
            m_state.reading = false;
            showSelection(device, selectRow, *health, warn);
        });
}

// Fills the details from the drive's record and its disks, then the format pane. Without a record,
// or after an exception, the pane is still filled and onChanged still called.
void StorageTabController::showSelection(const std::shared_ptr<StorageDevice>& device, bool selectRow,
                                         std::optional<std::int64_t> health, bool warn) {
    QString mediaName;  // a drive whose record has gone names its disks ""
    try {
        if (const auto record = recordOf(*device)) {
            mediaName = fromStd(record->text("mediaName"));
            // The record's name may have been edited since the list was built, so the pop-up's
            // title is brought up to date as well.
            if (m_state.selectedDrive >= 0 && m_state.selectedDrive < m_state.driveTitles.size())
                m_state.driveTitles[m_state.selectedDrive] = mediaName;
            const QString model = fromStd(record->text("modelName"));
            m_state.imageName = storageDeviceImageName(model);
            m_state.series = fromStd(record->text("series"));
            m_state.modelName = model;
            m_state.lastUpdate = dateText(record->date("latestMediaInfo"));
            m_state.registeredDate = dateText(record->date("registeredDate"));
            // One entry per disk in each list, in the same order, so that the two joined texts
            // line up.
            QStringList fileSystems, capacities;
            for (const auto& disk : device->disks()) {
                fileSystems.append(storageFileSystemText(disk->FileSystem(), disk->volumeList().size()));
                capacities.append(disk->GetFreeSize());
            }
            m_state.capacity = storagePerDiskText(capacities);
            m_state.fileSystem = storagePerDiskText(fileSystems);
            m_state.raidMode = device->raidMode();
            m_state.comment = fromStd(record->text("comment"));
            // Stored before the next statement reads the same field back, so the health group
            // shows the value just measured.
            if (health) record->setText("newRewritingLife", Func_Class::getStorageRewritingLifeString(*health).toStdString());
            m_state.health =
                storageHealthGroup(Func_Class::getRewritingLifeStatus(fromStd(record->text("newRewritingLife"))));
            // The comparison has to come before the baseline is overwritten; the other way round
            // the counters would be compared with themselves. A null model name, or one beginning
            // with QTR-S, gets no comparison but still gets a new baseline.
            if (warn) {
                const QString qtrModel = device->modelNameQTR();
                if (!qtrModel.isNull() && !qtrModel.startsWith(QLatin1String("QTR-S"))) showWarnings(*device, *record);
                // The counters seen now are the baseline of the next look.
                for (const auto& disk : device->disks()) record->setEncodedSmartRawValues(storageDiskData(*disk, -1));
            }
            saveStore("selection");
        }
    } catch (const std::exception& e) {
        logException(e);
    }
    // Outside the try block and independent of the record, because the targets come from the
    // device itself.
    fillFormatPane(*device, mediaName);
    if (selectRow) selectLibraryRowOf(device->serialNumberArray());
    changed();
}

// Compares each disk's live counters with those its record holds, serial by serial, and gathers
// the warning keys of all disks.
void StorageTabController::showWarnings(const StorageDevice& device, const StorageInformation& record) {
    QStringList keys;
    for (const auto& disk : device.disks()) {
        // One disk object can stand for two members, each with its own serial and counters. A null
        // second serial means there is only one. The log counts them from 1, so member 0 appears
        // as disk 1.
        for (int member = 0; member < 2; ++member) {
            const QString serial = member == 0 ? disk->serialNumber() : disk->serialNumber2();
            if (serial.isNull()) continue;
            const auto live = member == 0 ? disk->smartRawValues() : disk->smartRawValues2();
            const auto stored = record.decodeSmartRawValuesAtSerial(serial.toStdString());
            appendWarningKeys(keys, storageSmartWarnings(live, stored, [&](const SmartWarningSeen& seen) {
                                  ModelLog::write(QStringLiteral("Warning %1 of %2 disk %3 ... Disk = %4(%5), CoreData = %6(%7)")
                                                      .arg(seen.key, disk->modelName())
                                                      .arg(member + 1)
                                                      .arg(seen.live)
                                                      .arg(seen.liveHex)
                                                      .arg(seen.stored)
                                                      .arg(seen.storedHex));
                              }));
        }
    }
    // Replaces the earlier keys as a whole, so a warning that no longer applies disappears.
    m_state.smartWarningKeys = keys;
}

void StorageTabController::fillFormatPane(const StorageDevice& device, const QString& mediaName) {
    // Kept in the order of getDiskVolumeList, because selectedTarget later serves as an index into
    // a fresh copy of that list as well as into the titles.
    std::vector<StorageTargetEntry> entries;
    for (const auto& entry : device.getDiskVolumeList()) {
        if (const auto* volume = std::get_if<std::shared_ptr<StorageVolume>>(&entry))
            // The name it was listed under: asking the system again could wait on this thread
            // for a volume that has lost its name since.
            entries.push_back({false, (*volume)->listedName()});
        else
            entries.push_back({true, {}});
    }
    m_state.targetTitles = storageTargetTitles(mediaName, static_cast<int>(device.disks().size()), entries);
    m_state.selectedTarget = m_state.targetTitles.isEmpty() ? -1 : 0;
    // The file system chosen so far stays chosen when the new list has it.
    const QString remembered = m_state.selectedFileSystem >= 0 && m_state.selectedFileSystem < m_state.fileSystemTitles.size()
                                   ? m_state.fileSystemTitles[m_state.selectedFileSystem]
                                   : QString();
    // The list depends on the kind of drive, so the choice is carried over by its text and not its
    // index. A title at 2 in the old list and at 1 in the new one becomes selection 1; one that is
    // missing gives -1 and then 0.
    m_state.fileSystemTitles = storageFileSystemTitles(device.isVandrel());
    m_state.selectedFileSystem = static_cast<int>(m_state.fileSystemTitles.indexOf(remembered));
    if (m_state.selectedFileSystem < 0 && !m_state.fileSystemTitles.isEmpty()) m_state.selectedFileSystem = 0;
}

void StorageTabController::selectLibraryRowOf(const QStringList& serials) {
    if (selectLibraryRow) selectLibraryRow(serials);
}

// ---- The format pane ------------------------------------------------------------------------------

void StorageTabController::formatDeviceSelectionChanged_Storage(int index) {
    // Choosing a whole disk empties the label field; choosing a volume puts that volume's name in
    // it. An index that fits no target is stored too, but leaves the label as it is.
    m_state.selectedTarget = index;
    const auto device = currentDevice_Storage();
    if (!device || index < 0) return changed();
    const auto entries = device->getDiskVolumeList();
    // Both bounds are tested: the entries are read now, the titles were made when the pane was
    // filled, and the device's volumes may have changed in between.
    if (static_cast<std::size_t>(index) >= entries.size() || index >= m_state.targetTitles.size()) return changed();
    if (std::holds_alternative<std::shared_ptr<StorageDisk>>(entries[static_cast<std::size_t>(index)]))
        m_state.volumeLabel.clear();
    else
        m_state.volumeLabel = m_state.targetTitles[index].trimmed();  // the volume's current name
    changed();
}

void StorageTabController::fileSystemSelectionChanged_Storage(int index) {
    m_state.selectedFileSystem = index;
    changed();
}

void StorageTabController::formatModeChanged_Storage(bool quick) {
    m_state.quick = quick;
    changed();
}

// Stored as typed and without calling onChanged; the trimming waits until editing ends.
void StorageTabController::volumeLabelEdited(const QString& text) { m_state.volumeLabel = text; }

void StorageTabController::textVolumeLabelDidEndEditing() {
    m_state.volumeLabel = trimVolumeLabel(m_state.volumeLabel);
    changed();
}

void StorageTabController::editButtonClicked_Storage() {
    const auto device = deviceForSelectedItem();
    // Refused while a read runs, because that read's reply writes to the record and the display
    // too.
    if (!device || m_readsRunning > 0) return;
    const QStringList serials = device->serialNumberArray();
    if (serials.isEmpty()) return;
    // Any result but "stored" leaves the library and the tab untouched. After a store, the
    // selection is shown again, which also brings a changed name into the pop-up.
    if (m_context.windows.runStorageRecordEditor(serials.front()) != kDialogStored) return;
    if (libraryChanged) libraryChanged();
    deviceSelectionChanged_Storage(m_state.selectedDrive);
}

// ---- The format command --------------------------------------------------------------------------

void StorageTabController::button_Format_Click_Storage() {
    // The click can come while the label field is still being edited, so the label is trimmed
    // first. After that the steps are target and type, label check, confirmation, format, and a
    // new read of the drive.
    textVolumeLabelDidEndEditing();
    const auto device = currentDevice_Storage();
    // A running read works on the same disks on its worker, so no format starts until it has
    // ended.
    if (!device || m_readsRunning > 0) return;
    try {
        const bool vandrel = device->isVandrel();
        const int fsIndex = m_state.selectedFileSystem;
        const QString fsTitle =
            fsIndex >= 0 && fsIndex < m_state.fileSystemTitles.size() ? m_state.fileSystemTitles[fsIndex] : QString();
        const auto entries = device->getDiskVolumeList();
        const int index = m_state.selectedTarget;
        if (index < 0 || static_cast<std::size_t>(index) >= entries.size()) return;
        // A type the pop-up did not offer (no selection: -1, or 0 on the RAID drive) has no
        // format: refused before anything starts.
        const auto type = storageFormatType(fsIndex, vandrel);
        // The title shown at the index must equal the one a fresh list for this drive has there.
        // value() answers an index such as -1 with a null string, so it needs no bounds test.
        if (!type || fsTitle != storageFileSystemTitles(vandrel).value(fsIndex)) {
            ModelLog::write(QStringLiteral("Storage format refused: no file system of the list is selected (%1)").arg(fsIndex));
            return;
        }

        AppWindows::StorageFormatRequest request;
        request.serial = device->serialNumberArray().value(0);
        request.target = m_state.targetTitles.value(index);
        request.fileSystem = fsTitle;
        request.formatType = *type;
        request.quick = m_state.quick;
        request.spinner = storageFormatUsesSpinner(*type, vandrel);
        const auto& entry = entries[static_cast<std::size_t>(index)];
        if (const auto* disk = std::get_if<std::shared_ptr<StorageDisk>>(&entry)) {
            // A whole disk with a volume that is not recognised is refused with an error panel,
            // before the label is set or anything is asked.
            if (!*disk || (*disk)->HasUnkownVolume()) {
                m_context.ui.errorPanel(QStringLiteral("6006"), QStringLiteral("Formatting failed."), tr("ERROR_6006"));
                return;
            }
            request.wholeDisk = true;
            request.disk = *disk;
        } else {
            const auto& volume = std::get<std::shared_ptr<StorageVolume>>(entry);
            // Type 2 is exFAT. On an ordinary drive it is offered for the whole disk only, so a
            // single volume is refused here; on a drive for which isVandrel holds it goes through.
            if (*type == 2 && !vandrel) {
                m_context.ui.errorPanel(QStringLiteral("6080"), QStringLiteral("Formatting failed."), tr("ERROR_6080"));
                return;
            }
            request.wholeDisk = false;
            request.volume = volume;
            // The volume's disk is needed as well: it is remembered after the format so that its
            // device path and volumes are read again.
            request.disk = device->getDiskOf(volume.get());
        }

        const QString label = m_state.volumeLabel;
        // What counts as a valid label depends on the file system, so the check needs the type
        // found above. A refused label never reaches the disk or volume.
        if (const auto check = checkVolumeLabel(label, *type); check != VolumeLabelCheck::Valid) {
            UiAlert refused;
            refused.style = AlertStyle::Critical;
            refused.messageText = Strings::localized(volumeLabelErrorKey(check));
            m_context.ui.alert(refused);
            return;
        }
        // The label travels on the target object, because the format call takes only the type and
        // the full flag. It therefore has to be set before the format runs.
        if (request.volume)
            request.volume->setVolumeLabel(label);
        else
            request.disk->setVolumeLabel(label);
        request.volumeLabel = label;

        UiAlert confirm;
        confirm.style = AlertStyle::Critical;
        confirm.messageText = Strings::localized(storageFormatConfirmationKey(request.wholeDisk, request.quick))
                                  .replace(QStringLiteral("%@"), fsTitle) +
                              QLatin1Char('\n') + tr(storageFormatQuestionKey(request.wholeDisk));
        // The drive's own texts: the card's question would name the wrong medium, and the user
        // is told that the data goes.
        confirm.informativeText = tr(storageFormatCautionKey(request.wholeDisk));
        confirm.buttons = {tr("TITLE_OK"), tr("TITLE_CANCEL")};
        confirm.returnCancels = true;
        // Leaves the whole method and not just the try block: after a cancel, as after the
        // refusals above, nothing was formatted and no new read is started.
        if (m_context.ui.alert(confirm) != kAlertFirstButtonReturn) return;

        // The returned success is not used here, because the progress sheet tells the user the
        // outcome itself.
        m_context.windows.runStorageFormat(request);
        // Whatever the outcome, the disk is read again (its device path and volumes).
        m_formattedDisk = request.disk;
    } catch (const std::exception& e) {
        logException(e);
    }
    // Whatever the outcome: the tab and the library read the drive again.
    deviceSelectionChanged_Storage(m_state.selectedDrive);
    // Reached after a format and also after a logged exception, so the library does not go on
    // showing the drive as it was before.
    if (libraryChanged) libraryChanged();
}
