#pragma once
// The work units of the backup controller's own path: a copy of the source into one location
// (over the single-destination copy manager), a hash of the listed files below one folder, and
// a verification of a location's hashes against the source's. Each runs once, on a worker
// thread of its own; the controller chains them on the main thread as they finish.
//
// Status: 0 cancelled, 1 running or succeeded, 2 failed. cancel() may come from any thread;
// the work polls the status and ends soon after. An operation cancelled before it starts does
// no work and keeps status 0.
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace HXB {
class MSFileOps;
}

class BaseOperation {
public:
    enum : int { kCancelled = 0, kRunning = 1, kFailed = 2 };
    using Hashes = std::map<QString, QString>;

    explicit BaseOperation(int location) : m_location(location) {}
    virtual ~BaseOperation() = default;
    BaseOperation(const BaseOperation&) = delete;
    BaseOperation& operator=(const BaseOperation&) = delete;

    // Runs the work on the calling (worker) thread; an exception fails the operation.
    void start();
    virtual void cancel();

    int status() const { return m_status.load(); }
    int location() const { return m_location; }
    bool isFinished() const { return m_isFinished.load(); }
    bool isExecuting() const { return m_isExecuting.load(); }

    // Progress in percent of this operation, as increments; called on the worker thread.
    std::function<void(double increment)> incrementBy;

protected:
    virtual void run() = 0;
    void setStatus(int status) { m_status.store(status); }

    std::atomic<int> m_status{kRunning};

private:
    const int m_location;
    std::atomic<bool> m_cancelledBeforeStart{false};
    std::atomic<bool> m_isExecuting{false};
    std::atomic<bool> m_isFinished{false};
};

// Copies source into destination as destination/destName; ends with the copy manager's code.
class CopyOperation final : public BaseOperation {
public:
    CopyOperation(QString source, QString destination, QString destName, int location,
                  HXB::MSFileOps* fileOps = nullptr);
    void cancel() override;
    const QString& source() const { return m_source; }
    const QString& destination() const { return m_destination; }

private:
    void run() override;
    struct Relay;

    const QString m_source;
    const QString m_destination;
    const QString m_destName;
    HXB::MSFileOps* m_fileOps;
    std::mutex m_wakeLock;
    std::condition_variable m_wake;
    bool m_isCopiyngFile = false;  // under m_wakeLock
    double m_lastProgress = 0;
};

// Hashes every listed relative path below targetPath: a folder hashes "0", a regular file its
// MD5; a listed entry that is missing or a file that cannot be read fails the operation (2).
class HashOperation final : public BaseOperation {
public:
    // target: the folder the operation is for (the source, or a location); targetPath: the
    // folder below which the relative paths are read (the source, or location/destName).
    HashOperation(QString target, QString targetPath, QStringList filePaths, int location);
    const QString& target() const { return m_target; }
    // The hashes once finished with status 1; nullopt otherwise.
    const std::optional<Hashes>& hashDictionary() const { return m_hashDictionary; }

private:
    void run() override;

    const QString m_target;
    const QString m_targetPath;
    const QStringList m_filePaths;
    std::optional<Hashes> m_hashDictionary;
};

// Fails (2) at the first source entry whose hash the destination lacks or differs in.
class VerifyOperation final : public BaseOperation {
public:
    VerifyOperation(Hashes source, Hashes destination, int location)
        : BaseOperation(location), m_sourceHashDictionary(std::move(source)),
          m_destinationHashDictionary(std::move(destination)) {}

private:
    void run() override;

    const Hashes m_sourceHashDictionary;
    const Hashes m_destinationHashDictionary;
};
