#pragma once
// The windows of the multi-card format dialog and the reader firmware-update dialog: each renders
// its logic's rows and choices and forwards the user's ticks and buttons. OK (Update) asks the
// logic; when it hands back a job the dialog ends aborted (kDialogAborted) and its caller runs the
// job's progress panel; Cancel ends it with kDialogNotStored.
#include "app/core/KR41FirmwareUpdate.h"
#include "app/core/MultiFormat.h"
#include "app/core/UiPort.h"

#include <QList>

#include <optional>

class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QPushButton;
class QTableWidget;
class QWidget;

class MultiFormatWindow final : public UiDialog {
public:
    MultiFormatWindow(MultiFormat& logic, QWidget* parent = nullptr);
    ~MultiFormatWindow() override;
    QString dialogName() const override { return QStringLiteral("MultiFormat"); }
    int execDialog() override;
    QDialog* window() const { return m_window; }

    // The job a confirmed OK handed over (taken by the caller).
    std::optional<MultiFormat::Job> job;

    // Rebuilds the table from the logic's rows.
    void render();

private:
    void okButtonClicked();
    // The seven detail fields show the selected row (empty without one).
    void showDetails(int row);

    MultiFormat& m_logic;
    QDialog* m_window;  // owned (deleted with this)
    QTableWidget* m_table = nullptr;
    QList<QLabel*> m_details;
    QComboBox* m_fileSystem = nullptr;
    QCheckBox* m_quick = nullptr;
    bool m_rendering = false;
};

class KR41FirmwareUpdateWindow final : public UiDialog {
public:
    KR41FirmwareUpdateWindow(KR41FirmwareUpdate& logic, QWidget* parent = nullptr);
    ~KR41FirmwareUpdateWindow() override;
    QString dialogName() const override { return QStringLiteral("KR41FirmwareUpdate"); }
    int execDialog() override;
    QDialog* window() const { return m_window; }

    std::optional<KR41FirmwareUpdate::Job> job;

    void render();

private:
    void okButtonClicked();

    KR41FirmwareUpdate& m_logic;
    QDialog* m_window;
    QLabel* m_text = nullptr;
    QTableWidget* m_table = nullptr;
    bool m_rendering = false;
};
