#pragma once
// The card windows the program uses until their own windows exist: a card format under a modal
// progress window (the card's format runs on a worker; its progress and finish report reach the
// window on the main thread), and a backup of a card's volume to its destinations with the
// backup engine under a modal progress window. Every other window of AppWindows answers as if it
// had been cancelled (the program wires the other engineers' implementations in their place).
//
// Main thread only. Each run returns when its window closes; the worker has ended by then.
#include "app/core/AppContext.h"

#include <QString>

#include <functional>
#include <memory>

namespace platform {
class Dispatcher;
}

class ModalScopeDispatcher;
class QWidget;
class UiPort;

class MinimalCardWindows : public AppWindows {
public:
    MinimalCardWindows(UiPort& ui, ModalScopeDispatcher& dispatcher, std::function<DeviceWatcher*()> watcher);
    ~MinimalCardWindows() override;

    // Formats the watcher's card of the serial with the request's type and mode, then reports
    // through the port: "MESSAGE_COMPLETE"; error panel "2002" when the card's format failed or
    // the card is gone; "2003" when the user cancelled.
    bool runCardFormat(const CardFormatRequest& request) override;
    // Checks the enabled destinations (each must be an existing folder, error "1007"; no two the
    // same, "1005"; at least one), makes the backup folder in each, copies the card's volume
    // into them (verifying when asked) and reports: "MESSAGE_COMPLETE", "1003" cancelled,
    // "1004" failed.
    bool runBackup(const BackupRequest& request) override;

    void runFirmwareUpdate(ReaderKind) override {}
    void runMultiFormat() override {}
    int runRewritingLifeSetting() override { return 0; }
    int runFeatureSetting() override { return 0; }
    bool runStorageFormat(const StorageFormatRequest&) override { return false; }
    int runCardRecordEditor(const QString&) override { return 0; }
    int runStorageRecordEditor(const QString&) override { return 0; }

    // Tests: called with the progress window's dialog once it shows (e.g. to grab it).
    std::function<void(QWidget*)> onProgressShown;

private:
    // Where the backup engine posts (it must outlive every backup thread: it lives with this).
    std::unique_ptr<platform::Dispatcher> m_mainLoop;
    UiPort& m_ui;
    ModalScopeDispatcher& m_dispatcher;
    std::function<DeviceWatcher*()> m_watcher;
};
