#pragma once
// What the copy manager tells its caller: the did-end message once a copy ends, and the progress
// and item reports while it runs. Every call arrives through the dispatcher the manager is
// scheduled on, on the thread that drains it.
#include <string>

namespace HXB {

class MSBackupManager;

// Receiver of progress and item reports. Both are optional: the defaults do nothing.
class MSBackupManagerDelegate {
public:
    virtual ~MSBackupManagerDelegate() = default;
    // percent: bytes copied so far over all bytes to copy, times 100 (0 to 100).
    virtual void backupManagerDidReachProgress(MSBackupManager& manager, double percent);
    // path: the item being copied, as a path below the source.
    virtual void backupManagerCopyingFile(MSBackupManager& manager, const std::string& path);
};

// Return codes of the did-end message.
enum : long {
    kMSBackupManagerCancelled = 0,
    kMSBackupManagerCompleted = 1,
    kMSBackupManagerFailed = 2,
};

// Receiver of the did-end message, sent exactly once per started copy.
class MSBackupManagerDidEndDelegate {
public:
    virtual ~MSBackupManagerDidEndDelegate() = default;
    // returnCode: kMSBackupManagerCancelled, ...Completed or ...Failed; contextInfo: as given at
    // the start, unchanged. The manager may be started again or destroyed from within this call.
    virtual void backupManagerDidEnd(MSBackupManager& manager, long returnCode, void* contextInfo) = 0;
};

}  // namespace HXB
