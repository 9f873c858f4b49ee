#pragma once
// The two library record editors: `EditMediaInfo` (a card's KivInformation record) and
// `EditStorageInfo` (a drive's StorageInformation record). Each registers a new device or edits
// a registered one: the name, three free-column values and a comment; series, model and the
// dates are filled in by the editor.
//
// The editors are the dialogs' logic: the widget renders state() and forwards the user's typing
// and buttons here. Two steps: the first OK freezes the fields and shows the confirmation text
// (nothing is saved); the second OK validates and saves. Validation failures show their error
// panel, save failures their alert; either way nothing is left half-saved (the manager's unit of
// work is rolled back) and the editor returns to its entry step with the user's text as typed.
// A successful save ends the dialog with kDialogStored, Cancel with kDialogNotStored.
//
// Limits count UTF-16 code units after blanks and tabs are trimmed from both ends: name and each
// free column 32, comment 256. A free column without a title is hidden, not checked, and stored
// as the empty text on every save.
//
// Main thread only (QtCore).
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class CoreDataManager;
class DeviceWatcher;
class KivInformation;
class ManagedObject;
class StorageDevice;
class StorageInformation;
class UiPort;
class WqMedia;

// What a dialog shows. Texts are as displayed (localised), field values as typed.
struct RecordEditorState {
    QString windowTitle;
    QString confirmationMessage;
    bool confirmationShown = false;  // the confirmation step: name, free columns and comment frozen
    // The labels and placeholders (localised).
    QString nameTitle, namePlaceholder, commentPlaceholder;
    // Fields.
    QString name, series, modelName, comment;
    QDateTime lastMediaInfo, registeredDate;
    std::array<QString, 3> freeColumns;
    // Free columns: in use when the library's settings give them a title.
    std::array<QString, 3> freeColumnTitles;
    std::array<bool, 3> freeColumnInUse{};
    // The window height: kWindowHeight less kFreeColumnRowHeight per hidden free column.
    int windowHeight = 0;
    // Set when the dialog ends: kDialogStored or kDialogNotStored.
    std::optional<int> result;
};

class RecordEditor {
public:
    static constexpr int kWindowHeight = 515;       // points, with the three free columns shown
    static constexpr int kFreeColumnRowHeight = 55;  // what one hidden free column takes away
    static constexpr int kNameLimit = 32;
    static constexpr int kFreeColumnLimit = 32;
    static constexpr int kCommentLimit = 256;

    virtual ~RecordEditor() = default;
    RecordEditor(const RecordEditor&) = delete;
    RecordEditor& operator=(const RecordEditor&) = delete;

    const RecordEditorState& state() const { return m_state; }
    // Called after every change of state().
    std::function<void()> onChanged;

    // The confirmation text and the window title, both localisation keys.
    void setMessage(const QString& messageKey, const QString& titleKey);

    // The user's typing; ignored in the confirmation step (the fields are frozen).
    void setName(const QString& text);
    void setFreeColumn(int index, const QString& text);  // index 0..2
    void setComment(const QString& text);

    // OK: the first press shows the confirmation, the second validates and saves.
    void ok();
    // Cancel: ends with kDialogNotStored from either step.
    void cancel();
    // The window closes: back to the entry step.
    void windowWillClose();

    // Validates and saves; true when saved. Shows the error panel or alert of a failure and
    // returns to the entry step whatever the outcome.
    bool editData();

    // Whether a device is known (a serial number or a serial list): OK does nothing without.
    virtual bool hasSerial() const = 0;

protected:
    struct Texts {
        QString name;
        std::array<QString, 3> freeColumns;
        QString comment;
    };

public:
    // The texts and names that tell the two editors apart.
    struct Keys {
        const char* className;
        const char* entryTitle;       // window title at load and for registration
        const char* changeTitle;      // window title for editing
        const char* nameTitle;
        const char* namePlaceholder;
        const char* commentPlaceholder;
        const char* tooLongName;      // the message of error "0002"
        const char* sameName;         // the message of error "0001"
        const char* settingsEntity;   // the free columns' titles
        const char* titleAttributes[3];
    };

protected:
    RecordEditor(UiPort& ui, CoreDataManager& store, const Keys& keys);

    // Whether another record has the name; nullopt when the store could not be read.
    virtual std::optional<bool> nameIsTaken(const QString& name) = 0;
    // Writes the texts: edits the device's record or registers the device. True when saved;
    // otherwise it has shown its alert (the unit of work is rolled back).
    virtual bool write(const Texts& texts) = 0;

    // Back to the state of a new preparation: fields empty, entry step, free-column layout.
    void initShowData();
    // The free-column titles and the window height from the library's settings row.
    void setFreeColumn();
    void changed();
    // The critical alert of a failed save (key "MESSAGE_ERROR_ENTRY" or "MESSAGE_ERROR_CHANGE").
    void saveFailed(const char* key);
    bool isChangeTitle() const;

    UiPort& m_ui;
    CoreDataManager& m_store;
    const Keys m_keys;
    RecordEditorState m_state;
    QDateTime m_registerDate;
};

// A card as its registration needs it.
struct KivRegistration {
    QString serialNumber;
    QString seriesName;
    QString modelName;
    // The card's remaining rewriting life (0 to 100) or -1 when it cannot be read.
    int rewritingLife = -1;

    // From a card of the watcher; lacksExpireBit: a plain PCIe card whose driver cannot read the
    // expire bit (no reading).
    static KivRegistration fromCard(const WqMedia& card, bool lacksExpireBit);
};

class EditMediaInfo final : public RecordEditor {
public:
    // store: the KivInformation manager. edited: tells the display program that card names
    // changed; called once after each successful save, never after a refusal or a failure.
    EditMediaInfo(UiPort& ui, CoreDataManager& store, std::function<void()> edited);

    // Prepares the registration of a card.
    void setNewRegisterData(const KivRegistration& card);
    // Prepares the edit of the record of the card with that serial; nothing changes when it has
    // none.
    void setEditRegisterDevice(const QString& serial);
    // Prepares the edit of a record.
    void setEditRegisterInfo(const KivInformation& record);

    // What the program's windows do with a serial: the edit of its record when it has one
    // ("MESSAGE_EDIT_CHANGE", "TITLE_CHANGE_KIV"), else the registration of the card with that
    // serial ("MESSAGE_EDIT_ENTRY", "TITLE_ENTRY_KIV"). card: the card, or null when it is not
    // connected. False when there is neither (nothing to show).
    bool prepare(const QString& serial, const KivRegistration* card);

    bool hasSerial() const override { return !m_serialNumber.isEmpty(); }
    const QString& serialNumber() const { return m_serialNumber; }

protected:
    std::optional<bool> nameIsTaken(const QString& name) override;
    bool write(const Texts& texts) override;

private:
    std::shared_ptr<KivInformation> recordOf(const QString& serial);

    std::function<void()> m_edited;
    QString m_serialNumber;
    int m_rewritingData = -1;
};

class EditStorageInfo final : public RecordEditor {
public:
    // store: the StorageInformation manager.
    EditStorageInfo(UiPort& ui, CoreDataManager& store);

    // Prepares the registration of a drive (held weakly: a drive that has gone is not
    // registered).
    void setNewRegisterData(const std::shared_ptr<StorageDevice>& device);
    // Prepares the edit of the drive's record (any member serial); nothing changes when it has
    // none.
    void setEditRegisterDevice(const StorageDevice& device);
    // Prepares the edit of a record.
    void setEditRegisterInfo(const StorageInformation& record);

    // What the program's windows do with a serial (a member serial, or a record's "|"-joined
    // list): the edit of the record that holds any of the drive's serials
    // ("MESSAGE_EDIT_CHANGE", "TITLE_CHANGE_STORAGE"), else the registration of the connected
    // drive that has a disk of that serial ("MESSAGE_EDIT_ENTRY", "TITLE_ENTRY_STORAGE").
    // False when there is neither.
    bool prepare(const QString& serial, const DeviceWatcher* watcher);

    bool hasSerial() const override { return !m_serialNumbers.isEmpty(); }
    const QStringList& serialNumbers() const { return m_serialNumbers; }
    // The drive a registration would register (null after an edit preparation).
    std::shared_ptr<StorageDevice> device() const { return m_device.lock(); }

protected:
    std::optional<bool> nameIsTaken(const QString& name) override;
    bool write(const Texts& texts) override;

private:
    std::weak_ptr<StorageDevice> m_device;
    QStringList m_serialNumbers;
};
