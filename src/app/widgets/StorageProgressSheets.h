#pragma once
// The storage format's two progress sheets as windows, and the program's storage format slot
// over them. The windows only render the sheet's state (StorageFormatSheet) and forward Cancel;
// closing a window (Escape, its close button) is Cancel too, and the window stays until the
// format has ended.
#include "app/core/AppContext.h"
#include "app/core/StorageFormatSheet.h"

#include <QDialog>
#include <QPixmap>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

class KeepAwakeInhibitor;
class ModalScopeDispatcher;
class QLabel;
class QProgressBar;
class QPushButton;
class UiPort;

// "Storage_Panel_Progress_Indicator" (message, bar, percentage, Cancel) or
// "Storage_Panel_Progress_Circle" (message, the turning image "indicatorCircle", Cancel).
class StorageProgressSheetWindow final : public QDialog, public StorageSheetView {
public:
    StorageProgressSheetWindow(StorageFormatSheet& sheet, QWidget* parent = nullptr);

    void setTexts(const QString& message, const QString& title) override;
    void setProgress(int percent, const QString& text) override;
    void showFrame(int frame) override;
    void showStopping() override;
    void runModal() override;
    void finish() override;
    // Escape and the window's close: Cancel; the window stays until the format has ended.
    void reject() override;

private:
    StorageFormatSheet& m_sheet;
    QLabel* m_message = nullptr;
    QProgressBar* m_bar = nullptr;
    QLabel* m_percent = nullptr;
    QLabel* m_circle = nullptr;
    QPushButton* m_cancel = nullptr;
    std::vector<QPixmap> m_frames;  // "progresCircle1" .. "progresCircle8"
};

// The program's storageFormat slot: the sheet of the request's kind, over the desktop's
// keep-awake inhibitor unless one is given.
class StorageFormatWindows {
public:
    StorageFormatWindows(UiPort& ui, ModalScopeDispatcher& dispatcher, QWidget* parent = nullptr,
                         std::shared_ptr<KeepAwakeInhibitor> inhibitor = nullptr);
    ~StorageFormatWindows();

    bool runStorageFormat(const AppWindows::StorageFormatRequest& request);

    // The sheet's window as it shows (for tests and screenshots); called inside its modal loop.
    std::function<void(QDialog& window, StorageFormatSheet& sheet)> onSheetShown;

private:
    std::shared_ptr<KeepAwakeInhibitor> m_inhibitor;
    StorageFormatSheets m_sheets;
    QPointer<QWidget> m_parent;
};
