/*
 * Runs one backup step on the calling worker thread: copying a tree, hashing listed paths or
 * comparing two hash maps. start() wraps each run() with the executing and finished flags, while
 * m_status is the atomic that cancel() and the work share. The copy's reports are queued on a
 * local dispatcher, and run() drains that queue until the did-end report clears m_isCopiyngFile.
 * HashOperation hands out its hashes only from a run that neither failed nor was cancelled, and
 * VerifyOperation compares two such maps.
 */
#include "app/core/BackupOperations.h"

#include "app/core/BackupController.h"

#include "drive/MSBackupManager.h"
#include "drive/MSFileOps.h"
#include "model/base/ModelLog.h"
#include "platform/Dispatcher.h"

#include <QFile>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <memory>

namespace {

// How long a copy's thread sleeps between looks at its copier's reports and at a cancel.
constexpr auto kCopySlice = std::chrono::milliseconds(50);

// "/a" and "/a/" both give "/a/b" for "b"; an empty relative path gives the folder itself, with no
// slash added.
QString joined(const QString& folder, const QString& relative) {
    if (relative.isEmpty()) return folder;
    return folder.endsWith(QLatin1Char('/')) ? folder + relative : folder + QLatin1Char('/') + relative;
}

} // namespace

// ---- BaseOperation ----

void BaseOperation::start() {
    // Finished is set here too, so an operation cancelled early still reads as done though run()
    // was not entered.
    if (m_cancelledBeforeStart.load()) {
        m_isFinished.store(true);
        return;
    }
    m_isExecuting.store(true);
    try {
        run();
    } catch (const std::exception& e) {
        ModelLog::exception("BaseOperation", QStringLiteral("std::exception"), QString::fromLocal8Bit(e.what()));
        m_status.store(kFailed);
    }
    // Reached after a std::exception as well, since the catch above falls through; finished turns
    // true last, once run() is over.
    m_isExecuting.store(false);
    m_isFinished.store(true);
}

void BaseOperation::cancel() {
    // An operation neither running nor finished gets the flag that makes start() skip run(); a
    // running one learns of the cancel from m_status.
    if (!m_isExecuting.load() && !m_isFinished.load()) m_cancelledBeforeStart.store(true);
    m_status.store(kCancelled);
}

// ---- CopyOperation ----

// The copier's reports, on the copy's own thread (it drains the copier's dispatcher).
struct CopyOperation::Relay final : HXB::MSBackupManagerDelegate, HXB::MSBackupManagerDidEndDelegate {
    explicit Relay(CopyOperation& op) : operation(op) {}
    void backupManagerDidReachProgress(HXB::MSBackupManager&, double percent) override {
        // The manager reports totals, incrementBy wants steps: reports of 10 and then 25 pass on
        // 10 and 15, and a repeated 25 passes on nothing.
        const double delta = percent - operation.m_lastProgress;
        operation.m_lastProgress = percent;
        if (delta != 0 && operation.incrementBy) operation.incrementBy(delta);
    }
    void backupManagerCopyingFile(HXB::MSBackupManager&, const std::string&) override {}
    void backupManagerDidEnd(HXB::MSBackupManager&, long code, void*) override {
        if (code == HXB::kMSBackupManagerCompleted) {
            if (operation.m_status.load() != kCancelled) operation.m_status.store(kRunning);
            // The new folder's date is the backup's (a failure here fails nothing).
            const QByteArray folder = QFile::encodeName(joined(operation.m_destination, operation.m_destName));
            (void)::utimensat(AT_FDCWD, folder.constData(), nullptr, 0);
        } else if (code == HXB::kMSBackupManagerCancelled) {
            operation.m_status.store(kCancelled);
        } else {
            operation.m_status.store(kFailed);
        }
        std::lock_guard lock(operation.m_wakeLock);
        operation.m_isCopiyngFile = false;
    }
    CopyOperation& operation;
};

CopyOperation::CopyOperation(QString source, QString destination, QString destName, int location,
                             HXB::MSFileOps* fileOps)
    : BaseOperation(location), m_source(std::move(source)), m_destination(std::move(destination)),
      m_destName(std::move(destName)), m_fileOps(fileOps) {}

void CopyOperation::cancel() {
    BaseOperation::cancel();
    std::lock_guard lock(m_wakeLock);
    // Wakes run() out of its wait_for, so a cancel need not wait out the slice.
    m_wake.notify_all();
}

void CopyOperation::run() {
    platform::QueueDispatcher loop;
    const auto relay = std::make_shared<Relay>(*this);
    HXB::MSBackupManager manager(QFile::encodeName(m_source).toStdString(),
                                 QFile::encodeName(m_destination).toStdString(),
                                 QFile::encodeName(m_destName).toStdString(),
                                 m_fileOps ? *m_fileOps : HXB::DefaultFileOps());
    manager.setRunLoop(loop);
    manager.setDelegate(relay);
    m_lastProgress = 0;
    {
        std::lock_guard lock(m_wakeLock);
        m_isCopiyngFile = true;
    }
    if (m_status.load() == kCancelled) return;
    if (!manager.backupAsyncWithDelegate(relay.get(), nullptr)) {
        ModelLog::write(QStringLiteral("error: the copy to %1 could not start").arg(m_destination));
        m_status.store(kFailed);
        return;
    }
    bool cancelSent = false;
    for (;;) {
        // Drained without m_wakeLock held: the did-end report takes that lock on this same thread,
        // and a std::mutex cannot be locked twice by one thread.
        loop.drain();
        std::unique_lock lock(m_wakeLock);
        if (!m_isCopiyngFile) break;
        // cancelSent keeps the manager from being cancelled again on each later turn; the loop
        // goes on until did-end arrives.
        if (m_status.load() == kCancelled && !cancelSent) {
            lock.unlock();
            cancelSent = true;
            manager.cancel();  // ends with its did-end message (0), drained above
            continue;
        }
        m_wake.wait_for(lock, kCopySlice);
    }
    loop.drain();
}

// ---- HashOperation ----

HashOperation::HashOperation(QString target, QString targetPath, QStringList filePaths, int location)
    : BaseOperation(location), m_target(std::move(target)), m_targetPath(std::move(targetPath)),
      m_filePaths(std::move(filePaths)) {}

void HashOperation::run() {
    Hashes hashes;
    const qsizetype n = m_filePaths.size();
    double sent = 0;
    for (qsizetype i = 0; i < n; ++i) {
        if (m_status.load() == kCancelled) return;
        const QString full = joined(m_targetPath, m_filePaths[i]);
        const QByteArray native = QFile::encodeName(full);
        struct stat st {};
        if (::lstat(native.constData(), &st) != 0) {
            ModelLog::write(QStringLiteral("error: file not found. path=%1\n").arg(full));
            m_status.store(kFailed);
            return;
        }
        if (S_ISDIR(st.st_mode)) {
            hashes[m_filePaths[i]] = QStringLiteral("0");
        } else {
            // A file that cannot be read never verifies: it fails this hash.
            const auto md5 = BackupController::fileMD5(full, &m_status);
            if (!md5) {
                // No hash came back: a cancel keeps its status 0, and anything else becomes a
                // failure.
                if (m_status.load() == kCancelled) return;
                ModelLog::write(QStringLiteral("error: file not readable. path=%1\n").arg(full));
                m_status.store(kFailed);
                return;
            }
            hashes[m_filePaths[i]] = *md5;
        }
        // With three paths the totals are 33.3, 66.7 and 100, so each step passes on about 33.3;
        // the loop condition keeps n above zero here.
        const double now = static_cast<double>(i + 1) * 100.0 / static_cast<double>(n);
        if (incrementBy) incrementBy(now - sent);
        sent = now;
    }
    if (n == 0 && incrementBy) incrementBy(100.0);
    // A cancel seen here leaves m_hashDictionary as nullopt although each path was hashed.
    if (m_status.load() == kRunning) m_hashDictionary = std::move(hashes);
}

// ---- VerifyOperation ----

void VerifyOperation::run() {
    // The check runs one way: a path found in the destination map alone is not looked at, and an
    // empty source map leaves the status unchanged.
    for (const auto& [path, hash] : m_sourceHashDictionary) {
        if (m_status.load() == kCancelled) return;
        const auto it = m_destinationHashDictionary.find(path);
        if (it == m_destinationHashDictionary.end() || it->second != hash) {
            ModelLog::write(QStringLiteral("error: copy file discrepancy. path=%1\n").arg(path));
            m_status.store(kFailed);
            return;
        }
    }
}
