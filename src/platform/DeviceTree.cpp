/*
 * Keeps an in-memory tree of named entries with typed properties, answers lookups on it, and tells
 * subscribers about entries that appear, change or go. Callers hold handles that keep a node alive
 * even after it leaves the tree; the tree itself owns nodes from parent to child. A change takes
 * changeMutex, then dataMutex, edits the nodes and collects the callbacks due, releases dataMutex
 * and hands them to the subscribers' dispatchers. Queries take dataMutex alone, so they see a
 * change either whole or not at all.
 */
#include "platform/DeviceTree.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace platform {

// ---- PropertyValue ----------------------------------------------------------------------

PropertyValue::PropertyValue() : m_value(std::string()) {}
PropertyValue::PropertyValue(std::string s) : m_value(std::move(s)) {}
// Without this overload a string literal would convert to bool and be stored as Yes. A null
// pointer becomes the empty string.
PropertyValue::PropertyValue(const char* s) : m_value(std::string(s ? s : "")) {}
PropertyValue::PropertyValue(bool b) : m_value(b) {}
// The integer constructors fold every width into two 64-bit alternatives, one signed and one
// unsigned, so readers have just two integer kinds to handle.
PropertyValue::PropertyValue(int v) : m_value(static_cast<std::int64_t>(v)) {}
PropertyValue::PropertyValue(long v) : m_value(static_cast<std::int64_t>(v)) {}
PropertyValue::PropertyValue(long long v) : m_value(static_cast<std::int64_t>(v)) {}
PropertyValue::PropertyValue(unsigned v) : m_value(static_cast<std::uint64_t>(v)) {}
PropertyValue::PropertyValue(unsigned long v) : m_value(static_cast<std::uint64_t>(v)) {}
PropertyValue::PropertyValue(unsigned long long v) : m_value(static_cast<std::uint64_t>(v)) {}
PropertyValue::PropertyValue(std::vector<std::uint8_t> bytes) : m_value(std::move(bytes)) {}
// The dictionary is held through a shared pointer to const: copying the value shares the contents
// instead of cloning them, and no holder can change them under another. Arrays work the same way.
PropertyValue::PropertyValue(PropertyDict dict) : m_value(std::make_shared<const PropertyDict>(std::move(dict))) {}
PropertyValue::PropertyValue(PropertyArray array)
    : m_value(std::make_shared<const PropertyArray>(std::move(array))) {}

// The case numbers are positions in the variant's list of alternatives, so reordering that list
// means changing this switch with it.
PropertyValue::Kind PropertyValue::kind() const {
    switch (m_value.index()) {
    case 0: return Kind::String;
    case 1: return Kind::Signed;
    case 2: return Kind::Unsigned;
    case 3: return Kind::Bool;
    case 4: return Kind::Bytes;
    case 5: return Kind::Dictionary;
    default: return Kind::Array;
    }
}

const std::string* PropertyValue::asString() const { return std::get_if<std::string>(&m_value); }

// Reads either integer kind as long as the number fits: an unsigned 5 answers 5, an unsigned value
// above INT64_MAX answers nullopt instead of wrapping to a negative.
std::optional<std::int64_t> PropertyValue::asSigned() const {
    if (const auto* s = std::get_if<std::int64_t>(&m_value)) return *s;
    if (const auto* u = std::get_if<std::uint64_t>(&m_value)) {
        if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
    }
    return std::nullopt;
}

// The mirror of asSigned: a signed 5 answers 5, a signed -1 answers nullopt.
std::optional<std::uint64_t> PropertyValue::asUnsigned() const {
    if (const auto* u = std::get_if<std::uint64_t>(&m_value)) return *u;
    if (const auto* s = std::get_if<std::int64_t>(&m_value)) {
        if (*s >= 0) return static_cast<std::uint64_t>(*s);
    }
    return std::nullopt;
}

std::optional<bool> PropertyValue::asBool() const {
    if (const auto* b = std::get_if<bool>(&m_value)) return *b;
    return std::nullopt;
}

const std::vector<std::uint8_t>* PropertyValue::asBytes() const {
    return std::get_if<std::vector<std::uint8_t>>(&m_value);
}

const PropertyDict* PropertyValue::asDictionary() const {
    if (const auto* d = std::get_if<std::shared_ptr<const PropertyDict>>(&m_value)) return d->get();
    return nullptr;
}

const PropertyArray* PropertyValue::asArray() const {
    if (const auto* a = std::get_if<std::shared_ptr<const PropertyArray>>(&m_value)) return a->get();
    return nullptr;
}

// Integers compare by number whatever their signedness, so a property stored as int 5 matches a
// criterion given as unsigned 5. Other values are equal only when both kind and contents agree.
bool PropertyValue::operator==(const PropertyValue& other) const {
    const Kind k = kind();
    const Kind o = other.kind();
    const bool kInt = k == Kind::Signed || k == Kind::Unsigned;
    const bool oInt = o == Kind::Signed || o == Kind::Unsigned;
    if (kInt && oInt) {
        const auto a = asSigned();
        const auto b = other.asSigned();
        if (a && b) return *a == *b;
        // Reached when at least one side does not fit in int64. For -1 against UINT64_MAX the left
        // side has no unsigned reading, so the answer is false although the bit patterns are the
        // same.
        const auto ua = asUnsigned();
        const auto ub = other.asUnsigned();
        return ua && ub && *ua == *ub;  // both above INT64_MAX
    }
    if (k != o) return false;
    switch (k) {
    case Kind::String: return *asString() == *other.asString();
    case Kind::Bool: return *asBool() == *other.asBool();
    case Kind::Bytes: return *asBytes() == *other.asBytes();
    // Compares the dictionaries themselves, not the shared pointers, so two separately built but
    // equal ones are equal.
    case Kind::Dictionary: return *asDictionary() == *other.asDictionary();
    case Kind::Array: return *asArray() == *other.asArray();
    default: return false;
    }
}

// Builds a readable form, recursing into containers: signed 5 gives 5, unsigned 255 gives 255
// (0xff), bytes 1 and 171 give <01ab>.
std::string PropertyValue::describe() const {
    // The longest text written here is an unsigned value: 20 decimal digits, 16 hex digits and 5
    // other characters make 41, plus the terminator.
    char buf[64];
    switch (kind()) {
    case Kind::String: {
        std::string out = "\"";
        for (char ch : *asString()) {
            // Where char is signed, a byte of 0x80 or more would be negative and pass the
            // control-character test below. As unsigned it is copied unchanged, which keeps UTF-8
            // text intact, while a tab becomes \x09.
            const auto c = static_cast<unsigned char>(ch);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20 || c == 0x7f) {
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
        return out + "\"";
    }
    case Kind::Signed:
        std::snprintf(buf, sizeof buf, "%" PRId64, *asSigned());
        return buf;
    case Kind::Unsigned: {
        const std::uint64_t u = *std::get_if<std::uint64_t>(&m_value);
        std::snprintf(buf, sizeof buf, "%" PRIu64 " (0x%" PRIx64 ")", u, u);
        return buf;
    }
    case Kind::Bool: return *asBool() ? "Yes" : "No";
    case Kind::Bytes: {
        std::string out = "<";
        for (std::uint8_t b : *asBytes()) {
            std::snprintf(buf, sizeof buf, "%02x", b);
            out += buf;
        }
        return out + ">";
    }
    case Kind::Dictionary: {
        std::string out = "{";
        bool first = true;
        for (const auto& [k, v] : *asDictionary()) {
            if (!first) out += ", ";
            first = false;
            out += "\"" + k + "\"=" + v.describe();
        }
        return out + "}";
    }
    case Kind::Array: {
        std::string out = "(";
        bool first = true;
        for (const auto& v : *asArray()) {
            if (!first) out += ", ";
            first = false;
            out += v.describe();
        }
        return out + ")";
    }
    }
    return {};
}

// ---- EntryMatch -------------------------------------------------------------------------

EntryMatch EntryMatch::byClass(std::string cls) {
    // Criteria left unset do not restrict the match, so this one tests the class alone.
    EntryMatch m;
    m.className = std::move(cls);
    return m;
}

EntryMatch EntryMatch::byName(std::string name) {
    EntryMatch m;
    m.name = std::move(name);
    return m;
}

EntryMatch EntryMatch::byNamePrefix(std::string prefix) {
    EntryMatch m;
    m.namePrefix = std::move(prefix);
    return m;
}

// ---- the tree ---------------------------------------------------------------------------

namespace detail {

// One entry of the tree. Its fields are guarded by the core's dataMutex, apart from id, which is
// fixed once the node is built.
struct TreeNode {
    std::uint64_t id = 0;
    std::string name;
    std::string location;
    std::string component;  // name, or name@location
    // Class names with the entry's own class first. Never empty, because className() takes the
    // front element unchecked.
    std::vector<std::string> chain;
    PropertyDict properties;
    // Weak, since the parent owns its children strongly; two strong links would form a cycle and
    // the nodes would never be freed.
    std::weak_ptr<TreeNode> parent;
    std::vector<std::shared_ptr<TreeNode>> children;
    // Set while the node hangs in the tree. A detached node can live on in handles and queued
    // callbacks, and this flag is how the methods tell the difference.
    bool attached = false;
    bool isRoot = false;
    // Non-zero codes make the matching queries fail on this entry; the stored data stays as it is.
    EntryFaults faults;
};

// What a subscription shares with the callbacks posted for it: delivery checks alive under the
// mutex, so that once the Notification is destroyed nothing more of it runs (a callback that
// destroys its own Notification is fine: the mutex is recursive).
struct SubscriptionState {
    std::recursive_mutex mutex;
    bool alive = true;
};

enum class SubKind { FirstMatch, Terminated, Interest };

// One subscriber's request. FirstMatch and Terminated use match and entryCallback, Interest uses
// target and interestCallback.
struct Subscription {
    SubKind kind = SubKind::FirstMatch;
    EntryMatch match;
    // Only compared, never dereferenced. detach drops the subscription together with its node, so
    // a later node at the same address is not taken for it.
    const TreeNode* target = nullptr;  // interest: the entry watched
    // Not owned; it has to outlive the Notification, because a change may post to it until that is
    // destroyed.
    Dispatcher* dispatcher = nullptr;
    DeviceTree::EntryCallback entryCallback;
    DeviceTree::InterestCallback interestCallback;
    std::shared_ptr<SubscriptionState> state = std::make_shared<SubscriptionState>();
};

// A callback due for delivery, collected under dataMutex and posted after that lock is released.
struct Posting {
    Dispatcher* dispatcher;
    std::function<void()> fn;
};

// The state shared by the tree and its notifications. Where both mutexes are needed, changeMutex
// is taken first; the opposite order could deadlock.
struct TreeCore {
    // Changes are serialised by changeMutex (held while their notifications are posted, so
    // that they are posted in the order of the changes); the data is guarded by dataMutex.
    std::mutex changeMutex;
    mutable std::mutex dataMutex;
    std::shared_ptr<TreeNode> root;
    // Starts at 1 because an empty DeviceEntry reports id 0. Numbers are not reused, so an old id
    // does not find a newer entry.
    std::uint64_t nextId = 1;
    // The transparent comparator lets fromPath look up a string_view without building a string.
    std::map<std::string, std::weak_ptr<TreeNode>, std::less<>> byPath;
    std::map<std::uint64_t, std::weak_ptr<TreeNode>> byId;
    std::vector<std::shared_ptr<Subscription>> subscriptions;
    // When non-zero, matching() answers this code and notifyFirstMatch() refuses to subscribe.
    int matchingFault = 0;

    static DeviceEntry handle(const std::shared_ptr<TreeNode>& n) { return DeviceEntry(n); }

    // The two base class names hold for each node, the root included, whether or not its chain
    // lists them.
    static bool conforms(const TreeNode& n, std::string_view cls) {
        if (cls == "IOService" || cls == "IORegistryEntry") return true;
        return std::find(n.chain.begin(), n.chain.end(), cls) != n.chain.end();
    }

    // All criteria given must hold, and a match with none set accepts any entry. Property faults
    // are not consulted, so an entry whose property reads fail can still match on its properties.
    // The caller holds dataMutex.
    static bool matchesLocked(const TreeNode& n, const EntryMatch& m) {
        if (m.className && !conforms(n, *m.className)) return false;
        if (m.name && n.name != *m.name) return false;
        // compare() clips to the name's length, so a name shorter than the prefix compares unequal
        // instead of throwing.
        if (m.namePrefix && n.name.compare(0, m.namePrefix->size(), *m.namePrefix) != 0) return false;
        for (const auto& [key, value] : m.properties) {
            const auto it = n.properties.find(key);
            if (it == n.properties.end() || !(it->second == value)) return false;
        }
        return true;
    }

    // Walks up to the root collecting components, then writes them in reverse: b@1 under a under
    // the root gives IOService:/a/b@1, and the root itself gives IOService:/. A detached node has
    // no parent link and would yield its own component only, so callers check or take paths while
    // the node is attached.
    std::string pathLocked(const TreeNode& n) const {
        std::vector<const std::string*> parts;
        const TreeNode* cur = &n;
        std::shared_ptr<TreeNode> hold;
        while (cur && !cur->isRoot) {
            parts.push_back(&cur->component);
            // Keeps the parent alive while cur points at it, as the link upwards is weak.
            hold = cur->parent.lock();
            cur = hold.get();
        }
        std::string out = "IOService:/";
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
            if (it != parts.rbegin()) out += '/';
            out += **it;
        }
        return out;
    }

    // Lists what lies below n, parents before their children and siblings in attach order. n
    // itself is left out, which is why matching() does not return the root.
    static void preorder(const std::shared_ptr<TreeNode>& n, std::vector<std::shared_ptr<TreeNode>>& out) {
        for (const auto& c : n->children) {
            out.push_back(c);
            preorder(c, out);
        }
    }

    // Children come before their parent and n itself comes last, so detach reports the leaves of a
    // subtree first.
    static void postorder(const std::shared_ptr<TreeNode>& n, std::vector<std::shared_ptr<TreeNode>>& out) {
        for (const auto& c : n->children) postorder(c, out);
        out.push_back(n);
    }

    // Creates the node for spec under parent and then its children, moving the contents out of
    // spec. added receives the nodes with each parent ahead of its children. The caller holds
    // dataMutex.
    std::shared_ptr<TreeNode> build(const std::shared_ptr<TreeNode>& parent, EntrySpec& spec,
                                    std::vector<std::shared_ptr<TreeNode>>& added) {
        auto n = std::make_shared<TreeNode>();
        n->id = nextId++;
        n->name = std::move(spec.name);
        n->location = std::move(spec.location);
        // An empty class list becomes IOService, which keeps the chain non-empty.
        n->chain = spec.classChain.empty() ? std::vector<std::string>{"IOService"} : std::move(spec.classChain);
        n->properties = std::move(spec.properties);
        auto componentOf = [](const TreeNode& t) {
            return t.location.empty() ? t.name : t.name + "@" + t.location;
        };
        n->component = componentOf(*n);
        // A name holding "/" can spell another entry's path ("a/x" beside "a" with a child
        // "x"): the whole path must be free, not only the component among the siblings.
        const std::string parentPath = parent->isRoot ? "IOService:/" : pathLocked(*parent) + "/";
        auto taken = [&](const std::string& comp) {
            return byPath.count(parentPath + comp) != 0 ||
                   std::any_of(parent->children.begin(), parent->children.end(),
                               [&](const auto& c) { return c->component == comp; });
        };
        if (taken(n->component)) {
            n->location = n->location.empty() ? std::to_string(n->id) : n->location + "." + std::to_string(n->id);
            n->component = componentOf(*n);
        }
        n->parent = parent;
        n->attached = true;
        parent->children.push_back(n);
        byId[n->id] = n;
        // Has to follow the parent link set above, which pathLocked climbs.
        byPath[pathLocked(*n)] = n;
        added.push_back(n);
        for (auto& child : spec.children) build(n, child, added);
        return n;
    }

    // Runs with dataMutex released but changeMutex still held. A dispatcher's post may therefore
    // lead to reads of the tree, but must not itself change the tree or wait for something that
    // does.
    void postAll(std::vector<Posting>& postings) {
        for (auto& p : postings) p.dispatcher->post(std::move(p.fn));
    }

    // Packs a callback so that it depends on neither the subscription nor the tree when it runs:
    // it owns copies of the callback and the shared state, and a strong reference keeps the node
    // alive even if it has been detached by then.
    static std::function<void()> entryDelivery(const std::shared_ptr<Subscription>& s, std::shared_ptr<TreeNode> n) {
        auto state = s->state;
        auto cb = s->entryCallback;
        return [state, cb, n = std::move(n)]() {
            // Held for the whole callback, so a Notification destroyed on another thread waits
            // here until the running callback has returned.
            std::lock_guard<std::recursive_mutex> lock(state->mutex);
            if (state->alive && cb) cb(DeviceEntry(n));
        };
    }

    static std::function<void()> interestDelivery(const std::shared_ptr<Subscription>& s, std::shared_ptr<TreeNode> n,
                                                  std::uint32_t message) {
        auto state = s->state;
        auto cb = s->interestCallback;
        return [state, cb, n = std::move(n), message]() {
            std::lock_guard<std::recursive_mutex> lock(state->mutex);
            if (state->alive && cb) cb(DeviceEntry(n), message);
        };
    }
};

}  // namespace detail

using detail::TreeCore;
using detail::TreeNode;

// Needs no lock, as the id does not change after the node is built.
std::uint64_t DeviceEntry::id() const { return m_node ? m_node->id : 0; }

namespace {

// The subscriber's end of a subscription; destroying it ends the deliveries.
class NotificationImpl final : public Notification {
public:
    NotificationImpl(std::weak_ptr<TreeCore> core, std::shared_ptr<detail::Subscription> sub)
        : m_core(std::move(core)), m_sub(std::move(sub)) {}
    ~NotificationImpl() override {
        {
            // Waits for a callback running on another thread. Those already queued will find alive
            // false and do nothing.
            std::lock_guard<std::recursive_mutex> lock(m_sub->state->mutex);
            m_sub->state->alive = false;
        }
        if (auto core = m_core.lock()) {
            // Taking the change lock waits for a change that is posting right now: once this
            // returns, nothing more is posted to the subscriber's dispatcher, which may go.
            std::lock_guard<std::mutex> change(core->changeMutex);
            std::lock_guard<std::mutex> lock(core->dataMutex);
            auto& subs = core->subscriptions;
            subs.erase(std::remove(subs.begin(), subs.end(), m_sub), subs.end());
        }
    }

private:
    // Weak, so a Notification does not keep the tree's data alive, and one that outlives the tree
    // skips the removal.
    std::weak_ptr<TreeCore> m_core;
    std::shared_ptr<detail::Subscription> m_sub;
};

}  // namespace

// Sets up the root by hand, since build() needs a parent. It gets id 1 and is the one node with
// isRoot set, which ends path walks and makes detach refuse it.
DeviceTree::DeviceTree() : m_core(std::make_shared<TreeCore>()) {
    auto root = std::make_shared<TreeNode>();
    root->id = m_core->nextId++;
    root->name = "Root";
    root->chain = {"IORegistryEntry"};
    root->attached = true;
    root->isRoot = true;
    m_core->root = root;
    m_core->byId[root->id] = root;
    m_core->byPath["IOService:/"] = root;
}

DeviceTree::~DeviceTree() = default;

// Read without a lock because the root is set only in the constructor.
DeviceEntry DeviceTree::root() const { return DeviceEntry(m_core->root); }

DeviceEntry DeviceTree::fromPath(std::string_view path) const {
    std::lock_guard<std::mutex> lock(m_core->dataMutex);
    const auto it = m_core->byPath.find(path);
    if (it == m_core->byPath.end()) return {};
    // The maps hold weak references, so an entry is owned by the tree and by handles, not by its
    // index.
    return DeviceEntry(it->second.lock());
}

DeviceEntry DeviceTree::fromId(std::uint64_t id) const {
    std::lock_guard<std::mutex> lock(m_core->dataMutex);
    const auto it = m_core->byId.find(id);
    if (it == m_core->byId.end()) return {};
    return DeviceEntry(it->second.lock());
}

// An empty handle is reported before an injected fault, and out is left untouched on either
// failure. A detached entry still answers its name.
int DeviceTree::name(const DeviceEntry& e, std::string& out) const {
    if (!e) return kReturnBadArgument;
    std::lock_guard<std::mutex> lock(m_core->dataMutex);
    if (e.m_node->faults.name) return e.m_node->faults.name;
    out = e.m_node->name;
    return kReturnSuccess;
}

int DeviceTree::path(const DeviceEntry& e, std::string& out) const {
    if (!e) return kReturnBadArgument;
    std::lock_guard<std::mutex> lock(m_core->dataMutex);
    if (e.m_node->faults.path) return e.m_node->faults.path;
    // Detaching cut the link to the parent, so there is no path left to build.
    if (!e.m_node->attached) return kReturnNoDevice;
    out = m_core->pathLocked(*e.m_node);
    return kReturnSuccess;
}

std::string DeviceTree::location(const DeviceEntry& e) const {
    if (!e) return {};
    std::lock_guard<std::mutex> lock(m_core->dataMutex);
    return e.m_node->location;
}

std::string DeviceTree::className(const DeviceEntry& e) const {
    if (!e) return {};
    std::lock_guard<std::mutex> lock(m_core->dataMutex);
    return e.m_node->chain.front();
}

std::vector<std::string> DeviceTree::classChain(const DeviceEntry& e) const {
    if (!e) return {};
    std::lock_guard<std::mutex> lock(m_core->dataMutex);
    return e.m_node->chain;
}

bool DeviceTree::conformsTo(const DeviceEntry& e, std::string_view cls) const {
    if (!e) return false;
    std::lock_guard<std::mutex> lock(m_core->dataMutex);
    return TreeCore::conforms(*e.m_node, cls);
}

bool DeviceTree::attached(const DeviceEntry& e) const {
    if (!e) return false;
    std::lock_guard<std::mutex> lock(m_core->dataMutex);
    return e.m_node->attached;
}

// Empty handle, injected fault and absent key all answer nullopt. The value is returned by copy
// and stays valid after the lock is released.
std::optional<PropertyValue> DeviceTree::property(const DeviceEntry& e, std::string_view key) const {
    if (!e) return std::nullopt;
    std::lock_guard<std::mutex> lock(m_core->dataMutex);
    if (e.m_node->faults.property) return std::nullopt;
    const auto it = e.m_node->properties.find(std::string(key));
    if (it == e.m_node->properties.end()) return std::nullopt;
    return it->second;
}

PropertyDict DeviceTree::properties(const DeviceEntry& e) const {
    if (!e) return {};
    std::lock_guard<std::mutex> lock(m_core->dataMutex);
    if (e.m_node->faults.property) return {};
    return e.m_node->properties;
}

// Asks the entry itself first, then its ancestors from the nearest up, or the entries below it in
// preorder, and answers the first value found.
std::optional<PropertyValue> DeviceTree::searchProperty(const DeviceEntry& e, std::string_view key,
                                                        Search where) const {
    if (!e) return std::nullopt;
    std::lock_guard<std::mutex> lock(m_core->dataMutex);
    const std::string k(key);
    auto own = [&](const TreeNode& n) -> std::optional<PropertyValue> {
        // A faulted entry counts as lacking the key, so the search goes on past it.
        if (n.faults.property) return std::nullopt;
        const auto it = n.properties.find(k);
        if (it == n.properties.end()) return std::nullopt;
        return it->second;
    };
    if (auto v = own(*e.m_node)) return v;
    if (where == Search::Parents) {
        for (auto p = e.m_node->parent.lock(); p; p = p->parent.lock()) {
            if (auto v = own(*p)) return v;
        }
        return std::nullopt;
    }
    std::vector<std::shared_ptr<TreeNode>> below;
    TreeCore::preorder(e.m_node, below);
    for (const auto& n : below) {
        if (auto v = own(*n)) return v;
    }
    return std::nullopt;
}

// Empty for the root, which has no parent, and for a detached entry.
DeviceEntry DeviceTree::parent(const DeviceEntry& e) const {
    if (!e) return {};
    std::lock_guard<std::mutex> lock(m_core->dataMutex);
    if (!e.m_node->attached) return {};
    return DeviceEntry(e.m_node->parent.lock());
}

// out is cleared before anything can fail, so an error leaves it empty and not holding an earlier
// result.
int DeviceTree::children(const DeviceEntry& e, std::vector<DeviceEntry>& out) const {
    out.clear();
    if (!e) return kReturnBadArgument;
    std::lock_guard<std::mutex> lock(m_core->dataMutex);
    if (e.m_node->faults.children) return e.m_node->faults.children;
    for (const auto& c : e.m_node->children) out.push_back(DeviceEntry(c));
    return kReturnSuccess;
}

int DeviceTree::descendants(const DeviceEntry& e, std::vector<DeviceEntry>& out) const {
    out.clear();
    if (!e) return kReturnBadArgument;
    std::lock_guard<std::mutex> lock(m_core->dataMutex);
    // The fault of the starting entry decides; faults set on entries further down are not looked
    // at.
    if (e.m_node->faults.children) return e.m_node->faults.children;
    std::vector<std::shared_ptr<TreeNode>> below;
    TreeCore::preorder(e.m_node, below);
    for (auto& n : below) out.push_back(DeviceEntry(std::move(n)));
    return kReturnSuccess;
}

// Answers matches in preorder, so a parent precedes any matching entry below it.
int DeviceTree::matching(const EntryMatch& m, std::vector<DeviceEntry>& out) const {
    out.clear();
    std::lock_guard<std::mutex> lock(m_core->dataMutex);
    if (m_core->matchingFault) return m_core->matchingFault;
    std::vector<std::shared_ptr<TreeNode>> all;
    TreeCore::preorder(m_core->root, all);
    for (auto& n : all) {
        if (TreeCore::matchesLocked(*n, m)) out.push_back(DeviceEntry(std::move(n)));
    }
    return kReturnSuccess;
}

bool DeviceTree::matches(const DeviceEntry& e, const EntryMatch& m) const {
    if (!e) return false;
    std::lock_guard<std::mutex> lock(m_core->dataMutex);
    return TreeCore::matchesLocked(*e.m_node, m);
}

// The callback covers entries attached from now on; those already there are listed in present, if
// given. Answers null under a matching fault, with present untouched.
std::unique_ptr<Notification> DeviceTree::notifyFirstMatch(const EntryMatch& m, Dispatcher& dispatcher,
                                                           EntryCallback callback, std::vector<DeviceEntry>* present) {
    auto sub = std::make_shared<detail::Subscription>();
    sub->kind = detail::SubKind::FirstMatch;
    sub->match = m;
    sub->dispatcher = &dispatcher;
    sub->entryCallback = std::move(callback);
    // Held across both the listing and the subscribing. If an entry could be attached between the
    // two, it would be in neither present nor a callback.
    std::lock_guard<std::mutex> change(m_core->changeMutex);
    std::lock_guard<std::mutex> lock(m_core->dataMutex);
    if (m_core->matchingFault) return nullptr;
    if (present) {
        present->clear();
        std::vector<std::shared_ptr<TreeNode>> all;
        TreeCore::preorder(m_core->root, all);
        for (auto& n : all) {
            if (TreeCore::matchesLocked(*n, m)) present->push_back(DeviceEntry(std::move(n)));
        }
    }
    m_core->subscriptions.push_back(sub);
    return std::make_unique<NotificationImpl>(m_core, sub);
}

std::unique_ptr<Notification> DeviceTree::notifyTerminated(const EntryMatch& m, Dispatcher& dispatcher,
                                                           EntryCallback callback) {
    auto sub = std::make_shared<detail::Subscription>();
    sub->kind = detail::SubKind::Terminated;
    sub->match = m;
    sub->dispatcher = &dispatcher;
    sub->entryCallback = std::move(callback);
    std::lock_guard<std::mutex> change(m_core->changeMutex);
    std::lock_guard<std::mutex> lock(m_core->dataMutex);
    m_core->subscriptions.push_back(sub);
    return std::make_unique<NotificationImpl>(m_core, sub);
}

std::unique_ptr<Notification> DeviceTree::notifyInterest(const DeviceEntry& e, Dispatcher& dispatcher,
                                                         InterestCallback callback) {
    if (!e) return nullptr;
    auto sub = std::make_shared<detail::Subscription>();
    sub->kind = detail::SubKind::Interest;
    sub->target = e.m_node.get();
    sub->dispatcher = &dispatcher;
    sub->interestCallback = std::move(callback);
    std::lock_guard<std::mutex> change(m_core->changeMutex);
    std::lock_guard<std::mutex> lock(m_core->dataMutex);
    // A detached entry has already had its terminated message, and no change to it is posted, so
    // there is nothing to subscribe to.
    if (!e.m_node->attached) return nullptr;
    m_core->subscriptions.push_back(sub);
    return std::make_unique<NotificationImpl>(m_core, sub);
}

// Adds a whole subtree in one step and answers its top entry. An empty parent means the root,
// while a detached parent adds nothing and answers an empty entry.
DeviceEntry DeviceTree::attach(const DeviceEntry& parent, EntrySpec spec) {
    std::lock_guard<std::mutex> change(m_core->changeMutex);
    std::vector<detail::Posting> postings;
    std::shared_ptr<TreeNode> top;
    {
        std::lock_guard<std::mutex> lock(m_core->dataMutex);
        std::shared_ptr<TreeNode> p = parent ? parent.m_node : m_core->root;
        if (!p->attached) return {};
        std::vector<std::shared_ptr<TreeNode>> added;
        top = m_core->build(p, spec, added);
        // Matching waits until the subtree is complete. Each new entry is tested by itself, so one
        // attach can post several callbacks to a subscriber, parents first.
        for (const auto& n : added) {
            for (const auto& s : m_core->subscriptions) {
                if (s->kind == detail::SubKind::FirstMatch && TreeCore::matchesLocked(*n, s->match)) {
                    postings.push_back({s->dispatcher, TreeCore::entryDelivery(s, n)});
                }
            }
        }
    }
    // Posted while changeMutex is still held, so a detach on another thread cannot get its
    // terminated message in ahead of these.
    m_core->postAll(postings);
    return DeviceEntry(top);
}

// Removes an entry and everything below it, leaves first. Callbacks are posted after the
// unlinking, so they receive an entry that still has its name and properties but no parent,
// children or path. The root, an empty handle or an already detached entry is ignored.
void DeviceTree::detach(const DeviceEntry& e) {
    if (!e || e.m_node->isRoot) return;
    std::lock_guard<std::mutex> change(m_core->changeMutex);
    std::vector<detail::Posting> postings;
    {
        std::lock_guard<std::mutex> lock(m_core->dataMutex);
        if (!e.m_node->attached) return;
        std::vector<std::shared_ptr<TreeNode>> gone;
        TreeCore::postorder(e.m_node, gone);
        // Paths are taken before anything is unlinked.
        std::vector<std::string> paths;
        for (const auto& n : gone) paths.push_back(m_core->pathLocked(*n));
        if (auto p = e.m_node->parent.lock()) {
            auto& siblings = p->children;
            siblings.erase(std::remove(siblings.begin(), siblings.end(), e.m_node), siblings.end());
        }
        auto& subs = m_core->subscriptions;
        for (std::size_t i = 0; i < gone.size(); ++i) {
            const auto& n = gone[i];
            for (const auto& s : subs) {
                // Matching still works here, because the nodes keep their names, chains and
                // properties.
                if (s->kind == detail::SubKind::Terminated && TreeCore::matchesLocked(*n, s->match)) {
                    postings.push_back({s->dispatcher, TreeCore::entryDelivery(s, n)});
                } else if (s->kind == detail::SubKind::Interest && s->target == n.get()) {
                    postings.push_back({s->dispatcher, TreeCore::interestDelivery(s, n, kEntryMessageTerminated)});
                }
            }
            // Terminated is the last message of an interest subscription.
            subs.erase(std::remove_if(subs.begin(), subs.end(),
                                      [&](const auto& s) {
                                          return s->kind == detail::SubKind::Interest && s->target == n.get();
                                      }),
                       subs.end());
            m_core->byPath.erase(paths[i]);
            m_core->byId.erase(n->id);
        }
        for (const auto& n : gone) {
            // Handles may keep any of these nodes alive, so each is cut loose separately: a held
            // parent no longer shows its former children.
            n->attached = false;
            n->children.clear();
            n->parent.reset();
        }
    }
    m_core->postAll(postings);
}

// Posts a change message even when the new value equals the old one.
void DeviceTree::setProperty(const DeviceEntry& e, const std::string& key, PropertyValue value) {
    if (!e) return;
    std::lock_guard<std::mutex> change(m_core->changeMutex);
    std::vector<detail::Posting> postings;
    {
        std::lock_guard<std::mutex> lock(m_core->dataMutex);
        e.m_node->properties[key] = std::move(value);
        // A detached entry still stores the value, but its interest subscriptions are gone and
        // nobody is told.
        if (!e.m_node->attached) return;
        for (const auto& s : m_core->subscriptions) {
            if (s->kind == detail::SubKind::Interest && s->target == e.m_node.get()) {
                postings.push_back(
                    {s->dispatcher, TreeCore::interestDelivery(s, e.m_node, kEntryMessagePropertiesChanged)});
            }
        }
    }
    m_core->postAll(postings);
}

void DeviceTree::removeProperty(const DeviceEntry& e, const std::string& key) {
    if (!e) return;
    std::lock_guard<std::mutex> change(m_core->changeMutex);
    std::vector<detail::Posting> postings;
    {
        std::lock_guard<std::mutex> lock(m_core->dataMutex);
        // Removing an absent key changes nothing and so posts nothing.
        if (e.m_node->properties.erase(key) == 0 || !e.m_node->attached) return;
        for (const auto& s : m_core->subscriptions) {
            if (s->kind == detail::SubKind::Interest && s->target == e.m_node.get()) {
                postings.push_back(
                    {s->dispatcher, TreeCore::interestDelivery(s, e.m_node, kEntryMessagePropertiesChanged)});
            }
        }
    }
    m_core->postAll(postings);
}

// Replaces the entry's whole set of faults; a default-constructed one is not merged with the
// earlier set. No message is posted, so changeMutex is not needed.
void DeviceTree::setFaults(const DeviceEntry& e, EntryFaults faults) {
    if (!e) return;
    std::lock_guard<std::mutex> lock(m_core->dataMutex);
    e.m_node->faults = faults;
}

// Zero restores normal matching. Subscriptions made earlier keep receiving callbacks while a fault
// is set.
void DeviceTree::setMatchingFault(int code) {
    std::lock_guard<std::mutex> lock(m_core->dataMutex);
    m_core->matchingFault = code;
}

}  // namespace platform
