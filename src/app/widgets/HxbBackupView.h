#pragma once
// The backup tab of the HXB pane: the source field, the three locations (use switch, folder,
// Browse...), the verification switch and Backup. The switches and folders show and write the
// settings through MSBackupController; the view has no logic of its own. Object names:
// sourcePathLabel, radio_Location1..3, text_DestPath1..3, button_Refer1..3,
// check_VerifyContents, button_Backup.
//
// The HXB pane embeds it as its backup tab: new HxbBackupView(controller, tabWidget).
#include <QWidget>

#include <array>

class MSBackupController;
class QCheckBox;
class QLineEdit;
class QPushButton;

class HxbBackupView final : public QWidget {
    Q_OBJECT
public:
    explicit HxbBackupView(MSBackupController& controller, QWidget* parent = nullptr);

    // Shows the settings as they are now.
    void render();

private:
    MSBackupController& m_controller;
    bool m_rendering = false;
    QLineEdit* m_source = nullptr;
    std::array<QCheckBox*, 3> m_used{};
    std::array<QLineEdit*, 3> m_paths{};
    std::array<QPushButton*, 3> m_refer{};
    QCheckBox* m_verify = nullptr;
    QPushButton* m_backup = nullptr;
};
