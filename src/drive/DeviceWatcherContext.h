#pragma once
// One registration of a watch callback with a disk-arbitration session (MSDiskArbitration):
// which relay was registered, the user's callback and its context. The record is the context
// the session hands back to the relay.
#include "drive/MSObject.h"

namespace platform {
class DiskSession;
}

namespace HXB {

// A watch callback: the registry path of the medium or volume (a zero-terminated text in a
// buffer of kWatchPathBufferBytes) and the context given at registration, unchanged.
using DeviceWatcherCallback = void (*)(const char* path, void* context);

inline constexpr unsigned kWatchPathBufferBytes = 1024;

class DeviceWatcherContext : public MSObject {
public:
    // The four relays: media (whole disks) or volumes (partitions), appeared or disappeared.
    enum class Relay { MediaAppeared, MediaDisappeared, VolumeAppeared, VolumeDisappeared };

    // session: where the relay reads the disk's description; it outlives the record.
    DeviceWatcherContext(Relay relay, DeviceWatcherCallback callback, void* context, platform::DiskSession& session);

    Relay GetRelay() const { return m_relay; }
    DeviceWatcherCallback GetCallback() const { return m_callback; }
    void* GetContext() const { return m_context; }
    platform::DiskSession& GetSession() const { return m_session; }

private:
    Relay m_relay;
    DeviceWatcherCallback m_callback;
    void* m_context;
    platform::DiskSession& m_session;
};

}  // namespace HXB
