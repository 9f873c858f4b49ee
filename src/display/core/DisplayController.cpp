/*
 * Builds the list of readers from the watcher's models and runs rename mode on top of it. Reloads
 * from the start, the button, the rename actions and the notifications meet in
 * reloadButtonClicked, which restarts the watcher, takes over its pointers and has the cards read
 * in the background. Results come back through deliver, where a generation number ties them to
 * their list. Holds, a running update and rename mode each keep a reload from replacing the
 * models. Cards are read only if readCardsWith was called before.
 */
#include "display/core/DisplayController.h"

#include "display/core/AdapterNameStore.h"
#include "display/core/DeviceWatcherReaderWriterDisplay.h"

#include "model/watcher/WatcherWorker.h"

#include <QStringList>

DisplayController::DisplayController(DeviceWatcherReaderWriterDisplay& watcher, AdapterNameStore& names)
    : m_watcher(watcher), m_names(names) {}

// Defined here because the header only declares WatcherWorker, and deleting the owned worker needs
// the full type.
DisplayController::~DisplayController() = default;

void DisplayController::readCardsWith(DisplayServices& services, platform::Dispatcher& windowThread) {
    m_windowThread = &windowThread;
    // The callbacks stored in services capture this controller, so they must not be called after
    // it is gone.
    services.ejected = [this](const platform::DeviceEntry& medium) {
        if (medium) m_ejected.insert(medium.id());
        if (redraw) redraw();
    };
    services.redraw = [this] {
        if (redraw) redraw();
    };
    m_ejects = std::make_unique<WatcherWorker>("display eject");
    services.ejectWorker = m_ejects.get();
    services.windowThread = &windowThread;
    m_fill = std::make_unique<ReloadFill>(services, windowThread,
                                          [this](std::uint64_t generation, const std::vector<ReloadFill::Result>& r) {
                                              deliver(generation, r);
                                          });
}

void DisplayController::startFill() {
    // Raised even when no cards are read, so results still on their way for the previous list no
    // longer match.
    ++m_generation;
    if (!m_fill) return;
    // An ejected card stays gone while its medium is there; a medium that went is forgotten.
    std::set<std::uint64_t> stillThere;
    std::vector<ReloadFill::Card> cards;
    for (std::size_t i = 0; i < m_readerWriters.size(); ++i) {
        AdaptorModel* m = m_readerWriters[i];
        for (int slot : {1, 2}) {
            const std::uint64_t id = m->medium(slot).id();
            // Id 0 stands for no medium. Only ids met again in this pass are copied to stillThere,
            // so m_ejected does not grow with media that have left.
            if (id != 0 && m_ejected.count(id)) {
                stillThere.insert(id);
                // Must come before the bsdName test, which decides from the model's state whether
                // the card is read again.
                m->forgetCard(slot);
            }
            if (!m->bsdName(slot).isEmpty()) cards.push_back({i, slot, m->kind(), m->bsdName(slot)});
        }
    }
    m_ejected = std::move(stillThere);
    // Started also for no card: the worker drops what it still had to do for the old list.
    m_filling = !cards.empty();
    m_fill->start(m_generation, std::move(cards));
}

void DisplayController::deliver(std::uint64_t generation, const std::vector<ReloadFill::Result>& results) {
    if (generation != m_generation) return;  // for a list that was replaced
    using Part = ReloadFill::Result::Part;
    for (const ReloadFill::Result& r : results) {
        if (r.part == Part::Done) {
            m_filling = false;
            continue;
        }
        // The reader is an index into the list and is checked before use.
        if (r.reader >= m_readerWriters.size()) continue;
        AdaptorModel* m = m_readerWriters[r.reader];
        if (m->bsdName(r.slot).isEmpty()) continue;  // ejected meanwhile
        switch (r.part) {
        case Part::Key: m->setSerialNumber(r.slot, r.text); break;
        case Part::Volume: m->applyVolume(r.slot, r.text, r.path); break;
        case Part::MediaName: m->setMediaName(r.slot, r.text); break;
        case Part::Done: break;
        }
    }
    if (redraw) redraw();
}

void DisplayController::requestReload() {
    // Without a window thread there is nowhere to post, so the reload runs at once.
    if (!m_windowThread) {
        reloadButtonClicked();
        return;
    }
    if (m_reloadPending) return;
    m_reloadPending = true;
    m_windowThread->post([this, alive = std::weak_ptr<bool>(m_alive)] {
        if (!alive.lock()) return;
        m_reloadPending = false;
        // Rename mode may have begun between the post and this task; a reload now would lose the
        // typed names.
        if (!m_isEditing) reloadButtonClicked();
    });
}

void DisplayController::start() {
    m_names.ensureRecord();
    reloadButtonClicked();
}

void DisplayController::setReaderWriters(std::vector<AdaptorModel*> list) {
    m_readerWriters = std::move(list);
    // Set before the callback, so the window reads a state that fits the new list.
    m_noReaderWriters = m_readerWriters.empty();
    if (listChanged) listChanged();
}

void DisplayController::updateReaderWriters() {
    for (AdaptorModel* m : m_readerWriters) {
        const QString cut = cutReaderName(m->adaptorName());
        if (cut != m->adaptorName()) m->setAdaptorName(cut);
    }
    if (redraw) redraw();
}

bool DisplayController::releaseReloads() {
    // Holds nest: after two holds the first release returns false, and the second reports the
    // reload asked for meanwhile. The count does not fall below 0.
    if (m_holds > 0) --m_holds;
    if (m_holds > 0 || !m_heldReload) return false;
    m_heldReload = false;
    return true;
}

void DisplayController::reloadButtonClicked() {
    if (m_holds > 0) {
        m_heldReload = true;
        return;
    }
    // listChanged and other callbacks run inside the update and may ask for a reload; this stops a
    // second one from replacing the models under the first.
    if (m_isUpdating) return;
    m_isUpdating = true;
    if (!m_isEditing) {
        // Frees the models m_readerWriters still points to, so nothing may use that list until
        // setReaderWriters has replaced it.
        m_watcher.startWatcher();
        ++m_reloadCount;
        std::vector<AdaptorModel*> list;
        for (auto part : {m_watcher.Q88Devices(), m_watcher.KW500Devices(), m_watcher.KR43Devices(),
                          m_watcher.KR42Devices(), m_watcher.KR41Devices()})
            list.insert(list.end(), part.begin(), part.end());
        setReaderWriters(std::move(list));
        // Comes after the list is set, because cards are identified by their reader's index in it.
        startFill();
    }
    // In rename mode the steps above are skipped, and the call only trims names and redraws.
    m_isUpdating = false;
    updateReaderWriters();
}

void DisplayController::renameCancelClicked() {
    if (!m_isEditing) {
        m_isEditing = true;
        m_isEditable = true;
        if (modeChanged) modeChanged();
    } else {
        // Leaving the mode comes first, since a reload in rename mode would keep the models and
        // the typed names.
        leaveRenameMode();
        reloadButtonClicked();  // typed names are discarded
    }
    updateReaderWriters();
}

void DisplayController::leaveRenameMode() {
    m_isEditing = false;
    m_isEditable = false;
    if (modeChanged) modeChanged();
}

DisplayController::Confirm DisplayController::okButtonClicked() {
    // Shared way out for both failures: it does not leave rename mode, so the user can correct the
    // names and confirm again.
    const auto fail = [this](const char* key, Confirm result) {
        if (alert) alert(QString::fromLatin1(key));
        updateReaderWriters();
        return result;
    };
    // The cut comes before the checks: what is checked is what is saved.
    bool cut = false;
    for (AdaptorModel* m : m_readerWriters) {
        const QString name = cutReaderName(m->adaptorName());
        // A cut is remembered only for readers with an identification, as the others are not
        // saved.
        if (!m->identificationId().isEmpty() && name != m->adaptorName()) cut = true;
        m->setAdaptorName(name);
    }
    // Collected in full before the checks, so each store lookup knows all listed readers and not
    // just those before it.
    QStringList listed;
    for (const AdaptorModel* m : m_readerWriters)
        if (!m->identificationId().isEmpty()) listed << m->identificationId();
    QStringList names;
    for (AdaptorModel* m : m_readerWriters) {
        // Empty names are not compared, so several readers may be left without one.
        if (m->identificationId().isEmpty() || m->adaptorName().isEmpty()) continue;
        if (names.contains(m->adaptorName()) || m->isExistAdaptorName(m->adaptorName(), listed))
            return fail("ConfrictMessage", Confirm::Conflict);
        names << m->adaptorName();
    }
    // Saving has a loop of its own, so a conflict found above leaves the store unchanged.
    for (AdaptorModel* m : m_readerWriters) {
        if (m->identificationId().isEmpty()) continue;
        if (!m->updateCoreData(m->adaptorName())) return fail("RegisterFailure", Confirm::Failure);
    }
    leaveRenameMode();
    reloadButtonClicked();
    // Shown last, when the names are saved and the new list is in place.
    if (cut && alert) alert(QStringLiteral("NameCut"));
    return Confirm::Saved;
}

void DisplayController::mediaDBChangedNotification() {
    if (m_isEditing) return;
    requestReload();
}

void DisplayController::statusChangedNotification() {
    if (m_isEditing) return;
    requestReload();
}

// With 500 available, a total of 300 gives 296, while totals of 0, 500 or 800 give 500.
std::optional<int> DisplayController::boxHeight(int available, int totalItemHeight, bool empty) {
    if (empty) return std::nullopt;
    if (totalItemHeight > 0 && totalItemHeight < available) return totalItemHeight - 4;
    return available;
}
