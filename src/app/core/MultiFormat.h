#pragma once
// The multi-card format dialog's logic: a row for every card the watcher lists (registered or
// not) with its library data, the user's ticks, the file system and quick choice, and the OK
// chain (a selection, the DERAVO rule, the pre-format check, the confirmation) that ends with
// the job the progress panel runs. The widgets render the rows and forward the user's actions.
//
// Each run begins with setDeviceList, which replaces every row (ticks are lost); the file system
// and the quick choice keep their state from run to run. Main thread only (QtCore).
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class UiPort;
class WqMedia;

struct MultiFormatRow {
    bool check = false;
    QString mediaName, series, modelName, capacity, lastMediaInfo, registeredDate, rewritingLife, comment;
    QString readerText;  // the reader or slot holding the card, as the confirmation names it
    std::shared_ptr<WqMedia> card;
};

class MultiFormat {
public:
    // What a confirmed OK hands to the progress panel: cards in the rows' order.
    struct Job {
        int type = 0;  // 0 FAT32, 1 exFAT, 2 Kiv UDF
        int mode = 0;  // 0 full, 1 quick
        std::vector<std::shared_ptr<WqMedia>> cards;
    };

    // beforeFormatCheck: the file-system precondition (it shows its own alert when it refuses).
    MultiFormat(UiPort& ui, std::function<bool(const QString&)> beforeFormatCheck);

    // The reader or slot of a card, as the confirmation names it (set: before setDeviceList).
    void setReaderText(std::function<QString(const WqMedia&)> readerText) { m_readerText = std::move(readerText); }
    // Replaces the rows by one per card (null entries skipped), in order.
    void setDeviceList(const std::vector<std::shared_ptr<WqMedia>>& cards);
    const QList<MultiFormatRow>& rows() const { return m_rows; }
    void setChecked(int row, bool on);

    // The pop-up's titles and the choice (one of them).
    static QStringList fileSystems();
    void setFileSystem(const QString& title) { m_fileSystem = title; }
    const QString& fileSystem() const { return m_fileSystem; }
    void setQuick(bool on) { m_quick = on; }
    bool quick() const { return m_quick; }

    // OK: the job to run (the dialog ends), or none (an alert said why; the dialog stays open
    // with its ticks and choices).
    std::optional<Job> okButtonClicked();

    // (file-system title, quick) -> (type, mode): "UDF" 2, "exFAT" 1, any other 0; quick 1.
    static std::pair<int, int> typeAndMode(const QString& fileSystem, bool quick);
    // The rewriting-life text of a card with a record of series holding newRewritingLife (null:
    // none), or without a record (registered false).
    static QString rewritingLifeText(bool registered, const QString& series, const QString& newRewritingLife);

private:
    UiPort& m_ui;
    std::function<bool(const QString&)> m_beforeFormatCheck;
    std::function<QString(const WqMedia&)> m_readerText;
    QList<MultiFormatRow> m_rows;
    QString m_fileSystem = QStringLiteral("FAT32");
    bool m_quick = false;
};
