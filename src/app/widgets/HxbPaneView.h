#pragma once
// The HXB media pane as it shows (objects named after the interface's outlets): the drive list,
// the medium's information with its volume label and the Properties button, and the four tabs
// of the segmented control (backup, operating mode, secure access, formatting). It renders what
// HXBController holds and forwards the user's actions to it.
//
// The backup tab's content is a pane of its own: setBackupView puts it in place of the stand-in,
// beside the three other tabs of the same page.
//
// HxbPaneDialogs are the pane's modal windows (the password windows, the volume label window and
// the progress window over a command running on its worker).
#include "app/core/HXBController.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class ModalScopeDispatcher;
class QButtonGroup;
class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QTabBar;

class HxbPaneView final : public QWidget {
    Q_OBJECT
public:
    explicit HxbPaneView(HXBController& controller, QWidget* parent = nullptr);

    // The backup tab's content (the view takes it; the stand-in goes).
    void setBackupView(QWidget* view);
    QWidget* backupView() const { return m_backupView; }

    // Renders the controller's state again.
    void render();

private:
    QWidget* buildOperatingModeView();
    QWidget* buildSecureAccessView();
    QWidget* buildFormattingView();

    HXBController& m_controller;
    QListWidget* m_drives = nullptr;
    QLabel* m_icon = nullptr;
    QLabel* m_model = nullptr;
    QLabel* m_capacity = nullptr;
    QLabel* m_mode = nullptr;
    QLabel* m_secureAccess = nullptr;
    QLabel* m_life = nullptr;
    QLabel* m_volumeLabel = nullptr;
    QLabel* m_filesystem = nullptr;
    QPushButton* m_property = nullptr;
    QTabBar* m_segments = nullptr;
    QStackedWidget* m_content = nullptr;
    QWidget* m_backupView = nullptr;
    QButtonGroup* m_modes = nullptr;
    QPushButton* m_operatingModeButton = nullptr;
    QLabel* m_secureAccessText = nullptr;
    QPushButton* m_secureAccessButton = nullptr;
    QPushButton* m_formatButton = nullptr;
    bool m_rendering = false;
};

class HxbPaneDialogs final : public HxbPaneWindows {
public:
    HxbPaneDialogs(ModalScopeDispatcher& dispatcher, QWidget* parent = nullptr)
        : m_dispatcher(dispatcher), m_parent(parent) {}

    int runPasswordWindow(PasswordWindow which, HXBController& controller) override;
    int runPropertyWindow(HXBController& controller) override;
    void runProgress(HxbCommandRun& run) override;

    // Each window as it shows (tests answer and photograph it); called inside its modal loop.
    std::function<void(QWidget& window)> onWindowShown;

private:
    int runDialog(QWidget& dialog);

    ModalScopeDispatcher& m_dispatcher;
    QPointer<QWidget> m_parent;
};
