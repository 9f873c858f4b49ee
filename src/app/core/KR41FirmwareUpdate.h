#pragma once
// The reader firmware-update dialog's logic for the four reader models (FirmwareMode): the rows
// of the connected readers of exactly the mode's class (a subclass is another model), each
// tickable only when its firmware is older than the shipped image; a Thunderbolt unit's two
// halves as one row; and the Update chain (the ticked readers, a unit's card check and its other
// half, the confirmation) that ends with the job the progress panel runs.
//
// setMode must come before SetAdaptorList: the list is built by the stored mode. Each opening
// sets both, so rows and ticks never survive from an earlier one. Main thread only (QtCore).
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class UiPort;
class WqAdaptor;

// What the dialog asks of a reader object (the program's answers from the reader classes; tests
// give their own).
class FirmwareReaderFacts {
public:
    virtual ~FirmwareReaderFacts() = default;
    // The mode whose reader class reader is exactly; -1 for none of the four.
    virtual int exactMode(const WqAdaptor& reader) const;
    // Whether reader (of mode) runs firmware older than the shipped image.
    virtual bool needsUpdate(const WqAdaptor& reader, int mode) const;
    // The reader's own service and, for a KW500 half, its other half's (0: none).
    virtual std::uint64_t serviceId(const WqAdaptor& reader) const;
    virtual std::uint64_t pairServiceId(const WqAdaptor& half) const;
    // A KW500 half: the text of both halves' serials, whether both hold a card, and a new reader
    // object for the other half (null when it cannot be made).
    virtual QString pairText(const WqAdaptor& half) const;
    virtual bool mediaCheck(const WqAdaptor& half) const;
    virtual std::shared_ptr<WqAdaptor> makePair(const WqAdaptor& half) const;
};

struct FirmwareRow {
    bool check = false;
    std::shared_ptr<WqAdaptor> object;
    QString adaptorName;
    bool needUpdate = false;  // also: the check box is enabled
};

class KR41FirmwareUpdate {
public:
    struct Job {
        std::vector<std::shared_ptr<WqAdaptor>> readers;  // a unit's ticked half first, then its other
        int mode = 0;
        QString title;  // the panel's title (localised); empty outside 0..3
    };

    // facts: null for the program's.
    explicit KR41FirmwareUpdate(UiPort& ui, std::shared_ptr<const FirmwareReaderFacts> facts = nullptr);

    // Stores the mode; for 0..3 the window title and explanation follow it.
    void setMode(int mode);
    int mode() const { return m_mode; }
    // Replaces the stored list; for modes 0..3 rebuilds the rows from it.
    void SetAdaptorList(std::vector<std::shared_ptr<WqAdaptor>> readers);

    const QString& windowTitle() const { return m_title; }
    const QString& explanation() const { return m_explanation; }
    const QList<FirmwareRow>& rows() const { return m_rows; }
    // A tick; refused (false) for a row whose box is disabled.
    bool setChecked(int row, bool on);

    // Update: the job to run (the dialog ends), or none (an alert said why; the dialog stays
    // open with its rows and ticks).
    std::optional<Job> okButtonClicked();

    // The window title key of mode; null for a mode outside 0..3.
    static const char* titleKey(int mode);

private:
    void updateAdaptorList();
    void updateAdaptorListKW500();

    UiPort& m_ui;
    std::shared_ptr<const FirmwareReaderFacts> m_facts;
    int m_mode = 0;
    QString m_title;
    QString m_explanation;
    std::vector<std::shared_ptr<WqAdaptor>> m_adaptorList;
    QList<FirmwareRow> m_rows;
};
