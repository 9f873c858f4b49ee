#pragma once
// Device notifications reach the window through a ModalScopeDispatcher. While a modal loop runs
// (a dialog, an alert, a progress panel), Qt's nested event loop would deliver them in the
// middle of the code that opened it; the dispatcher holds them instead and releases them in
// the order they came once the last modal scope has closed and the code that opened it has
// returned to the event loop. Every exec() of the program runs inside a ModalScope.
//
// The dispatcher belongs to the thread that made it (the main thread). deliver() may be called
// from any thread: a call from another thread is queued to the owning thread first. Destroy the
// dispatcher on its thread after whatever posts to it has stopped; what it still holds is
// dropped.
#include "model/base/NotificationCenter.h"

#include <QObject>
#include <QPointer>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

class ModalScopeDispatcher {
public:
    ModalScopeDispatcher();
    ~ModalScopeDispatcher();
    ModalScopeDispatcher(const ModalScopeDispatcher&) = delete;
    ModalScopeDispatcher& operator=(const ModalScopeDispatcher&) = delete;

    // Runs handler now when no modal scope is open and nothing is held; otherwise holds it
    // behind what is held. A handler that throws is logged and the next one still runs.
    void deliver(std::function<void()> handler);

    // Turns a post of name (with object, or any object when null) on center into a delivery.
    // capture runs at once, on the posting thread, while the notification's object is still
    // valid: it reads what the handler needs (a serial, never the pointer) and answers the
    // handler to deliver (an empty function: nothing to deliver).
    using Capture = std::function<std::function<void()>(const DeviceNotification&)>;
    [[nodiscard]] std::unique_ptr<NotificationCenter::Observer> observe(NotificationCenter& center, const QString& name,
                                                                        const void* object, Capture capture);

    // Modal scopes open now (nested ones count each).
    int depth() const { return m_depth; }
    // Handlers held.
    std::size_t held() const { return m_held.size(); }

private:
    friend class ModalScope;
    void open();
    void close();
    void flush();
    void scheduleFlush();
    bool onOwningThread() const { return std::this_thread::get_id() == m_thread; }

    std::thread::id m_thread;
    QObject* m_context;  // owned; lives on the owning thread, carries queued calls
    int m_depth = 0;
    bool m_flushing = false;
    bool m_flushScheduled = false;
    std::deque<std::function<void()>> m_held;
};

// One modal loop: holds the dispatcher's deliveries while it lives. Make it on the owning
// thread, right around the exec() (or while a modal window shows); scopes nest.
class ModalScope {
public:
    explicit ModalScope(ModalScopeDispatcher& dispatcher) : m_dispatcher(dispatcher) { m_dispatcher.open(); }
    ~ModalScope() { m_dispatcher.close(); }
    ModalScope(const ModalScope&) = delete;
    ModalScope& operator=(const ModalScope&) = delete;

private:
    ModalScopeDispatcher& m_dispatcher;
};
