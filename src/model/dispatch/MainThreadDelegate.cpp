#include "model/dispatch/MainThreadDelegate.h"

#include <QMetaObject>

void postToContext(QObject* context, std::function<void()> fn) {
    if (!context) return;
    // A queued call with a context object is dropped by Qt when the context is destroyed first.
    QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

MainLoopDispatcher::MainLoopDispatcher() : m_context(new QObject) {}

MainLoopDispatcher::~MainLoopDispatcher() { delete m_context; }

void MainLoopDispatcher::post(std::function<void()> fn) {
    // The context never changes and outlives every post (see the header), so no guard is needed.
    QMetaObject::invokeMethod(m_context, std::move(fn), Qt::QueuedConnection);
}

void MainThreadDeviceDelegate::FormatInProgress(int increment) {
    auto* t = m_target;
    postToContext(m_context.data(), [t, increment] { t->FormatInProgress(increment); });
}

void MainThreadDeviceDelegate::FormatDidFinished(const QString& result) {
    auto* t = m_target;
    postToContext(m_context.data(), [t, result] { t->FormatDidFinished(result); });
}

void MainThreadDeviceDelegate::UpdateInProgress(int increment) {
    auto* t = m_target;
    postToContext(m_context.data(), [t, increment] { t->UpdateInProgress(increment); });
}

void MainThreadDeviceDelegate::UpdateDidFinished(const QString& result) {
    auto* t = m_target;
    postToContext(m_context.data(), [t, result] { t->UpdateDidFinished(result); });
}

void MainThreadStorageFormatDelegate::NotifyProgress(int percent) {
    auto* t = m_target;
    postToContext(m_context.data(), [t, percent] { t->NotifyProgress(percent); });
}

void MainThreadStorageFormatDelegate::FormatDidFinished(int result) {
    auto* t = m_target;
    postToContext(m_context.data(), [t, result] { t->FormatDidFinished(result); });
}
