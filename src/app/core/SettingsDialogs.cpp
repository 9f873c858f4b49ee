/*
 * Holds the logic of two settings dialogs, whose widgets redraw through onChanged. The rate dialog
 * needs setData() first to load the stored rate; it then keeps the last valid rate in memory and
 * writes it to the store's row on OK. The feature dialog works on copies read from the user
 * settings at construction and moves from choice to confirmation to end. Once m_result is set,
 * further clicks on it change nothing.
 */
#include "app/core/SettingsDialogs.h"

#include "app/core/MainFormController.h"
#include "app/core/UiPort.h"

#include "model/base/ModelLog.h"
#include "model/base/Strings.h"

#include "store/CoreDataManager.h"
#include "store/RewritingLifeWarning.h"

#include <QSettings>

// ---- ReWritingLifeSetting --------------------------------------------------------------------

void ReWritingLifeSetting::setWarningRate(std::optional<std::int64_t> value) {
    if (value && *value >= 0 && *value <= 100) m_warningRate = *value;
}

// An empty store gets its row here because OK updates an existing row and creates none. A select
// without a result is not taken for an empty store: no row is added and the held rate stays.
void ReWritingLifeSetting::setData() {
    auto rows = m_store.select(RewritingLifeWarning::kEntity);
    if (rows && rows->empty()) {
        m_store.newRecord(RewritingLifeWarning::kEntity);
        // save() tests true when it failed, so this branch is the failure path; the select that
        // follows decides whether there is a rate to load.
        if (m_store.save()) ModelLog::write(QStringLiteral("ReWritingLifeSetting: the rate's row was not saved"));
        rows = m_store.select(RewritingLifeWarning::kEntity);
    }
    if (rows && !rows->empty()) setWarningRate(rows->front()->integer("WarningNumber"));
    changed();
}

void ReWritingLifeSetting::takeValueFrom(std::int64_t value) {
    setWarningRate(value);
    changed();
}

// Printing the number back refuses forms that toInt() accepts: "050" gives 50, which prints as
// "50" and differs. The unsigned cast checks both bounds at once, since -1 becomes 4294967295, far
// above 100.
bool ReWritingLifeSetting::isRateText(const QString& text) {
    bool ok = false;
    const int value = text.toInt(&ok);
    // The text must be what "%d" makes of its value: no blanks, no leading zeros, no sign.
    return ok && QString::number(value) == text && static_cast<unsigned>(value) <= 100U;
}

std::optional<int> ReWritingLifeSetting::okButtonClicked(const QString& text) {
    if (!isRateText(text)) {
        // Refused, and said so with the limits: a silent refusal reads as a stuck button.
        UiAlert refused;
        refused.style = AlertStyle::Warning;
        refused.messageText = Strings::localized(QStringLiteral("MESSAGE_ERROR_REWRITING_RATE")).replace(QStringLiteral("%@"), text);
        refused.informativeText = Strings::localized(QStringLiteral("MESSAGE_ERROR_REWRITING_RATE_LIMITS"));
        refused.buttons = {Strings::localized(QStringLiteral("TITLE_OK"))};
        m_ui.alert(refused);
        return std::nullopt;
    }
    // The text has passed isRateText(), so setWarningRate() takes it and m_warningRate is the
    // number stored below.
    setWarningRate(text.toInt());
    const auto rows = m_store.select(RewritingLifeWarning::kEntity);
    if (!rows || rows->empty()) {
        ModelLog::write(QStringLiteral("ReWritingLifeSetting: no rate row to store %1 in").arg(m_warningRate));
        return notStored();
    }
    rows->front()->setInteger("WarningNumber", m_warningRate);
    if (m_store.save()) return notStored();  // rolled back and logged by the store
    return kDialogStored;
}

int ReWritingLifeSetting::notStored() {
    UiAlert alert;
    alert.style = AlertStyle::Critical;
    alert.messageText = Strings::localized(QStringLiteral("MESSAGE_ERROR_CHANGE"));
    alert.buttons = {Strings::localized(QStringLiteral("TITLE_OK"))};
    m_ui.alert(alert);
    return kDialogNotStored;
}

int ReWritingLifeSetting::cancelButtonClicked() {
    changed();
    return kDialogNotStored;
}

// ---- FeatureSettings -------------------------------------------------------------------------

FeatureSettings::FeatureSettings(QSettings& settings)
    : m_settings(settings),
      m_kiv(settings.value(QLatin1String(kFeatureSettingKiv), true).toBool()),
      m_gld(settings.value(QLatin1String(kFeatureSettingGLD), true).toBool()) {}

// Locked during confirmation so that the values written are those the user was asked to confirm.
void FeatureSettings::kivRadioClicked(bool on) {
    if (m_isInConfirm || m_result) return;
    m_kiv = on;
    changed();
}

void FeatureSettings::gldRadioClicked(bool on) {
    if (m_isInConfirm || m_result) return;
    m_gld = on;
    changed();
}

void FeatureSettings::okClicked() {
    if (m_result || !okEnabled()) return;
    if (!m_isInConfirm) {
        m_isInConfirm = true;
        changed();
        return;
    }
    m_settings.setValue(QLatin1String(kFeatureSettingKiv), m_kiv);
    m_settings.setValue(QLatin1String(kFeatureSettingGLD), m_gld);
    // QSettings may delay its writes; sync() pushes both flags out before the dialog reports its
    // end.
    m_settings.sync();
    m_result = kDialogStored;
    changed();
}

void FeatureSettings::cancelClicked() {
    if (m_result) return;
    if (m_isInConfirm)
        m_isInConfirm = false;
    else
        m_result = kDialogNotStored;
    changed();
}
