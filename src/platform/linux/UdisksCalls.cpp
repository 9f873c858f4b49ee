/*
 * Turns disk requests into udisks2 method calls and decodes what udisks2 sends back. udisksConnect
 * comes first, because the functions that touch a message reach libsystemd through sdBus, which
 * aborts without it. The readers nest, from objects to interfaces to properties to variants, each
 * consuming its whole part of the message and answering a negative errno on failure. In the other
 * direction udisksMethodCall pairs a method with a writer of its arguments, udisksCallAsync sends
 * it, and the outcome arrives later through one of two callbacks; udisksReplyDissenter then makes
 * a reply into a dissenter or success.
 */
#include "platform/linux/UdisksCalls.h"

#include "platform/linux/SdBus.h"

#include <cerrno>
#include <cstring>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform::linuxhost {

namespace {

constexpr char kProperties[] = "org.freedesktop.DBus.Properties";

// ---- reading messages ----

std::string byteText(const void* p, std::size_t n) {
    // Stops at the first NUL or after n bytes, since file names travel as byte arrays with their
    // terminator: the 9 bytes of "/dev/sda" and its NUL give a text of 8.
    const auto* c = static_cast<const char*>(p);
    std::size_t len = 0;
    while (len < n && c[len] != '\0') ++len;
    return std::string(c, len);
}

// Reads one basic value of type as Wire (its form on the bus) and keeps it as Kept: booleans as
// bool, unsigned integers as std::uint64_t, signed ones as std::int64_t, doubles as double.
template <class Wire, class Kept>
int readBasicAs(sd_bus_message* m, char type, std::optional<UdisksValue>& out) {
    // Wire must be the exact C type sd-bus writes for the type code. A boolean is written as an
    // int, so reading it into a bool would overrun the variable.
    Wire v{};
    const int r = sdBus().sd_bus_message_read_basic(m, type, &v);
    if constexpr (std::is_same_v<Kept, bool>)
        out = v != 0;
    else
        out = static_cast<Kept>(v);
    // out is set even when the read failed; callers must look at the result first, as
    // readUdisksProperties does.
    return r;
}

// Reads one variant; out stays empty for a type the backend does not keep.
int readVariant(sd_bus_message* m, std::optional<UdisksValue>& out) {
    char type = 0;
    const char* contents = nullptr;
    int r = sdBus().sd_bus_message_peek_type(m, &type, &contents);
    // Zero means the container has ended; a value is due here, so that is a malformed message too.
    if (r <= 0) return r < 0 ? r : -EBADMSG;
    if (type != 'v' || !contents) return -EBADMSG;
    const std::string sig = contents;
    r = sdBus().sd_bus_message_enter_container(m, 'v', contents);
    if (r < 0) return r;
    if (sig == "b") {
        r = readBasicAs<int, bool>(m, 'b', out);
    } else if (sig == "y") {
        r = readBasicAs<std::uint8_t, std::uint64_t>(m, 'y', out);
    } else if (sig == "q") {
        r = readBasicAs<std::uint16_t, std::uint64_t>(m, 'q', out);
    } else if (sig == "u") {
        r = readBasicAs<std::uint32_t, std::uint64_t>(m, 'u', out);
    } else if (sig == "t") {
        r = readBasicAs<std::uint64_t, std::uint64_t>(m, 't', out);
    } else if (sig == "n") {
        r = readBasicAs<std::int16_t, std::int64_t>(m, 'n', out);
    } else if (sig == "i") {
        r = readBasicAs<std::int32_t, std::int64_t>(m, 'i', out);
    } else if (sig == "x") {
        r = readBasicAs<std::int64_t, std::int64_t>(m, 'x', out);
    } else if (sig == "d") {
        r = readBasicAs<double, double>(m, 'd', out);
    } else if (sig == "s" || sig == "o" || sig == "g") {
        const char* s = nullptr;
        // The text belongs to the message, so it is copied before the message can go away.
        r = sdBus().sd_bus_message_read_basic(m, sig[0], &s);
        out = std::string(s ? s : "");
    } else if (sig == "ay") {
        const void* p = nullptr;
        std::size_t n = 0;
        r = sdBus().sd_bus_message_read_array(m, 'y', &p, &n);
        out = byteText(p, n);
    } else if (sig == "aay") {
        std::vector<std::string> list;
        r = sdBus().sd_bus_message_enter_container(m, 'a', "ay");
        while (r >= 0) {
            // Asks about the current array, not the whole message. A positive answer ends the loop
            // normally, a negative one ends it as an error that the checks below pass on.
            r = sdBus().sd_bus_message_at_end(m, 0);
            if (r != 0) break;
            const void* p = nullptr;
            std::size_t n = 0;
            r = sdBus().sd_bus_message_read_array(m, 'y', &p, &n);
            if (r >= 0) list.push_back(byteText(p, n));
        }
        if (r >= 0) r = sdBus().sd_bus_message_exit_container(m);
        out = std::move(list);
    } else if (sig == "as" || sig == "ao") {
        std::vector<std::string> list;
        r = readUdisksTexts(m, sig[1], list);
        out = std::move(list);
    } else {
        // The content must still be consumed: a container can be left only once it is read to its
        // end, and the entries that follow have to stay readable.
        r = sdBus().sd_bus_message_skip(m, contents);
    }
    if (r < 0) return r;
    return sdBus().sd_bus_message_exit_container(m);
}

// Reads a dictionary "a{...}" whose entries (entryContents) start with a key of basic type
// keyType (a text); readValue(key) reads the rest of each entry.
template <class ReadValue>
int readDictionary(sd_bus_message* m, const char* arrayContents, const char* entryContents, char keyType,
                   ReadValue readValue) {
    int r = sdBus().sd_bus_message_enter_container(m, 'a', arrayContents);
    if (r <= 0) return r < 0 ? r : -EBADMSG;
    // Answers 0 once the array has no more entries, which ends the loop; a negative value is
    // returned after it.
    while ((r = sdBus().sd_bus_message_enter_container(m, 'e', entryContents)) > 0) {
        const char* key = nullptr;
        r = sdBus().sd_bus_message_read_basic(m, keyType, &key);
        if (r < 0) return r;
        // readValue has to consume everything after the key, otherwise leaving the entry fails.
        r = readValue(key);
        if (r < 0) return r;
        r = sdBus().sd_bus_message_exit_container(m);
        if (r < 0) return r;
    }
    if (r < 0) return r;
    return sdBus().sd_bus_message_exit_container(m);
}

// Objects with their interfaces "a{oa{sa{sv}}}", as GetManagedObjects answers.
int readManagedObjects(sd_bus_message* m, UdisksObjects& out) {
    return readDictionary(m, "{oa{sa{sv}}}", "oa{sa{sv}}", 'o', [&](const char* path) {
        // Filled apart and moved in when complete, so a failed read adds no half-read object; the
        // objects read before it stay in out.
        UdisksInterfaces ifaces;
        const int r = readUdisksInterfaces(m, ifaces);
        if (r < 0) return r;
        if (path) out[path] = std::move(ifaces);
        return r;
    });
}

// ---- writing messages ----

using OptionValue = std::variant<bool, std::string>;
using Options = std::vector<std::pair<std::string, OptionValue>>;

// Appends an options dictionary "a{sv}" of booleans and texts.
int appendOptions(sd_bus_message* m, const Options& options) {
    // r carries the first failure: every later step is skipped and that error is returned. With no
    // options an empty dictionary is still written, as the method's signature requires one.
    int r = sdBus().sd_bus_message_open_container(m, 'a', "{sv}");
    for (const auto& [key, value] : options) {
        if (r >= 0) r = sdBus().sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = sdBus().sd_bus_message_append_basic(m, 's', key.c_str());
        if (const bool* b = std::get_if<bool>(&value)) {
            if (r >= 0) r = sdBus().sd_bus_message_open_container(m, 'v', "b");
            // sd-bus reads a boolean argument through an int pointer, so the bool is widened
            // first.
            const int flag = *b ? 1 : 0;
            if (r >= 0) r = sdBus().sd_bus_message_append_basic(m, 'b', &flag);
        } else {
            if (r >= 0) r = sdBus().sd_bus_message_open_container(m, 'v', "s");
            if (r >= 0) r = sdBus().sd_bus_message_append_basic(m, 's', std::get<std::string>(value).c_str());
        }
        if (r >= 0) r = sdBus().sd_bus_message_close_container(m);  // v
        if (r >= 0) r = sdBus().sd_bus_message_close_container(m);  // e
    }
    if (r >= 0) r = sdBus().sd_bus_message_close_container(m);  // a
    return r;
}

UdisksMethodCall callWithOptions(const char* interface, const char* member, Options options) {
    // The writer owns the options, so the call can be sent after this function's caller has
    // returned.
    return {interface, member, [options = std::move(options)](sd_bus_message* m) { return appendOptions(m, options); }};
}

UdisksMethodCall mountCall(const std::vector<std::string>& arguments) {
    std::string joined;
    // udisks2 takes the mount options as one text: "ro" and "noexec" become "ro,noexec". With no
    // arguments the key is left out altogether.
    for (const std::string& a : arguments) joined += (joined.empty() ? "" : ",") + a;
    Options options;
    if (!joined.empty()) options.emplace_back("options", joined);
    return callWithOptions(kUdisksFilesystem, "Mount", std::move(options));
}

UdisksMethodCall unmountCall(std::uint32_t requestOptions) {
    Options options;
    if (requestOptions & kDiskUnmountOptionForce) options.emplace_back("force", true);
    return callWithOptions(kUdisksFilesystem, "Unmount", std::move(options));
}

UdisksMethodCall setLabelCall(const std::string& label) {
    return {kUdisksFilesystem, "SetLabel", [label](sd_bus_message* m) {
                const int r = sdBus().sd_bus_message_append_basic(m, 's', label.c_str());
                // SetLabel takes an options dictionary after the label, so an empty one is
                // written.
                return r < 0 ? r : appendOptions(m, {});
            }};
}

// ---- sending ----

// One call in flight; owned by its bus slot.
struct PendingCall {
    // Borrowed: the flag must outlive the bus, since it is read when the slot is destroyed.
    const std::atomic<bool>* shuttingDown = nullptr;
    std::function<void(sd_bus_message*)> onReply;
    std::function<void()> onLost;
    // Tells a slot destroyed after its reply from one destroyed while still waiting.
    bool replied = false;
};

int onCallReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* pending = static_cast<PendingCall*>(userdata);
    // Set before the handler runs, so the slot's destruction cannot report the same call as lost.
    // Error replies, a time-out among them, come this way too.
    pending->replied = true;
    if (pending->onReply) pending->onReply(m);
    return 0;
}

// Runs when the slot goes, either after the reply or with the bus. A call that was never answered
// is reported through onLost, except during shutdown; from then on pending is gone.
void onCallDestroyed(void* userdata) {
    auto* pending = static_cast<PendingCall*>(userdata);
    if (!pending->replied && !*pending->shuttingDown && pending->onLost) pending->onLost();
    delete pending;
}

} // namespace

std::string busErrorText(int negErrno) { return std::strerror(-negErrno); }

std::string udisksConnect(const std::string& address, sd_bus** bus) {
    std::string why;
    // Must come before sdBus, which would abort the process instead of letting the caller carry on
    // without udisks2.
    if (!loadSdBus(&why)) return "cannot talk to udisks2 without libsystemd: " + why;
    const SdBus& sd = sdBus();
    sd_bus* b = nullptr;
    int r = 0;
    // An empty address means the system bus; any other is opened by hand.
    if (address.empty()) {
        r = sd.sd_bus_open_system(&b);
    } else {
        r = sd.sd_bus_new(&b);
        if (r >= 0) r = sd.sd_bus_set_address(b, address.c_str());
        // Makes the connection introduce itself to a message bus and get a unique name, which
        // sd_bus_open_system arranges by itself.
        if (r >= 0) r = sd.sd_bus_set_bus_client(b, 1);
        if (r >= 0) r = sd.sd_bus_start(b);
    }
    if (r < 0) {
        // b is still null when opening failed, which sd_bus_unref accepts. The caller's pointer is
        // written on success only.
        sd.sd_bus_unref(b);
        return "cannot connect to the bus of udisks2: " + busErrorText(r);
    }
    *bus = b;
    return {};
}

std::string udisksObjectManagerMatch() {
    // No member is named, so the signals for added and for removed interfaces both match.
    return std::string("type='signal',interface='") + kDBusObjectManager + "',path='" + kUdisksRoot + "'";
}

std::string udisksPropertiesChangedMatch() {
    // path_namespace covers the root and every object below it; a plain path would match the root
    // alone, while each object sends its own changes.
    return std::string("type='signal',interface='") + kProperties + "',member='PropertiesChanged',path_namespace='" +
           kUdisksRoot + "'";
}

std::string udisksListObjects(sd_bus* bus, std::uint64_t timeoutUsec, UdisksObjects& out) {
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error{};  // SD_BUS_ERROR_NULL without the C compound literal
    int r = sdBus().sd_bus_message_new_method_call(bus, &call, kUdisksService, kUdisksRoot, kDBusObjectManager,
                                                   "GetManagedObjects");
    if (r >= 0) r = sdBus().sd_bus_call(bus, call, timeoutUsec, &error, &reply);
    std::string why;
    if (r < 0) {
        // The text sent with the error is preferred; a failure while building the call leaves
        // error empty, and the errno text is used.
        why = std::string("udisks2 did not list its objects: ") +
              (error.message ? error.message : busErrorText(r).c_str());
    } else {
        r = readManagedObjects(reply, out);
        if (r < 0) why = "udisks2 sent an unreadable list of objects: " + busErrorText(r);
    }
    // Reached on every path, so nothing above may return early; the unref functions accept the
    // null left by a step that never ran.
    sdBus().sd_bus_error_free(&error);
    sdBus().sd_bus_message_unref(reply);
    sdBus().sd_bus_message_unref(call);
    return why;
}

int readUdisksTexts(sd_bus_message* m, char type, std::vector<std::string>& out) {
    // The array's content signature is the single type code, so 's' gives "s".
    const char contents[2] = {type, '\0'};
    int r = sdBus().sd_bus_message_enter_container(m, 'a', contents);
    if (r <= 0) return r < 0 ? r : -EBADMSG;
    for (;;) {
        const char* s = nullptr;
        r = sdBus().sd_bus_message_read_basic(m, type, &s);
        if (r < 0) return r;
        // Zero marks the end of the array. Texts are appended, and those read before a failure
        // stay in out.
        if (r == 0) break;
        out.emplace_back(s ? s : "");
    }
    return sdBus().sd_bus_message_exit_container(m);
}

int readUdisksProperties(sd_bus_message* m, UdisksProperties& out) {
    return readDictionary(m, "{sv}", "sv", 's', [&](const char* key) {
        std::optional<UdisksValue> value;
        const int r = readVariant(m, value);
        if (r < 0) return r;
        // A property of a type that is not kept is left out without failing the rest of the
        // dictionary.
        if (value && key) out[key] = std::move(*value);
        return r;
    });
}

int readUdisksInterfaces(sd_bus_message* m, UdisksInterfaces& out) {
    return readDictionary(m, "{sa{sv}}", "sa{sv}", 's', [&](const char* iface) {
        UdisksProperties props;
        const int r = readUdisksProperties(m, props);
        if (r < 0) return r;
        // An interface without properties is still entered, with an empty map, so its presence can
        // be seen.
        if (iface) out[iface] = std::move(props);
        return r;
    });
}

UdisksMethodCall udisksMethodCall(const DiskRequest& request) {
    switch (request.op) {
    case DiskOp::Mount: return mountCall(request.arguments);
    case DiskOp::Unmount: return unmountCall(request.options);
    case DiskOp::Eject: return callWithOptions(kUdisksDrive, "Eject", {});
    case DiskOp::Rename: return setLabelCall(request.label);
    // A claim has no udisks2 method; the empty call answered for it must not be given to
    // udisksCallAsync, which runs the argument writer.
    case DiskOp::Claim: break;
    }
    return {};
}

// A negative answer means nothing was sent and neither callback will run. After 0, one of them
// runs once: onReply with the reply, or onLost if the slot goes without one, unless shuttingDown
// is set by then.
int udisksCallAsync(sd_bus* bus, const std::string& path, const UdisksMethodCall& call, std::uint64_t timeoutUsec,
                    std::function<void(sd_bus_message*)> onReply, std::function<void()> onLost,
                    const std::atomic<bool>& shuttingDown) {
    if (!bus) return -ENOTCONN;
    sd_bus_message* m = nullptr;
    int r = sdBus().sd_bus_message_new_method_call(bus, &m, kUdisksService, path.c_str(), call.interface, call.member);
    if (r >= 0) r = call.appendArguments(m);
    if (r < 0) {
        sdBus().sd_bus_message_unref(m);
        return r;
    }
    auto* pending = new PendingCall{&shuttingDown, std::move(onReply), std::move(onLost)};
    sd_bus_slot* slot = nullptr;
    r = sdBus().sd_bus_call_async(bus, &slot, m, &onCallReply, pending, timeoutUsec);
    // The bus keeps its own reference to a message it has queued.
    sdBus().sd_bus_message_unref(m);
    if (r < 0) {
        // No destroy callback is installed yet, so pending is still owned here; from the next step
        // on, onCallDestroyed deletes it.
        delete pending;
        return r;
    }
    sdBus().sd_bus_slot_set_destroy_callback(slot, &onCallDestroyed);
    // A floating slot lives as long as the bus keeps it, so dropping the bus destroys it and runs
    // onCallDestroyed for a call still waiting.
    sdBus().sd_bus_slot_set_floating(slot, 1);
    sdBus().sd_bus_slot_unref(slot);  // the bus holds the floating slot
    return 0;
}

std::optional<Dissenter> udisksDissenter(DiskOp op, const std::string& errorName, const std::string& message) {
    const std::string prefix = "org.freedesktop.UDisks2.Error.";
    // "org.freedesktop.UDisks2.Error.DeviceBusy" gives "DeviceBusy". A name from elsewhere, such
    // as a D-Bus error, gives an empty kind and so the general error status.
    const std::string kind = errorName.rfind(prefix, 0) == 0 ? errorName.substr(prefix.size()) : std::string();
    // The volume is already in the state the request wanted, so this counts as done.
    if (kind == "AlreadyMounted" && op == DiskOp::Mount) return std::nullopt;
    // The statuses below need an exact kind, except NotAuthorized, matched as a prefix to take in
    // its longer variants such as NotAuthorizedDismissed.
    std::uint32_t status = kDiskStatusError;
    if (kind == "NotMounted")
        status = kDiskStatusNotMounted;
    else if (kind == "DeviceBusy")
        status = kDiskStatusBusy;
    else if (kind.rfind("NotAuthorized", 0) == 0)
        status = kDiskStatusNotPermitted;
    else if (kind == "NotSupported")
        status = kDiskStatusUnsupported;
    return Dissenter{status, message.empty() ? errorName : message};
}

std::optional<Dissenter> udisksReplyDissenter(DiskOp op, sd_bus_message* reply) {
    // A null name matches an error of any name.
    if (!sdBus().sd_bus_message_is_method_error(reply, nullptr)) return std::nullopt;
    const sd_bus_error* e = sdBus().sd_bus_message_get_error(reply);
    return udisksDissenter(op, e && e->name ? e->name : "", e && e->message ? e->message : "");
}

} // namespace platform::linuxhost
