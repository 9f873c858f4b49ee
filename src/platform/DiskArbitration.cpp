/*
 * Keeps the bookkeeping that disk backends share: entry handles and claims by disk name, and weak
 * references to the event sinks, all guarded by one mutex. A backend reports a change through
 * publishAppeared or publishDisappeared, which update the tables first and call the sinks
 * afterwards. The backend's own virtuals and the sinks are called with the mutex released, because
 * either may call back into these methods. A lookup that has to ask the backend therefore takes
 * the mutex twice and checks the table again the second time.
 */
#include "platform/DiskArbitration.h"

#include "platform/DeviceNodes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace platform {

namespace {

// Entry handles of the service carry this bit; the user-client device tree counts from 1.
constexpr ServiceHandle kEntryTag = ServiceHandle{1} << 62;

// An unset wanted key accepts anything, while a set one needs a value on the other side: wanted
// true against an absent key is a mismatch, not a maybe.
template <typename T>
bool keyMatches(const std::optional<T>& wanted, const std::optional<T>& have) {
    return !wanted || (have && *have == *wanted);
}

} // namespace

// A DiskMatch with no key set matches every disk.
bool DiskMatch::matches(const DiskDescription& d) const {
    return keyMatches(mediaKind, d.mediaKind) && keyMatches(mediaWhole, d.mediaWhole) &&
           keyMatches(mediaEjectable, d.mediaEjectable) && keyMatches(mediaRemovable, d.mediaRemovable) &&
           keyMatches(mediaWritable, d.mediaWritable);
}

// All five keys are set, so a disk for which the backend cannot tell one of them does not match,
// and neither does a write-protected card.
DiskMatch DiskMatch::removableMedia(bool whole) {
    DiskMatch m;
    m.mediaKind = kDiskMediaKind;
    m.mediaWhole = whole;
    m.mediaEjectable = true;
    m.mediaRemovable = true;
    m.mediaWritable = true;
    return m;
}

const char* diskOpName(DiskOp op) {
    switch (op) {
    case DiskOp::Mount: return "mount";
    case DiskOp::Unmount: return "unmount";
    case DiskOp::Eject: return "eject";
    case DiskOp::Claim: return "claim";
    case DiskOp::Rename: return "rename";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so compilers can
    // warn when a new DiskOp lacks a case.
    return "?";
}

DiskArbitration::DiskArbitration(DeviceNodes& nodes, UserClients& userClients)
    : m_nodes(nodes), m_userClients(userClients) {}

// The derived backend is already destroyed at this point, so the claims can be closed only through
// m_nodes, which must still be alive.
DiskArbitration::~DiskArbitration() { releaseAllClaims(); }

// Strips one leading "/dev/". A text shorter than the prefix simply compares unequal, and "/dev/"
// alone gives an empty name.
std::string DiskArbitration::bsdNameOf(std::string_view nameOrPath) {
    constexpr std::string_view dev = "/dev/";
    if (nameOrPath.substr(0, dev.size()) == dev) nameOrPath.remove_prefix(dev.size());
    return std::string(nameOrPath);
}

// The caller holds m_mutex. The counter starts at 1, so the first handle is bit 62 plus 1 and the
// next is bit 62 plus 2. An existing handle of the name is overwritten, after which diskOfEntry no
// longer finds the old one.
ServiceHandle DiskArbitration::assignEntryLocked(const std::string& bsdName) {
    const ServiceHandle h = kEntryTag | m_nextEntry++;
    m_entries[bsdName] = h;
    return h;
}

ServiceHandle DiskArbitration::entryOf(const std::string& bsdName) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(bsdName);
        if (it != m_entries.end()) return it->second;
    }
    // A disk that was there before anyone asked gets its entry on first sight. The backend is
    // asked without our lock: it may publish meanwhile.
    if (bsdName.empty() || !describe(bsdName)) return 0;
    // Another thread may have assigned a handle while the mutex was free. That one is kept, or two
    // callers would hold different handles for the same disk.
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(bsdName);
    return it != m_entries.end() ? it->second : assignEntryLocked(bsdName);
}

std::optional<std::string> DiskArbitration::diskOfEntry(ServiceHandle entry) {
    if (entry == 0) return std::nullopt;
    // Bit 62 tells the two handle spaces apart. The service's own handles are found by a scan over
    // the values, since the table is keyed by name.
    if (entry & kEntryTag) {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [name, h] : m_entries)
            if (h == entry) return name;
        return std::nullopt;
    }
    // A handle of the user-client tree counts only if its class is right, it carries a name, and
    // the backend still describes a disk of that name.
    if (m_userClients.className(entry) != kDiskMediaKind) return std::nullopt;
    auto name = m_userClients.stringProperty(entry, "BSD Name");
    if (!name || name->empty() || !describe(*name)) return std::nullopt;
    return name;
}

bool DiskArbitration::entryAttached(ServiceHandle entry) { return diskOfEntry(entry).has_value(); }

// Works in three steps: look for an existing claim, open the node without the mutex, then record
// the claim and settle any race that happened in between.
std::optional<Dissenter> DiskArbitration::claimFor(const std::string& bsdName, std::uint64_t session) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_claims.find(bsdName);
        if (it != m_claims.end()) {
            // Claims are not counted: a session that claims twice keeps one descriptor, and a
            // single unclaim releases it.
            if (it->second.session == session) return std::nullopt;
            return Dissenter{kDiskStatusExclusive, "claimed by another session"};
        }
    }
    const auto node = nodePath(bsdName);
    if (!node) return Dissenter{kDiskStatusNotFound, "no such disk"};
    // On Linux, O_EXCL without O_CREAT makes opening a block device fail with EBUSY while it is in
    // use, for example mounted. O_CLOEXEC keeps programs started later from inheriting the
    // descriptor and so prolonging the claim.
    const int fd = m_nodes.open(node->c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because building the text below may change errno.
        const int err = errno;
        return Dissenter{err == EBUSY ? kDiskStatusBusy : kDiskStatusError,
                         *node + ": " + std::strerror(err)};
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    auto [it, inserted] = m_claims.emplace(bsdName, Claim{session, fd});
    if (!inserted) {
        // Another claim of the same disk won the race while the node was being opened.
        const bool same = it->second.session == session;
        // emplace left the winner's claim untouched, so only the descriptor opened by this call is
        // closed.
        closeClaim(Claim{session, fd});
        if (same) return std::nullopt;
        return Dissenter{kDiskStatusExclusive, "claimed by another session"};
    }
    return std::nullopt;
}

// A disk without a claim counts as success. The claim is copied out and erased under the mutex,
// and its descriptor is closed after the mutex is released.
bool DiskArbitration::unclaim(const std::string& bsdName, std::uint64_t session) {
    Claim released;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_claims.find(bsdName);
        if (it == m_claims.end()) return true;
        if (it->second.session != session) return false;
        released = it->second;
        m_claims.erase(it);
    }
    closeClaim(released);
    return true;
}

bool DiskArbitration::isClaimed(const std::string& bsdName) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_claims.count(bsdName) != 0;
}

void DiskArbitration::releaseClaims(std::uint64_t session) {
    std::vector<Claim> released;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_claims.begin(); it != m_claims.end();) {
            if (it->second.session == session) {
                released.push_back(it->second);
                it = m_claims.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const Claim& c : released) closeClaim(c);
}

void DiskArbitration::releaseAllClaims() {
    std::map<std::string, Claim> released;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The swap leaves the table empty, so when a backend has already called this, the
        // destructor's call finds nothing to close a second time.
        released.swap(m_claims);
    }
    for (const auto& [name, c] : released) closeClaim(c);
}

void DiskArbitration::closeClaim(const Claim& c) {
    if (c.fd >= 0) m_nodes.close(c.fd);
}

std::uint64_t DiskArbitration::newSessionId() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Numbers start at 1, so the default 0 in DiskRequest::session is not handed out here.
    return m_nextSession++;
}

void DiskArbitration::addSink(const std::shared_ptr<DiskEventSink>& sink) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sinks.push_back(sink);
}

// Also drops the references whose sinks are already gone.
void DiskArbitration::removeSink(const DiskEventSink* sink) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::erase_if(m_sinks, [sink](const std::weak_ptr<DiskEventSink>& w) {
        auto s = w.lock();
        return !s || s.get() == sink;
    });
}

// The strong references keep each sink alive while it is being called. A sink removed after the
// snapshot was taken can still receive that one event.
std::vector<std::shared_ptr<DiskEventSink>> DiskArbitration::sinksSnapshot() {
    std::vector<std::shared_ptr<DiskEventSink>> out;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& w : m_sinks)
        if (auto s = w.lock()) out.push_back(std::move(s));
    return out;
}

// The handle is stored before the sinks are told, so a sink that looks the disk up finds the
// handle it was given.
void DiskArbitration::publishAppeared(const DiskDescription& d) {
    if (!d.bsdName) return;
    ServiceHandle entry = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        entry = assignEntryLocked(*d.bsdName);  // fresh: an earlier incarnation's handle is stale
    }
    for (const auto& s : sinksSnapshot()) s->diskAppeared(d, entry);
}

// Drops the handle and the claim, whichever session holds it, before the sinks hear of it. The
// sinks get entry 0 if nobody had asked for the disk's handle and its appearance was not
// published.
void DiskArbitration::publishDisappeared(const DiskDescription& d) {
    if (!d.bsdName) return;
    ServiceHandle entry = 0;
    std::optional<Claim> released;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(*d.bsdName);
        if (it != m_entries.end()) {
            entry = it->second;
            m_entries.erase(it);
        }
        auto c = m_claims.find(*d.bsdName);
        if (c != m_claims.end()) {
            released = c->second;
            m_claims.erase(c);
        }
    }
    if (released) closeClaim(*released);
    for (const auto& s : sinksSnapshot()) s->diskDisappeared(d, entry);
}

} // namespace platform
