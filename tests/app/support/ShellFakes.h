/*
 * Several of these fakes write to a QStringList the test owns, so handing one list to the card
 * tab, the storage tab and the watches yields a single log in which the order of calls across them
 * can be checked. The tab view keeps state instead of a log: inserts and removals edit a vector,
 * and the selection is an index into it. The flag settings supply a QSettings on a file that goes
 * away with the object.
 */
#pragma once
// Stand-ins for the shell's neighbours: the card and storage tabs and the watches, each
// recording the calls it gets as one line ("kivInsertNotification 0123"), the tab view as a
// list, and a settings sandbox for the feature flags.
#include "app/core/MainFormController.h"

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <cstddef>

#include <vector>

namespace apptest {

class RecordingCardTab final : public CardTabActions {
public:
    // Keeps a reference, not a copy, so the list must outlive this object.
    explicit RecordingCardTab(QStringList& calls) : m_calls(calls) {}
    void kivInsertNotification(const QString& serial) override { m_calls << "kivInsertNotification " + serial; }
    void readerConnected(ReaderKind kind) override {
        m_calls << QStringLiteral("readerConnected %1").arg(static_cast<int>(kind));
    }
    // Logs the same leading word as readerConnected; only the trailing serial tells the two apart.
    // The serial is substituted last, so a percent sign in it is not taken for a placeholder.
    void readerConnectedWithSerial(ReaderKind kind, const QString& reader) override {
        m_calls << QStringLiteral("readerConnected %1 %2").arg(static_cast<int>(kind)).arg(reader);
    }
    void kivRemovedNotification() override { m_calls << QStringLiteral("kivRemovedNotification"); }
    void kivVolumeNotification(const QString& serial) override { m_calls << "kivVolumeNotification " + serial; }
    void deviceSelectionChanged() override { m_calls << QStringLiteral("deviceSelectionChanged"); }
    // A fixed answer that leaves no line in the log, so queries do not disturb an expected
    // sequence.
    bool isDeviceSelected() const override { return false; }
    void rewritingLifeSetting() override { m_calls << QStringLiteral("rewritingLifeSetting"); }
    void multiFormatMenuClick() override { m_calls << QStringLiteral("multiFormatMenuClick"); }
    void firmwareUpdateMenuClick(ReaderKind kind) override {
        m_calls << QStringLiteral("firmwareUpdateMenuClick %1").arg(static_cast<int>(kind));
    }

private:
    QStringList& m_calls;
};

class RecordingStorageTab final : public StorageTabActions {
public:
    explicit RecordingStorageTab(QStringList& calls) : m_calls(calls) {}
    void addStorageDiskNotification(const QString& serial) override {
        m_calls << "addStorageDiskNotification " + serial;
    }
    void removeStorageDiskNotification() override { m_calls << QStringLiteral("removeStorageDiskNotification"); }
    void storageVolumeNotification(const QString& serial) override { m_calls << "storageVolumeNotification " + serial; }
    void resetDeviceSelection_Storage(bool reset, bool refresh, bool refreshWarning) override {
        // The flags are logged as digits: true, false, true gives "resetDeviceSelection_Storage 1
        // 0 1".
        m_calls << QStringLiteral("resetDeviceSelection_Storage %1 %2 %3").arg(reset).arg(refresh).arg(refreshWarning);
    }
    bool isDeviceSelected_Storage() const override { return false; }

private:
    QStringList& m_calls;
};

class RecordingWatches final : public FeatureWatches {
public:
    explicit RecordingWatches(QStringList& calls) : m_calls(calls) {}
    void startWatcher() override { m_calls << QStringLiteral("startWatcher"); }
    void stopWatcher() override { m_calls << QStringLiteral("stopWatcher"); }
    void startStorageWatcher() override { m_calls << QStringLiteral("startStorageWatcher"); }
    void stopStorageWatcher() override { m_calls << QStringLiteral("stopStorageWatcher"); }

private:
    QStringList& m_calls;
};

// The tab view as an ordered list of the items shown; the first is selected unless told.
class ListTabView final : public MainTabView {
public:
    std::vector<MainTab> shown{MainTab::Kiv, MainTab::KivLibrary, MainTab::Storage, MainTab::StorageLibrary,
                               MainTab::HXB};
    // A position, not a tab: inserting or removing ahead of it changes which tab it names.
    int selected = 0;

    bool holds(MainTab tab) const override {
        for (MainTab t : shown)
            if (t == tab) return true;
        return false;
    }
    void insertTab(MainTab tab, int index) override {
        // An index past the end appends: with five tabs shown, 9 becomes 5. A negative index turns
        // into a huge unsigned value and appends too.
        const auto at = std::min<std::size_t>(static_cast<std::size_t>(index), shown.size());
        shown.insert(shown.begin() + static_cast<std::ptrdiff_t>(at), tab);
    }
    void removeTab(MainTab tab) override {
        for (auto it = shown.begin(); it != shown.end(); ++it)
            if (*it == tab) {
                shown.erase(it);
                // The erase invalidates the iterator, so the loop must stop here; a tab inserted
                // twice loses its first entry only.
                break;
            }
    }
    QString selectedTabIdentifier() const override {
        // The sign is tested before the cast; an emptied list or a stale index gives an empty
        // string.
        if (selected < 0 || static_cast<std::size_t>(selected) >= shown.size()) return {};
        return mainTabIdentifier(shown[static_cast<std::size_t>(selected)]);
    }
    QStringList identifiers() const {
        QStringList out;
        for (MainTab t : shown) out << mainTabIdentifier(t);
        return out;
    }
};

// A settings file of the test's own (ini, in a temporary folder).
class FlagSettings {
public:
    FlagSettings() : settings(dir.filePath(QStringLiteral("flags.ini")), QSettings::IniFormat) {}
    void set(bool kiv, bool gld) {
        settings.setValue(QLatin1String(kFeatureSettingKiv), kiv);
        settings.setValue(QLatin1String(kFeatureSettingGLD), gld);
        // Writes the file now, so another QSettings opened on it can read both flags.
        settings.sync();
    }
    // Must stay declared before settings: the file path needs the folder, and settings is
    // destroyed first, while the folder still exists.
    QTemporaryDir dir;
    QSettings settings;
};

} // namespace apptest
