#pragma once
// The "Storage" tab page: the drive pop-up, the selected drive's details and health, the SMART
// counter warnings and the format pane. It renders the StorageTabController's state and hands
// the user's actions to it; it decides nothing. The controls carry the outlets' names as their
// objectName.
#include <QWidget>

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class StorageTabController;

class StorageTabView final : public QWidget {
    Q_OBJECT
public:
    // controller must outlive the view; the view becomes its onChanged listener.
    explicit StorageTabView(StorageTabController& controller, QWidget* parent = nullptr);
    ~StorageTabView() override;

    // Shows the controller's state.
    void render();

private:
    void build();

    StorageTabController& m_controller;
    QComboBox* m_drive = nullptr;
    QProgressBar* m_reading = nullptr;
    QLabel* m_image = nullptr;
    QLabel* m_series = nullptr;
    QLabel* m_model = nullptr;
    QLabel* m_capacity = nullptr;
    QLabel* m_lastUpdate = nullptr;
    QLabel* m_registered = nullptr;
    QLabel* m_fileSystem = nullptr;
    QLabel* m_raidMode = nullptr;
    QLabel* m_comment = nullptr;
    QLabel* m_healthTitle = nullptr;
    QLabel* m_healthImage = nullptr;
    QLabel* m_healthStatus = nullptr;
    QLabel* m_healthMessage = nullptr;
    QLabel* m_healthNoReading = nullptr;
    QLabel* m_smart = nullptr;
    QPushButton* m_edit = nullptr;
    QWidget* m_formatPane = nullptr;
    QComboBox* m_target = nullptr;
    QComboBox* m_fileSystems = nullptr;
    QButtonGroup* m_mode = nullptr;
    QRadioButton* m_full = nullptr;
    QRadioButton* m_quick = nullptr;
    QLineEdit* m_label = nullptr;
    QPushButton* m_format = nullptr;
};
