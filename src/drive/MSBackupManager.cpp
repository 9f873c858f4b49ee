#include "drive/MSBackupManager.h"

#include "drive/MSDiskArbitration.h"

#include <utility>

namespace HXB {

void MSBackupManagerDelegate::backupManagerDidReachProgress(MSBackupManager&, double) {}
void MSBackupManagerDelegate::backupManagerCopyingFile(MSBackupManager&, const std::string&) {}

MSBackupManager::MSBackupManager(std::string sourceDirectory, std::string destinationDirectory,
                                 std::optional<std::string> destinationName, MSFileOps& files)
    : m_files(files),
      m_runLoop(MSDiskArbitration::GetDefaultDispatcher()),
      m_sourceDirectory(std::move(sourceDirectory)),
      m_destinationDirectory(std::move(destinationDirectory)),
      m_destinationName(std::move(destinationName)) {}

MSBackupManager::~MSBackupManager() {
    // The copier's destruction cancels, unschedules and waits for its worker: no report of it
    // reaches this manager afterwards.
    m_operation.reset();
}

void MSBackupManager::setRunLoop(platform::Dispatcher& runLoop) { m_runLoop = &runLoop; }

void MSBackupManager::setRunMode(const std::string& runMode) { m_runMode = runMode; }

void MSBackupManager::setDelegate(std::shared_ptr<MSBackupManagerDelegate> delegate) {
    m_delegate = std::move(delegate);
}

bool MSBackupManager::backupAsyncWithDelegate(MSBackupManagerDidEndDelegate* didEndDelegate, void* contextInfo) {
    // A running copy is never dropped while its reports could still arrive.
    if (m_operation || !m_runLoop) return false;
    auto operation = std::make_unique<MSFileCopier>(m_files);
    if (!operation->Schedule(*m_runLoop)) return false;
    if (operation->Start(m_sourceDirectory, m_destinationDirectory, m_destinationName, &statusCallback, this) != 0) {
        operation->Unschedule();
        return false;
    }
    // Reports come through the dispatcher only, so none can arrive before these are kept.
    m_callbackDelegate = didEndDelegate;
    m_callbackContext = contextInfo;
    m_operation = std::move(operation);
    return true;
}

void MSBackupManager::cancel() {
    if (m_operation) finished(kMSBackupManagerCancelled);
}

void MSBackupManager::statusCallback(MSFileCopier&, const MSFileOperationStatus& status, void* info) {
    auto* manager = static_cast<MSBackupManager*>(info);
    if (status.error != 0) {
        manager->finished(kMSBackupManagerFailed);
        return;
    }
    if (status.stage == kMSFileOperationStageComplete) {
        manager->finished(kMSBackupManagerCompleted);
        return;
    }
    if (status.stage != kMSFileOperationStageRunning) return;
    // The delegate is held for the call: it may replace itself from within it.
    const std::shared_ptr<MSBackupManagerDelegate> delegate = manager->m_delegate;
    if (!delegate) return;
    if (status.currentItem) delegate->backupManagerCopyingFile(*manager, *status.currentItem);
    // With nothing to copy there is no percentage to report.
    if (status.totalBytes == 0 || !manager->m_operation) return;
    const double percent = static_cast<double>(status.bytesComplete) / static_cast<double>(status.totalBytes) * 100.0;
    delegate->backupManagerDidReachProgress(*manager, percent);
}

void MSBackupManager::finished(long returnCode) {
    if (!m_operation) return;
    if (returnCode == kMSBackupManagerCancelled) m_operation->Cancel();
    m_operation->Unschedule();
    m_operation.reset();
    MSBackupManagerDidEndDelegate* target = m_callbackDelegate;
    void* context = m_callbackContext;
    m_callbackDelegate = nullptr;
    m_callbackContext = nullptr;
    if (target) target->backupManagerDidEnd(*this, returnCode, context);
}

}  // namespace HXB
