#pragma once
// The storage format's progress sheet until its own window comes: a modal window with the
// message, a progress bar (or a busy bar for the spinner's formats) and Cancel, over the disk's
// or volume's own format, which runs on a worker. The worker's reports reach the window queued
// on the main thread; Cancel asks the target to stop from a helper thread, so the window never
// waits for the format's lock. When the format has ended the sheet closes and tells the outcome
// through the port (an alert or an error panel by the result's code).
#include "app/core/AppContext.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class ModalScopeDispatcher;
class QDialog;
class UiPort;

class MinimalStorageWindows {
public:
    MinimalStorageWindows(UiPort& ui, ModalScopeDispatcher& dispatcher, QWidget* parent = nullptr)
        : m_ui(ui), m_dispatcher(dispatcher), m_parent(parent) {}

    // Formats request's target (its disk, or its volume when it has one) with its type, full or
    // quick, showing the sheet modally; answers whether the format succeeded. A request without a
    // target or with a type outside 0..2 is refused (logged) without a sheet.
    bool runStorageFormat(const AppWindows::StorageFormatRequest& request);

    // The sheet as it shows (for tests and screenshots); called inside its modal loop.
    std::function<void(QDialog& sheet)> onSheetShown;

private:
    UiPort& m_ui;
    ModalScopeDispatcher& m_dispatcher;
    QPointer<QWidget> m_parent;
};
