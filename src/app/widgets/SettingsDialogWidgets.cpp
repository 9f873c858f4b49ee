/*
 * Puts two settings objects on screen: a warning rate edited by a field and a slider, and a pair
 * of feature switches with a confirmation step. In both dialogs a user action calls the settings
 * object, whose onChanged callback makes the dialog copy the current values back into its widgets;
 * comparing before writing keeps that circle from running on. The settings object also supplies
 * the code the dialog ends with, and no code means the dialog stays open. It is held by reference
 * and must outlive its dialog.
 */
#include "app/widgets/SettingsDialogWidgets.h"

#include "model/base/Strings.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

namespace {

QString loc(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

// The row has no parent yet, so the caller must add it to a layout, which then owns it. The
// buttons already belong to the dialog.
QHBoxLayout* buttonRow(QPushButton* cancel, QPushButton* ok) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(cancel);
    row->addWidget(ok);
    return row;
}

} // namespace

// ---- ReWritingLifeSettingDialog --------------------------------------------------------------

ReWritingLifeSettingDialog::ReWritingLifeSettingDialog(ReWritingLifeSetting& setting, QWidget* parent)
    : QDialog(parent), m_setting(setting) {
    setObjectName(QStringLiteral("ReWritingLifeSetting"));
    setModal(true);
    setWindowTitle(loc("TITLE_REWRITING_SETTING"));
    auto* caption = new QLabel(loc("TITLE_CAUTION_SHOW_SETTING"), this);
    caption->setObjectName(QStringLiteral("text_RewritingSetting"));
    m_text = new QLineEdit(this);
    m_text->setObjectName(QStringLiteral("text_Rewriting"));
    m_text->setMaximumWidth(60);
    auto* percent = new QLabel(QStringLiteral("%"), this);
    m_slider = new QSlider(Qt::Horizontal, this);
    m_slider->setObjectName(QStringLiteral("slider_Rewriting"));
    m_slider->setRange(0, 100);
    auto* info = new QLabel(loc("MESSAGE_REWRITING_ERROR"), this);
    info->setObjectName(QStringLiteral("text_RewritingInfo"));
    info->setWordWrap(true);
    auto* ok = new QPushButton(loc("TITLE_OK"), this);
    ok->setObjectName(QStringLiteral("button_ok"));
    ok->setDefault(true);
    auto* cancel = new QPushButton(loc("TITLE_CANCEL"), this);
    cancel->setObjectName(QStringLiteral("button_cancel"));

    auto* rate = new QHBoxLayout;
    rate->addWidget(m_text);
    rate->addWidget(percent);
    rate->addWidget(m_slider, 1);
    auto* top = new QVBoxLayout(this);
    top->addWidget(caption);
    top->addLayout(rate);
    top->addWidget(info);
    top->addLayout(buttonRow(cancel, ok));

    // The slider follows the field while its text is a rate OK takes; the field is never
    // rewritten under the user's hands (Return ends editing before it presses OK, so a rewrite
    // there would hand OK another text than the one typed: OK and Return judge the text as
    // typed, by one rule).
    connect(m_slider, &QSlider::valueChanged, this, [this](int value) { m_setting.takeValueFrom(value); });
    // An empty or refused text leaves the rate and the slider where they were. Texts set by the
    // program do not arrive here, since textEdited reports typing alone.
    connect(m_text, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (ReWritingLifeSetting::isRateText(text)) m_setting.takeValueFrom(text.toInt());
    });
    connect(ok, &QPushButton::clicked, this, &ReWritingLifeSettingDialog::okClicked);
    connect(cancel, &QPushButton::clicked, this, &ReWritingLifeSettingDialog::reject);
    // From here on a change in the setting reaches the widgets. The call below fills them the
    // first time.
    m_setting.onChanged = [this] { updateUserInterface(); };
    updateUserInterface();
}

// The callback captures this, so it must be gone before the dialog is.
ReWritingLifeSettingDialog::~ReWritingLifeSettingDialog() { m_setting.onChanged = nullptr; }

// Writes a widget only when it differs. With 85 typed and the rate at 85, the field and its cursor
// are left alone and the slider moves to 85; its valueChanged hands the same 85 to the setting,
// and a further pass finds both widgets equal and stops.
void ReWritingLifeSettingDialog::updateUserInterface() {
    const int rate = static_cast<int>(m_setting.warningRate());
    const QString text = QString::number(rate);
    if (m_text->text() != text) m_text->setText(text);
    if (m_slider->value() != rate) m_slider->setValue(rate);
}

void ReWritingLifeSettingDialog::okClicked() {
    // The text as typed: a refused text is told and leaves the dialog open.
    if (const auto result = m_setting.okButtonClicked(m_text->text())) done(*result);
}

// Reached by Cancel, Escape and closing the window. It ends with the setting's own code instead of
// calling QDialog::reject(), which would fix the result to Rejected.
void ReWritingLifeSettingDialog::reject() { done(m_setting.cancelButtonClicked()); }

// ---- FeatureSettingsDialog -------------------------------------------------------------------

FeatureSettingsDialog::FeatureSettingsDialog(FeatureSettings& settings, QWidget* parent)
    : QDialog(parent), m_settings(settings) {
    setObjectName(QStringLiteral("FeatureSettings"));
    setModal(true);
    setWindowTitle(loc("MainMenu_Maintenance_Settings"));
    auto* caption = new QLabel(loc("Choose the features to use."), this);
    m_kiv = new QCheckBox(loc("Kiv memory cards and MOLA readers"), this);
    m_kiv->setObjectName(QStringLiteral("kivRadioButton"));
    m_gld = new QCheckBox(loc("Storage drives"), this);
    m_gld->setObjectName(QStringLiteral("gldRadioButton"));
    m_confirmation = new QLabel(loc("Apply these features now?"), this);
    m_confirmation->setObjectName(QStringLiteral("confirmationMessage"));
    m_ok = new QPushButton(loc("TITLE_OK"), this);
    m_ok->setObjectName(QStringLiteral("okButton"));
    m_ok->setDefault(true);
    m_cancel = new QPushButton(loc("TITLE_CANCEL"), this);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    auto* top = new QVBoxLayout(this);
    top->addWidget(caption);
    top->addWidget(m_kiv);
    top->addWidget(m_gld);
    top->addStretch();
    top->addWidget(m_confirmation);
    top->addLayout(buttonRow(m_cancel, m_ok));

    // toggled also fires when render() calls setChecked() with a new state; the settings object
    // then gets back the value it already holds.
    connect(m_kiv, &QCheckBox::toggled, this, [this](bool on) { m_settings.kivRadioClicked(on); });
    connect(m_gld, &QCheckBox::toggled, this, [this](bool on) { m_settings.gldRadioClicked(on); });
    // okClicked() may only move on to the confirmation step; the dialog then has no result and
    // stays open for a second press.
    connect(m_ok, &QPushButton::clicked, this, [this] {
        m_settings.okClicked();
        finishIfDone();
    });
    connect(m_cancel, &QPushButton::clicked, this, &FeatureSettingsDialog::reject);
    m_settings.onChanged = [this] { render(); };
    // Hidden before measuring, so that m_choiceHeight is the height of the first step without the
    // message. render() derives both heights from it and must not run earlier.
    m_confirmation->hide();
    adjustSize();
    m_choiceHeight = height();
    render();
}

FeatureSettingsDialog::~FeatureSettingsDialog() { m_settings.onChanged = nullptr; }

void FeatureSettingsDialog::render() {
    if (m_kiv->isChecked() != m_settings.kiv()) m_kiv->setChecked(m_settings.kiv());
    if (m_gld->isChecked() != m_settings.gld()) m_gld->setChecked(m_settings.gld());
    m_kiv->setEnabled(m_settings.buttonsEnabled());
    m_gld->setEnabled(m_settings.buttonsEnabled());
    m_ok->setEnabled(m_settings.okEnabled());
    m_confirmation->setVisible(m_settings.isInConfirm());
    layout()->activate();  // the minimum size without the hidden message, before resizing
    // The confirmation step grows the window by 40 points, half of it above, half below.
    const int wanted = m_choiceHeight + (m_settings.isInConfirm() ? FeatureSettings::kConfirmHeightDelta : 0);
    // From a height of 200 to 240 the shift is 20 and the top moves from y = 300 to 280; on the
    // way back the shift is -20 and the top returns to 300. Unchanged heights are skipped, so a
    // plain render does not move the window.
    if (height() != wanted) {
        const QRect g = geometry();
        const int shift = (wanted - g.height()) / 2;
        setGeometry(g.x(), g.y() - shift, g.width(), wanted);
    }
}

void FeatureSettingsDialog::finishIfDone() {
    if (const auto result = m_settings.result()) done(*result);
}

// When cancelClicked() yields no result, the dialog stays open; QDialog then ignores a close
// request too, because the window is still visible after this call.
void FeatureSettingsDialog::reject() {
    m_settings.cancelClicked();
    finishIfDone();
}
