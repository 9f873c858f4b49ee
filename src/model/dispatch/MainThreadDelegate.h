#pragma once
// Delivers a worker's delegate calls on the thread of a context object (the program's main
// thread) without making the worker wait: each call is queued in order and the worker goes
// on at once. The context object must outlive the operation that calls (the progress panel
// waits for its worker, Cancel included); calls still queued when it is destroyed are dropped,
// so the target may go with its context. The target must live as long as the context object.
#include "model/cards/DeviceAbstractDelegate.h"
#include "model/storage/StorageFormatDelegate.h"

#include "platform/Dispatcher.h"

#include <QObject>
#include <QPointer>

#include <functional>

// Queues fn on context's thread; nothing when context is gone.
void postToContext(QObject* context, std::function<void()> fn);

// A platform dispatcher whose callbacks run on the thread that made it, in its Qt event loop
// (the program's main loop): the device tree's notifications reach the model there. post() may
// be called from any thread; what is still queued when the dispatcher is destroyed is dropped.
// Destroy it on the thread that made it, after whatever posts to it has stopped.
class MainLoopDispatcher final : public platform::Dispatcher {
public:
    MainLoopDispatcher();
    ~MainLoopDispatcher() override;
    MainLoopDispatcher(const MainLoopDispatcher&) = delete;
    MainLoopDispatcher& operator=(const MainLoopDispatcher&) = delete;
    void post(std::function<void()> fn) override;

private:
    QObject* m_context;  // owned; lives on the making thread
};

class MainThreadDeviceDelegate final : public DeviceAbstractDelegate {
public:
    MainThreadDeviceDelegate(QObject* context, DeviceAbstractDelegate* target)
        : m_context(context), m_target(target) {}
    void FormatInProgress(int increment) override;
    void FormatDidFinished(const QString& result) override;
    void UpdateInProgress(int increment) override;
    void UpdateDidFinished(const QString& result) override;

private:
    QPointer<QObject> m_context;
    DeviceAbstractDelegate* m_target;
};

class MainThreadStorageFormatDelegate final : public StorageFormatDelegate {
public:
    MainThreadStorageFormatDelegate(QObject* context, StorageFormatDelegate* target)
        : m_context(context), m_target(target) {}
    void NotifyProgress(int percent) override;
    void FormatDidFinished(int result) override;

private:
    QPointer<QObject> m_context;
    StorageFormatDelegate* m_target;
};
