#pragma once
// The windows of the two settings dialogs: the rewriting-life warning rate (a field and a slider
// kept in step) and the feature settings (two on/off buttons, a confirmation step that grows the
// window). Both render their logic (app/core/SettingsDialogs.h) and forward the user's actions.
#include "app/core/SettingsDialogs.h"
#include "app/core/UiPort.h"

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;

class ReWritingLifeSettingDialog final : public QDialog, public UiDialog {
    Q_OBJECT
public:
    explicit ReWritingLifeSettingDialog(ReWritingLifeSetting& setting, QWidget* parent = nullptr);
    ~ReWritingLifeSettingDialog() override;
    QString dialogName() const override { return objectName(); }
    int execDialog() override { return exec(); }
    void reject() override;

private:
    void updateUserInterface();
    void okClicked();

    ReWritingLifeSetting& m_setting;
    QLineEdit* m_text;
    QSlider* m_slider;
};

class FeatureSettingsDialog final : public QDialog, public UiDialog {
    Q_OBJECT
public:
    explicit FeatureSettingsDialog(FeatureSettings& settings, QWidget* parent = nullptr);
    ~FeatureSettingsDialog() override;
    QString dialogName() const override { return objectName(); }
    int execDialog() override { return exec(); }
    void reject() override;

private:
    void render();
    void finishIfDone();

    FeatureSettings& m_settings;
    QCheckBox* m_kiv;
    QCheckBox* m_gld;
    QLabel* m_confirmation;
    QPushButton* m_ok;
    QPushButton* m_cancel;
    int m_choiceHeight = 0;
};
