#include "app/core/ProgramWindows.h"

#include "app/core/UiPort.h"

#include "model/base/ModelLog.h"

namespace {

void missing(const char* window) { ModelLog::write(QStringLiteral("%1: not available").arg(QLatin1String(window))); }

} // namespace

bool ProgramWindows::runCardFormat(const CardFormatRequest& request) {
    if (cardFormat) return cardFormat(request);
    missing("runCardFormat");
    return false;
}
bool ProgramWindows::runBackup(const BackupRequest& request) {
    if (backup) return backup(request);
    missing("runBackup");
    return false;
}
void ProgramWindows::runFirmwareUpdate(ReaderKind kind) {
    if (firmwareUpdate) return firmwareUpdate(kind);
    missing("runFirmwareUpdate");
}
void ProgramWindows::runFirmwareUpdateWithAdaptorList(ReaderKind kind, const QStringList& readerSerials) {
    if (firmwareUpdateWithAdaptorList) return firmwareUpdateWithAdaptorList(kind, readerSerials);
    runFirmwareUpdate(kind);
}
void ProgramWindows::runMultiFormat() {
    if (multiFormat) return multiFormat();
    missing("runMultiFormat");
}
int ProgramWindows::runRewritingLifeSetting() {
    if (rewritingLifeSetting) return rewritingLifeSetting();
    missing("runRewritingLifeSetting");
    return kDialogNotStored;
}
int ProgramWindows::runFeatureSetting() {
    if (featureSetting) return featureSetting();
    missing("runFeatureSetting");
    return kDialogNotStored;
}
bool ProgramWindows::runStorageFormat(const StorageFormatRequest& request) {
    if (storageFormat) return storageFormat(request);
    missing("runStorageFormat");
    return false;
}
int ProgramWindows::runCardRecordEditor(const QString& serial) {
    if (cardRecordEditor) return cardRecordEditor(serial);
    missing("runCardRecordEditor");
    return kDialogNotStored;
}
int ProgramWindows::runStorageRecordEditor(const QString& serial) {
    if (storageRecordEditor) return storageRecordEditor(serial);
    missing("runStorageRecordEditor");
    return kDialogNotStored;
}
void ProgramWindows::postCardLibraryEdited() {
    if (cardLibraryEdited) cardLibraryEdited();
}
