#pragma once
// Copies one folder (or file) into one destination folder asynchronously, reporting the item
// being copied and the percentage of bytes copied to a delegate, and ending with one did-end
// message: 0 cancelled, 1 completed, 2 failed.
//
// The copy runs on a worker thread of its own (MSFileCopier); every report and the did-end
// message arrive through the dispatcher the manager is set to (setRunLoop), on the thread that
// drains it. The run mode is kept for the caller but has no effect: a dispatcher has no modes,
// and its callbacks run whenever its thread drains it. The manager is used, cancelled and
// destroyed on that thread.
//
// Every started copy ends exactly once with one did-end message; a start that fails sends none.
// After the did-end message (and after destruction) nothing more arrives. A copy overwrites
// nothing: an existing target name fails it (2). What was copied before a failure or a cancel
// stays.
#include "drive/MSBackupManagerDelegate.h"
#include "drive/MSFileCopier.h"
#include "drive/MSObject.h"

#include "platform/Dispatcher.h"

#include <memory>
#include <optional>
#include <string>

namespace HXB {

class MSBackupManager : public MSObject {
public:
    // sourceDirectory: the item to copy; destinationDirectory: the folder that receives it;
    // destinationName: the copy's name (none: the source's name). The dispatcher is the program's
    // default one (MSDiskArbitration::SetDefaultDispatcher), possibly none until setRunLoop;
    // the mode is kMSBackupManagerDefaultRunMode. files: the file operations of the copies.
    MSBackupManager(std::string sourceDirectory, std::string destinationDirectory,
                    std::optional<std::string> destinationName, MSFileOps& files = DefaultFileOps());
    // Cancels and unschedules a running copy first; its did-end message is not sent.
    ~MSBackupManager() override;
    MSBackupManager(const MSBackupManager&) = delete;
    MSBackupManager& operator=(const MSBackupManager&) = delete;

    static constexpr const char* kMSBackupManagerDefaultRunMode = "default";

    // For the next start; a running copy keeps the dispatcher it was started on.
    void setRunLoop(platform::Dispatcher& runLoop);
    void setRunMode(const std::string& runMode);
    const std::string& runMode() const { return m_runMode; }
    void setDelegate(std::shared_ptr<MSBackupManagerDelegate> delegate);
    std::shared_ptr<MSBackupManagerDelegate> delegate() const { return m_delegate; }
    const std::string& sourceDirectory() const { return m_sourceDirectory; }
    const std::string& destinationDirectory() const { return m_destinationDirectory; }
    const std::optional<std::string>& destinationName() const { return m_destinationName; }

    // Starts the copy. didEndDelegate (not owned; null: no did-end message) receives the did-end
    // message with contextInfo. True when the copy has started. False, with nothing reported,
    // when a copy is already running, no dispatcher is set, or the copy cannot be started (the
    // source cannot be read, the destination folder is not a folder, the name is not a name).
    bool backupAsyncWithDelegate(MSBackupManagerDidEndDelegate* didEndDelegate, void* contextInfo);
    // Ends a running copy with return code 0; does nothing when none runs.
    void cancel();

private:
    static void statusCallback(MSFileCopier& operation, const MSFileOperationStatus& status, void* info);
    void finished(long returnCode);

    MSFileOps& m_files;
    platform::Dispatcher* m_runLoop;
    std::string m_runMode = kMSBackupManagerDefaultRunMode;
    const std::string m_sourceDirectory;
    const std::string m_destinationDirectory;
    const std::optional<std::string> m_destinationName;
    std::unique_ptr<MSFileCopier> m_operation;  // none while no copy runs
    MSBackupManagerDidEndDelegate* m_callbackDelegate = nullptr;
    void* m_callbackContext = nullptr;
    std::shared_ptr<MSBackupManagerDelegate> m_delegate;
};

}  // namespace HXB
