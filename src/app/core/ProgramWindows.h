#pragma once
// The program's windows of later work: each AppWindows method calls the slot of the same name,
// which the program sets to the window that implements it. A slot not set yet logs the command
// and answers "nothing done" (false, or kDialogNotStored).
#include "app/core/AppContext.h"

#include <functional>

class ProgramWindows final : public AppWindows {
public:
    std::function<bool(const CardFormatRequest&)> cardFormat;
    std::function<bool(const BackupRequest&)> backup;
    std::function<void(ReaderKind)> firmwareUpdate;
    std::function<void(ReaderKind, const QStringList&)> firmwareUpdateWithAdaptorList;
    std::function<void()> multiFormat;
    std::function<int()> rewritingLifeSetting;
    std::function<int()> featureSetting;
    std::function<bool(const StorageFormatRequest&)> storageFormat;
    std::function<int(const QString&)> cardRecordEditor;
    std::function<int(const QString&)> storageRecordEditor;
    std::function<void()> cardLibraryEdited;

    bool runCardFormat(const CardFormatRequest& request) override;
    bool runBackup(const BackupRequest& request) override;
    void runFirmwareUpdate(ReaderKind kind) override;
    // The slot of its own when set; otherwise runFirmwareUpdate(kind).
    void runFirmwareUpdateWithAdaptorList(ReaderKind kind, const QStringList& readerSerials) override;
    void runMultiFormat() override;
    int runRewritingLifeSetting() override;
    int runFeatureSetting() override;
    bool runStorageFormat(const StorageFormatRequest& request) override;
    int runCardRecordEditor(const QString& serial) override;
    int runStorageRecordEditor(const QString& serial) override;
    void postCardLibraryEdited() override;
};
