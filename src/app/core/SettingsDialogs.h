#pragma once
// The two small settings dialogs of the main program, as logic the widgets render:
//   `ReWritingLifeSetting`  the rewriting-life warning rate (0 to 100) in the store's single
//                           RewritingLifeWarning row;
//   `FeatureSettings`       which feature sets the program runs (the card features and the
//                           storage-drive features, two user settings), chosen in two steps.
//
// Main thread only (QtCore).
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

class CoreDataManager;
class QSettings;
class UiPort;

class ReWritingLifeSetting {
public:
    // store: the RewritingLifeWarning manager; ui: where a failed save is told.
    ReWritingLifeSetting(CoreDataManager& store, UiPort& ui) : m_store(store), m_ui(ui) {}

    // Takes value when it lies within 0 to 100; anything else (or none) keeps the old rate.
    void setWarningRate(std::optional<std::int64_t> value);
    std::int64_t warningRate() const { return m_warningRate; }

    // Loads the stored rate, giving the store its row first when it has none.
    void setData();
    // The slider or the field changed to value: out of range snaps back to the last valid rate.
    void takeValueFrom(std::int64_t value);

    // OK with the field's text. Accepted only when the text is exactly the decimal form of a
    // whole number from 0 to 100 ("50"; not " 50", "050", "+5", "5.5", "-1", "101"): the rate is
    // stored and the answer is kDialogStored. When the store has no row or the save fails, the
    // critical alert "MESSAGE_ERROR_CHANGE" is shown and the answer is kDialogNotStored (the user
    // must not read a closed dialog as a stored rate). A refused text answers nullopt after a
    // warning alert naming the text and the limits ("MESSAGE_ERROR_REWRITING_RATE"); the dialog
    // stays open with the text as typed.
    std::optional<int> okButtonClicked(const QString& text);
    // Cancel: shows the held rate again; answers kDialogNotStored (nothing stored).
    int cancelButtonClicked();

    // Called after the rate shown changed (the field and the slider show warningRate()).
    std::function<void()> onChanged;

    // Whether text is a rate the OK button takes.
    static bool isRateText(const QString& text);

private:
    void changed() {
        if (onChanged) onChanged();
    }
    int notStored();
    CoreDataManager& m_store;
    UiPort& m_ui;
    std::int64_t m_warningRate = 0;
};

class FeatureSettings {
public:
    // settings: where the two flags live ("MainWindow.FeatureSetting.Kiv" and ".GLD", both on
    // when absent). The dialog edits pending copies; only a confirmed OK writes them.
    explicit FeatureSettings(QSettings& settings);

    static constexpr int kConfirmHeightDelta = 40;  // the window grows by this in the confirmation step

    bool kiv() const { return m_kiv; }
    bool gld() const { return m_gld; }
    bool isInConfirm() const { return m_isInConfirm; }
    // OK is enabled exactly while at least one feature set is on.
    bool okEnabled() const { return m_kiv || m_gld; }
    // The feature buttons are locked in the confirmation step.
    bool buttonsEnabled() const { return !m_isInConfirm; }
    // Set when the dialog ends: kDialogStored (the choices written) or kDialogNotStored.
    std::optional<int> result() const { return m_result; }

    void kivRadioClicked(bool on);
    void gldRadioClicked(bool on);
    // In the choice step: the confirmation step. In the confirmation step: writes the pending
    // choices and ends with kDialogStored.
    void okClicked();
    // In the choice step: ends with kDialogNotStored (nothing written). In the confirmation
    // step: back to the choice step, the pending choices kept.
    void cancelClicked();

    std::function<void()> onChanged;

private:
    void changed() {
        if (onChanged) onChanged();
    }
    QSettings& m_settings;
    bool m_kiv = true;
    bool m_gld = true;
    bool m_isInConfirm = false;
    std::optional<int> m_result;
};
