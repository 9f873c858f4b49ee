#pragma once
// The display program's logic behind its window (the application delegate): the list of
// readers, browsing and rename mode, reload with its guard, the confirmation of typed names with
// its checks, and the two notifications (devices changed; a card record of the main program's
// store was registered or edited). Headless: the window renders its state and forwards the
// user's actions; alerts go through a callback with the localisation key.
#include "display/core/AdaptorModel.h"
#include "display/core/ReloadFill.h"

#include "platform/Dispatcher.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class AdapterNameStore;
class DeviceWatcherReaderWriterDisplay;
class WatcherWorker;

class DisplayController {
public:
    enum class Confirm { Saved, Conflict, Failure };

    DisplayController(DeviceWatcherReaderWriterDisplay& watcher, AdapterNameStore& names);
    ~DisplayController();
    DisplayController(const DisplayController&) = delete;
    DisplayController& operator=(const DisplayController&) = delete;

    // The program's way: each reload's cards are read on a worker (keys, volumes, registered
    // names from one snapshot) and filled in on windowThread as they come; notifications are
    // coalesced into one pending reload posted there; an ejected card stays gone from the list
    // until its medium goes; ejects run on a worker of their own and end on windowThread. Without
    // it a reload reads no card and an eject runs where it is asked (logic tests).
    void readCardsWith(DisplayServices& services, platform::Dispatcher& windowThread);

    // The window: the list changed (rebuild the items, then the box height); the mode changed
    // (OK shown in rename mode, the edit button titled "ButtonCancel" there, else "ButtonEdit");
    // the items must be redrawn (updateReaderWriters); an alert with one OK button.
    std::function<void()> listChanged;
    std::function<void()> modeChanged;
    std::function<void()> redraw;
    std::function<void(const QString& key)> alert;

    // Start-up: the store's first record, the watcher, the first list.
    void start();

    // ---- state ----
    const std::vector<AdaptorModel*>& readerWriters() const { return m_readerWriters; }
    bool isEditing() const { return m_isEditing; }
    bool editable() const { return m_isEditable; }
    bool noReaderWriters() const { return m_noReaderWriters; }
    bool isUpdating() const { return m_isUpdating; }
    // How many times the list was rebuilt from the devices.
    int reloadCount() const { return m_reloadCount; }
    // The cards of the current list are still being read.
    bool filling() const { return m_filling; }
    // A reload asked for by a notification waits to run.
    bool reloadPending() const { return m_reloadPending; }

    // ---- actions ----
    void reloadButtonClicked();
    void renameCancelClicked();
    // The names typed into the models' adaptorName are cut to 10 characters, checked (two
    // listed readers with one name, or a name stored for a reader that is not listed: the alert
    // "ConfrictMessage") and saved reader by reader (a failure: "RegisterFailure"; names saved
    // before it stay). Readers without an identification take no part. Rename mode stays after
    // an alert; a success leaves it and reloads, and says with "NameCut" when a name was cut.
    Confirm okButtonClicked();

    // While an alert runs its own event loop, a reload would replace the models whose operation
    // showed it: reloads asked for meanwhile are held, and release answers whether one was (the
    // caller runs it once the operation has returned).
    void holdReloads() { ++m_holds; }
    bool releaseReloads();

    // ---- notifications (both ignored in rename mode) ----
    void mediaDBChangedNotification();
    void statusChangedNotification();

    // The list box's height: total - 4 when 0 < total < available, else available; nothing when
    // the list is empty (the box keeps its height).
    static std::optional<int> boxHeight(int available, int totalItemHeight, bool empty);

private:
    void setReaderWriters(std::vector<AdaptorModel*> list);
    void requestReload();
    void startFill();
    void deliver(std::uint64_t generation, const std::vector<ReloadFill::Result>& results);
    void updateReaderWriters();
    void leaveRenameMode();

    DeviceWatcherReaderWriterDisplay& m_watcher;
    AdapterNameStore& m_names;
    std::vector<AdaptorModel*> m_readerWriters;
    bool m_isEditing = false;
    bool m_isEditable = false;
    bool m_noReaderWriters = true;
    bool m_isUpdating = false;
    int m_reloadCount = 0;
    int m_holds = 0;
    bool m_heldReload = false;
    platform::Dispatcher* m_windowThread = nullptr;
    std::unique_ptr<ReloadFill> m_fill;
    std::unique_ptr<WatcherWorker> m_ejects;
    std::uint64_t m_generation = 0;
    bool m_filling = false;
    bool m_reloadPending = false;
    std::set<std::uint64_t> m_ejected;  // ids of ejected media still in the tree
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
