#pragma once
// Shared by the card tab's tests: card and reader objects whose texts the test sets, a card
// source over a list the test holds, a recorder of the windows the tab opens, and the process's
// library store in a temporary folder, emptied for each test.
#include "app/core/AppContext.h"
#include "app/core/CardTabController.h"

#include "model/cards/WqMedia.h"
#include "model/readers/WqAdaptor.h"

#include "store/CoreDataManager.h"
#include "store/KivInformation.h"
#include "store/Maintenance.h"
#include "store/RewritingLifes.h"
#include "store/StoreContainer.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace cardtabtest {

// A card whose identity, volume and geometry the test sets.
class FakeCard final : public WqMedia {
public:
    FakeCard(const QString& serial, const QString& series, const QString& fileSystem = QStringLiteral("msdos"))
        : WqMedia(platform::DeviceEntry(), platform::DeviceEntry()) {
        m_serialNumber = serial;
        m_seriesName = series;
        m_modelName = QStringLiteral("KIV-") + series;
        m_fileSystem = fileSystem;
        m_mediaSysInfo.SectorSize = 2048;
        m_mediaSysInfo.PageGroupSize = 64;
        m_mediaSysInfo.EraseBlockSize = 4096;
        m_mediaSysInfo.TotalCapacity = 7629;
        m_mediaSysInfo.freeSize = 63000000000ULL;
    }
    void Refresh() override { ++refreshes; }
    void setFileSystem(const QString& fs) { m_fileSystem = fs; }
    void setMount(const QString& path) { m_mountPath = path; }
    // Remaining life = 100 - counter.
    void setLifeCounter(int used) { m_lifeTimeStatus = used; }
    int refreshes = 0;
};

class FakeReader final : public WqAdaptor {
public:
    explicit FakeReader(const QString& serial) : WqAdaptor(platform::DeviceEntry(), platform::DeviceEntry()) {
        m_serialNumber = serial;
    }
};

// The watcher's lists as the test holds them.
class FakeCardSource final : public CardSource {
public:
    std::vector<std::shared_ptr<WqMedia>> list;
    std::vector<std::shared_ptr<WqAdaptor>> readerList;
    std::set<QString> noExpireBit;   // serials of PCIe controller cards without the expire bit
    std::set<QString> oldFirmware;   // serials of readers with old firmware

    std::vector<std::shared_ptr<WqMedia>> cards() const override { return list; }
    std::shared_ptr<WqMedia> cardAtSerial(const QString& serial) const override {
        for (const auto& c : list)
            if (c->serialNumber() == serial) return c;
        return nullptr;
    }
    bool removeCardAtSerial(const QString& serial) override {
        for (auto it = list.begin(); it != list.end(); ++it)
            if ((*it)->serialNumber() == serial) {
                list.erase(it);
                return true;
            }
        return false;
    }
    std::vector<std::shared_ptr<WqAdaptor>> readers() const override { return readerList; }
    bool lacksExpireBit(const WqMedia& card) const override { return noExpireBit.count(card.serialNumber()) > 0; }
    bool readerFirmwareTooOld(const WqAdaptor& reader, ReaderKind) const override {
        return oldFirmware.count(reader.serialNumber()) > 0;
    }
};

// Records what the tab asked of the windows and answers as scripted.
class RecordingWindows final : public AppWindows {
public:
    std::vector<CardFormatRequest> formats;
    std::vector<BackupRequest> backups;
    std::vector<QString> editors;
    std::vector<std::pair<ReaderKind, QStringList>> firmware;
    int multiFormats = 0;
    int rewritingSettings = 0;
    bool formatAnswer = true;
    bool backupAnswer = true;
    int editorAnswer = 1;
    int rewritingAnswer = 1;
    std::function<void(const QString&)> onEditor;  // e.g. the registration a real editor makes

    bool runCardFormat(const CardFormatRequest& r) override {
        formats.push_back(r);
        return formatAnswer;
    }
    bool runBackup(const BackupRequest& r) override {
        backups.push_back(r);
        return backupAnswer;
    }
    void runFirmwareUpdate(ReaderKind kind) override { firmware.emplace_back(kind, QStringList()); }
    void runFirmwareUpdateWithAdaptorList(ReaderKind kind, const QStringList& serials) override {
        firmware.emplace_back(kind, serials);
    }
    void runMultiFormat() override { ++multiFormats; }
    int runRewritingLifeSetting() override {
        ++rewritingSettings;
        return rewritingAnswer;
    }
    int runFeatureSetting() override { return 0; }
    bool runStorageFormat(const StorageFormatRequest&) override { return false; }
    int runCardRecordEditor(const QString& serial) override {
        editors.push_back(serial);
        if (onEditor) onEditor(serial);
        return editorAnswer;
    }
    int runStorageRecordEditor(const QString&) override { return 0; }
};

// The process's store, in a temporary folder for the whole test program (it can be chosen only
// once; another test of the program may have chosen it already, also temporary).
inline void useTemporaryStore() {
    static std::once_flag once;
    std::call_once(once, [] {
        static QTemporaryDir root;
        try {
            StoreContainer::configureShared(root.path().toStdString(), StoreSchema::library(), kLibraryStoreFile);
        } catch (const std::logic_error&) {
            // Chosen before by another test of this program.
        }
    });
}

inline CoreDataManager& cards() { return CoreDataManager::getInstance(KivInformation::kEntity); }

// Empties the card records and the maintenance row.
inline void clearLibrary() {
    for (const char* entity : {"KivInformation", "Maintenance"}) {
        auto& m = CoreDataManager::getInstance(entity);
        m.rollback();
        const auto records = m.select(entity);
        ASSERT_TRUE(records);
        for (const auto& r : *records) m.deleteRecord(r);
        ASSERT_FALSE(m.save());
    }
}

// Registers a card (saved).
inline std::shared_ptr<KivInformation> registerCard(const QString& serial, const QString& name,
                                                    const QString& series = QStringLiteral("Kiv-1")) {
    auto record = cards().newRecord<KivInformation>();
    record->setText("SerialNumber", serial.toStdString());
    record->setText("MediaName", name.toStdString());
    record->setText("Series", series.toStdString());
    record->setDate("RegisteredDate", StoreClock::now() - std::chrono::hours(48));
    EXPECT_FALSE(cards().save());
    return record;
}

inline std::shared_ptr<KivInformation> recordOf(const QString& serial) {
    auto records = cards().select<KivInformation>(StorePredicate::equal("SerialNumber", serial.toStdString()), 1);
    return records && !records->empty() ? records->front() : nullptr;
}

// Runs the event loop until done() holds (real time, bounded); false when bound passed first.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

// What a shell command printed, then "\nstatus=" and its wait status (empty when it did not start).
inline std::string runCommand(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
        out += "\nstatus=" + std::to_string(::pclose(p));
    }
    return out;
}

}  // namespace cardtabtest
