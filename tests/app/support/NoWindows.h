#pragma once
// The program's windows where a test or a bench opens none: every window reports that it did
// nothing (not stored, not formatted), a backup's progress panel shows nothing. Override the one
// a caller needs. Also the volumes of a backup with room everywhere. Free of gtest, so the
// benches use it too.
#include "app/core/AppContext.h"
#include "app/core/BackupController.h"

#include <cstdint>
#include <optional>

namespace apptest {

class NoWindows : public AppWindows {
public:
    bool runCardFormat(const CardFormatRequest&) override { return false; }
    bool runBackup(const BackupRequest&) override { return false; }
    void runFirmwareUpdate(ReaderKind) override {}
    void runMultiFormat() override {}
    int runRewritingLifeSetting() override { return 0; }
    int runFeatureSetting() override { return 0; }
    bool runStorageFormat(const StorageFormatRequest&) override { return false; }
    int runCardRecordEditor(const QString&) override { return 0; }
    int runStorageRecordEditor(const QString&) override { return 0; }
};

// A backup's progress panel that shows nothing.
class NoBackupProgress final : public BackupProgress {
public:
    void setMinValue(double) override {}
    void setMaxValue(double) override {}
    void setDoubleValue(double) override {}
    void incrementBy(double) override {}
    void setInformation(const QString&) override {}
    void startAnimation() override {}
    void makeKeyAndOrderFront() override {}
    void orderOut() override {}
};

// Volumes with room everywhere (1 byte in use of 1 TiB, no file system named), so that a
// backup's checks judge only what a test arranges.
class RoomyVolumes final : public BackupVolumes {
public:
    std::optional<std::uint64_t> usedBytes(const QString&, QString&) override { return 1; }
    std::optional<Volume> volumeOf(const QString&) override { return Volume{1, 1ULL << 40}; }
    QString fileSystemKind(const QString&) override { return QString(); }
};

}  // namespace apptest
