#pragma once
// The "Kiv" tab page: renders CardTabController's state and forwards the user's actions to it.
// The controls carry the outlet names as their objectName (combo_Drive, text_Series1,
// button_Format, ...), so that tests and later windows find them. No logic of its own.
#include <QWidget>

#include <array>

class CardTabController;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QStackedWidget;
class QTabBar;

class CardTabView final : public QWidget {
    Q_OBJECT
public:
    explicit CardTabView(CardTabController& controller, QWidget* parent = nullptr);

    // Draws the controller's state (also called on its stateChanged).
    void render();

private:
    QLabel* label(const char* name, const QString& text = QString());
    QLabel* titleLabel(const char* name, const char* key);

    CardTabController& m_controller;
    bool m_rendering = false;

    QComboBox* m_drive = nullptr;
    QLabel* m_deviceImage = nullptr;
    QLabel *m_series = nullptr, *m_model = nullptr, *m_capacity = nullptr, *m_lastMediaInfo = nullptr,
           *m_registered = nullptr, *m_fileSystem = nullptr, *m_comment = nullptr, *m_recTime = nullptr;
    QLabel* m_recModeTitle = nullptr;
    QComboBox* m_recMode = nullptr;
    QLabel *m_rewritingTitle = nullptr, *m_rewritingImage = nullptr, *m_rewritingStatus = nullptr,
           *m_rewritingMessage = nullptr, *m_noRewriting = nullptr;
    QPushButton* m_edit = nullptr;
    QLabel* m_reading = nullptr;
    QTabBar* m_segments = nullptr;
    QStackedWidget* m_function = nullptr;
    // Backup view
    QLabel *m_mediaName = nullptr, *m_creationDate = nullptr, *m_totalSize = nullptr;
    std::array<QLineEdit*, 3> m_references{};
    std::array<QCheckBox*, 3> m_uses{};
    std::array<QPushButton*, 3> m_browse{};
    QCheckBox* m_comparison = nullptr;
    QPushButton* m_backUp = nullptr;
    // Format view
    QComboBox* m_formatFileSystem = nullptr;
    QButtonGroup* m_formatGroup = nullptr;
    QPushButton* m_format = nullptr;
};
