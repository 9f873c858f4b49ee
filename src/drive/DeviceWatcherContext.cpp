/*
 * Stores what one watch registration will need later; the constructor only records it and calls
 * nothing.
 */
#include "drive/DeviceWatcherContext.h"

namespace HXB {

DeviceWatcherContext::DeviceWatcherContext(Relay relay, DeviceWatcherCallback callback, void* context,
                                           platform::DiskSession& session)
    : m_relay(relay), m_callback(callback), m_context(context), m_session(session) {}

}  // namespace HXB
