#pragma once
// The backup tab of the HXB pane: backs the folder typed in its source field up to the three
// locations kept in the settings, into a folder named after today's date and a four-digit
// running number ("20261213_0007"), with the verification switch of the settings. Each click
// runs one backup through a fresh BackupController.
//
// Settings (read with these initial values when absent): "HXB.BackupView.Location1.Radio" ...
// "Location3.Radio" (bool, false: the location is used), "HXB.BackupView.Location1.DestPath" ...
// (text, empty: the location's folder), "HXB.BackupView.VerifyContents" (bool, false).
//
// Main thread only.
#include "app/core/BackupController.h"

#include <QDate>
#include <QString>

#include <functional>

class QSettings;

class MSBackupController {
public:
    static QString radioKey(int location);     // "HXB.BackupView.Location<n>.Radio"
    static QString destPathKey(int location);  // "HXB.BackupView.Location<n>.DestPath"
    static const char* const kVerifyContentsKey;
    static constexpr int kSequenceDigits = 4;
    static constexpr int kSequenceLimit = 10000;

    MSBackupController(UiPort& ui, ModalScopeDispatcher& dispatcher, QSettings& settings,
                       BackupProgressFactory progress);

    // The source field's text (sourcePathLabel).
    void setSourcePath(const QString& path) { m_sourcePath = path; }
    const QString& sourcePath() const { return m_sourcePath; }

    // The settings as the tab shows them (the initial values when absent).
    bool locationUsed(int location) const;
    QString locationPath(int location) const;
    bool verifyContents() const;
    void setLocationUsed(int location, bool used);
    void setLocationPath(int location, const QString& path);
    void setVerifyContents(bool verify);

    // Chooses the folder of location tag (1 to 3) and stores the folder chosen; any other tag,
    // or a cancelled chooser, stores nothing.
    void referButtonClicked(int tag);
    // Numbers today's folder and runs the backup; answers whether it succeeded (false also
    // when a location cannot take a new folder: error "1007" for it, nothing run).
    bool backupButtonClicked();

    // "yyyyMMdd_" of today (Gregorian, whatever the user's calendar).
    QString dateDirectoryPrefix() const;
    // The prefix and the number in four digits.
    QString dateDirectoryWithSequence(int sequence) const;
    // The next free number of today in the folder: 0 for an empty folder, one above the highest
    // of today's names, -1 when the folder cannot be listed or the day is full.
    int latestDateDirectorySequenceForPath(const QString& path) const;
    // The folder name of the last backup started.
    const QString& destName() const { return m_destName; }

    // Today (tests set their own).
    std::function<QDate()> today = [] { return QDate::currentDate(); };
    // Which engine the backup runs on (default: the system's choice).
    std::function<bool()> useNewEngine;
    // The volumes the checks ask (default: the system's).
    std::function<std::unique_ptr<BackupVolumes>()> volumes;

private:
    UiPort& m_ui;
    ModalScopeDispatcher& m_dispatcher;
    QSettings& m_settings;
    BackupProgressFactory m_progress;
    QString m_sourcePath;
    QString m_destName;
};
