#pragma once
// The program's card format, multi-card format and reader firmware-update windows over the
// watcher's devices: each runs its dialog (when it has one) through the port, then the progress
// panel with its window. Main thread only; each run returns when its last window has closed.
#include "app/core/AppContext.h"
#include "app/core/MultiFormat.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class DeviceWatcher;
class FirmwareReaderFacts;
class ModalScopeDispatcher;
class Panel_Progress;
class QWidget;
class UiPort;

class CardJobWindows {
public:
    CardJobWindows(UiPort& ui, ModalScopeDispatcher& dispatcher, std::function<DeviceWatcher*()> watcher,
                   QWidget* parent = nullptr);
    ~CardJobWindows();

    // The card of request.serial formatted under the panel; whether it was formatted. A card gone
    // (or a type outside 0..2) shows "2002" without a panel.
    bool runCardFormat(const AppWindows::CardFormatRequest& request);
    // The dialog over every card the watcher lists; once it hands a job over, the panel formats
    // the ticked cards. Whether a format ran (the caller refreshes either way).
    bool runMultiFormat();
    // The dialog in kind's mode over the watcher's readers (only those of readerSerials when
    // given, in the watcher's order); once it hands a job over, the panel updates them.
    void runFirmwareUpdate(ReaderKind kind, const std::optional<QStringList>& readerSerials = std::nullopt);

    // Tests: the pre-format check (the program's is Func_Class::beforeFormatCheck), the reader
    // facts (null: the reader classes'), and hooks called once a window shows (inside its loop).
    std::function<bool(const QString&)> beforeFormatCheck;
    std::shared_ptr<const FirmwareReaderFacts> readerFacts;
    std::function<void(QWidget* dialog)> onDialogShown;
    // The panel's window and the panel (e.g. to cancel it).
    std::function<void(QWidget* window, Panel_Progress& panel)> onProgressShown;

private:
    UiPort& m_ui;
    ModalScopeDispatcher& m_dispatcher;
    std::function<DeviceWatcher*()> m_watcher;
    QWidget* m_parent;
    // One dialog object serves every run: the file system and quick choice persist.
    std::unique_ptr<MultiFormat> m_multiFormat;
};
