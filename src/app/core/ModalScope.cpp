#include "app/core/ModalScope.h"

#include "model/base/ModelLog.h"

#include <QMetaObject>

#include <exception>
#include <typeinfo>

ModalScopeDispatcher::ModalScopeDispatcher() : m_thread(std::this_thread::get_id()), m_context(new QObject) {}

ModalScopeDispatcher::~ModalScopeDispatcher() {
    // Queued calls die with their context: nothing runs on a destroyed dispatcher.
    delete m_context;
}

void ModalScopeDispatcher::deliver(std::function<void()> handler) {
    if (!handler) return;
    if (!onOwningThread()) {
        // In the order of the posts from that thread; the owning thread decides hold or run.
        QMetaObject::invokeMethod(
            m_context, [this, h = std::move(handler)]() mutable { deliver(std::move(h)); }, Qt::QueuedConnection);
        return;
    }
    m_held.push_back(std::move(handler));
    if (m_depth == 0 && !m_flushScheduled) flush();
}

std::unique_ptr<NotificationCenter::Observer> ModalScopeDispatcher::observe(NotificationCenter& center,
                                                                            const QString& name, const void* object,
                                                                            Capture capture) {
    return center.addObserver(name, object, [this, capture = std::move(capture)](const DeviceNotification& note) {
        if (auto handler = capture(note)) deliver(std::move(handler));
    });
}

void ModalScopeDispatcher::open() { ++m_depth; }

void ModalScopeDispatcher::close() {
    if (m_depth > 0) --m_depth;
    // Released from the event loop, once the code that opened the scope has finished with the
    // answer of its modal loop, as a nested run loop would have left them.
    if (m_depth == 0 && !m_held.empty()) scheduleFlush();
}

void ModalScopeDispatcher::scheduleFlush() {
    if (m_flushScheduled) return;
    m_flushScheduled = true;
    QMetaObject::invokeMethod(
        m_context,
        [this] {
            m_flushScheduled = false;
            flush();
        },
        Qt::QueuedConnection);
}

void ModalScopeDispatcher::flush() {
    // One at a time: a handler may open a modal scope (the rest waits for it) or deliver more
    // (it goes to the back); a flush started inside a handler's modal loop finds depth > 0.
    if (m_flushing) return;
    m_flushing = true;
    while (m_depth == 0 && !m_held.empty()) {
        std::function<void()> handler = std::move(m_held.front());
        m_held.pop_front();
        try {
            handler();
        } catch (const std::exception& e) {
            ModelLog::exception("ModalScopeDispatcher", QString::fromLatin1(typeid(e).name()), QString::fromUtf8(e.what()));
        }
    }
    m_flushing = false;
}
