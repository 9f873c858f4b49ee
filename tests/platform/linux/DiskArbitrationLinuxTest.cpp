// Disk arbitration on Linux: udisks2 over D-Bus, run against a stand-in udisks2 service that
// this test serves on a private bus of its own (dbus-daemon), never on the machine's buses.
// Also the pure pieces: the description of block objects, the error mapping, the names.
#include "platform/DiskNaming.h"
#include "platform/DiskSession.h"
#include "platform/Records.h"
#include "platform/linux/LinuxMachine.h"
#include "platform/linux/UdisksCalls.h"
#include "platform/linux/UdisksObjects.h"

#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>

// POSIX leaves it to the program to declare this; the daemon is started with the test's own
// environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using platform::Disk;
using platform::DiskDescription;
using platform::DiskMatch;
using platform::DiskOp;
using platform::DiskSession;
using platform::Dissenter;
using platform::linuxhost::UdisksInterfaces;
using platform::linuxhost::UdisksObjects;
using platform::linuxhost::UdisksValue;

constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr char kRoot[] = "/org/freedesktop/UDisks2";
constexpr char kDrivePath[] = "/org/freedesktop/UDisks2/drives/Tavo_MOLA_KR42_0001";
constexpr char kSdbPath[] = "/org/freedesktop/UDisks2/block_devices/sdb";
constexpr char kSdb1Path[] = "/org/freedesktop/UDisks2/block_devices/sdb1";
constexpr char kDrive2Path[] = "/org/freedesktop/UDisks2/drives/Tavo_MOLA_KR43_0002";
constexpr char kSdcPath[] = "/org/freedesktop/UDisks2/block_devices/sdc";
constexpr char kSdc1Path[] = "/org/freedesktop/UDisks2/block_devices/sdc1";
constexpr char kBlock[] = "org.freedesktop.UDisks2.Block";
constexpr char kPartition[] = "org.freedesktop.UDisks2.Partition";
constexpr char kPartitionTable[] = "org.freedesktop.UDisks2.PartitionTable";
constexpr char kFilesystem[] = "org.freedesktop.UDisks2.Filesystem";
constexpr char kDrive[] = "org.freedesktop.UDisks2.Drive";

// Looks through PATH first and then the usual system folders, which may be absent from a user's
// PATH. Empty parts are skipped: "/a::/b" tries /a, then /b, then /usr/bin and so on, and an unset
// PATH goes straight to the system folders. An empty result means not found.
std::string findProgram(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/bin:/bin:/usr/sbin:/sbin";
    std::size_t at = 0;
    while (at <= dirs.size()) {
        const std::size_t end = dirs.find(':', at);
        const std::string dir = dirs.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return {};
}

// A dbus-daemon of the test's own, on a socket in a temporary folder.
class PrivateBus {
public:
    // A failure is not thrown but shows as an empty address, which the fixture checks after
    // construction.
    explicit PrivateBus(const std::string& folder) {
        const std::string daemon = findProgram("dbus-daemon");
        if (daemon.empty()) return;
        const std::string config = folder + "/bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type>"
                              << "<listen>unix:path=" << folder << "/bus</listen><auth>EXTERNAL</auth>"
                              << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        int fds[2];
        // Both ends close by themselves when the daemon is executed; the copy made as descriptor 3
        // does not carry that flag and stays open.
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        // The daemon writes its address to the pipe's write end, handed over as descriptor 3.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        // It complains on stderr when it may not raise its descriptor limit; that is no news.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const std::string configArg = "--config-file=" + config;
        std::vector<std::string> args = {daemon, configArg, "--nofork", "--print-address=3"};
        // The pointers lead into the strings of args, so args must not change until the spawn is
        // done. The null pointer ends the list.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int r = ::posix_spawn(&m_pid, daemon.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (r != 0) {
            // After a failed spawn the value of the pid is unspecified, and the destructor must
            // not signal it.
            m_pid = -1;
            ::close(fds[0]);
            return;
        }
        std::string line;
        pollfd p{fds[0], POLLIN, 0};
        // Ends with a full line, with end of file when the daemon exits early, or after 5 s
        // without data. End of file can be seen because the parent's own write end was closed
        // right after the spawn.
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, 5000) > 0) {
            char buf[256];
            const ssize_t n = ::read(fds[0], buf, sizeof(buf));
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        // A line that was cut off leaves the address empty, which counts as not started.
        if (const auto nl = line.find('\n'); nl != std::string::npos) m_address = line.substr(0, nl);
    }
    ~PrivateBus() {
        // The check matters: kill with -1 would signal every process the user may signal. Waiting
        // afterwards collects the daemon, so that no zombie stays and the folder is no longer in
        // use.
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    // A copy would signal and wait for the same process a second time.
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    const std::string& address() const { return m_address; }

private:
    pid_t m_pid = -1;
    std::string m_address;
};

// ---- building messages in the stand-in ----

struct Prop {
    // The signature decides which type value must hold: "s", "o" and "ay" a string, "b" a bool,
    // "t" and "u" a 64-bit number, "aay" a list of strings. With another type, std::get throws
    // while the message is built.
    std::string signature;  // "s", "o", "b", "t", "u", "ay", "aay"
    UdisksValue value;
};
using Props = std::map<std::string, Prop>;
using Object = std::map<std::string, Props>;  // by interface

// Opens a variant, writes one value in the form the signature asks for and closes it. Like the two
// functions below, it returns a negative number as soon as sd-bus refuses a step.
int appendVariant(sd_bus_message* m, const Prop& p) {
    int r = sd_bus_message_open_container(m, 'v', p.signature.c_str());
    if (r < 0) return r;
    if (p.signature == "s" || p.signature == "o") {
        r = sd_bus_message_append_basic(m, p.signature[0], std::get<std::string>(p.value).c_str());
    } else if (p.signature == "b") {
        // sd-bus reads a D-Bus boolean from an int, so the address of a bool would not do.
        const int b = std::get<bool>(p.value) ? 1 : 0;
        r = sd_bus_message_append_basic(m, 'b', &b);
    } else if (p.signature == "t") {
        const std::uint64_t v = std::get<std::uint64_t>(p.value);
        r = sd_bus_message_append_basic(m, 't', &v);
    } else if (p.signature == "u") {
        // For "u" sd-bus reads four bytes from the address, hence a variable of exactly that size;
        // the value must fit in 32 bits.
        const auto v = static_cast<std::uint32_t>(std::get<std::uint64_t>(p.value));
        r = sd_bus_message_append_basic(m, 'u', &v);
    } else if (p.signature == "ay") {
        const std::string& s = std::get<std::string>(p.value);
        // udisks2 sends paths as byte arrays with their ending zero, hence one byte more:
        // "/dev/sdb" becomes 9 bytes.
        r = sd_bus_message_append_array(m, 'y', s.c_str(), s.size() + 1);
    } else if (p.signature == "aay") {
        r = sd_bus_message_open_container(m, 'a', "ay");
        for (const std::string& s : std::get<std::vector<std::string>>(p.value))
            if (r >= 0) r = sd_bus_message_append_array(m, 'y', s.c_str(), s.size() + 1);
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r < 0) return r;
    return sd_bus_message_close_container(m);
}

// Writes the a{sv} of one interface. After the first error r stays negative and the remaining
// steps are passed over, so the caller gets that error. With no properties it still writes an
// empty array, which the message needs.
int appendProps(sd_bus_message* m, const Props& props) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (const auto& [key, p] : props) {
        if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append_basic(m, 's', key.c_str());
        if (r >= 0) r = appendVariant(m, p);
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// One level above appendProps: interface names, each with its properties. Both the signal for a
// new object and the listing of all objects use this form.
int appendObject(sd_bus_message* m, const Object& object) {
    int r = sd_bus_message_open_container(m, 'a', "{sa{sv}}");
    for (const auto& [iface, props] : object) {
        if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sa{sv}");
        if (r >= 0) r = sd_bus_message_append_basic(m, 's', iface.c_str());
        if (r >= 0) r = appendProps(m, props);
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
}

// Reads an a{sv} of options: texts and booleans (as "true"/"false").
std::map<std::string, std::string> readOptions(sd_bus_message* m) {
    std::map<std::string, std::string> out;
    // A message without options, or with something else at this place, gives an empty map.
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return out;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read_basic(m, 's', &key);
        char type = 0;
        const char* contents = nullptr;
        // Looks at the type inside the variant without moving on, since reading a value with the
        // wrong type would fail.
        sd_bus_message_peek_type(m, &type, &contents);
        std::string value;
        if (contents && std::strcmp(contents, "b") == 0) {
            int b = 0;
            sd_bus_message_read(m, "v", "b", &b);
            value = b ? "true" : "false";
        } else if (contents && std::strcmp(contents, "s") == 0) {
            // The text belongs to the message, so it is copied into value before the message goes
            // away.
            const char* s = nullptr;
            sd_bus_message_read(m, "v", "s", &s);
            value = s ? s : "";
        } else {
            // Skipped, to stand at the end of the entry for the next one. The key is still
            // recorded, with an empty value, so an unexpected option shows up in a comparison.
            sd_bus_message_skip(m, "v");
        }
        if (key) out[key] = value;
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    return out;
}

// The stand-in udisks2 service: a few block objects and a drive, the ObjectManager, the
// Filesystem and Drive methods the backend calls, and the signals udisks2 sends.
class FakeUdisks {
public:
    // One method call as it arrived. The label is filled for SetLabel and empty for the others.
    struct Call {
        std::string path, member;
        std::map<std::string, std::string> options;
        std::string label;
    };

    // Each step has to succeed before m_ok is set, and the thread starts last. Until then the
    // constructor alone uses the connection; from then on it belongs to the service thread,
    // because an sd-bus connection must not be used by two threads at once.
    explicit FakeUdisks(const std::string& address) {
        if (sd_bus_new(&m_bus) < 0 || sd_bus_set_address(m_bus, address.c_str()) < 0 ||
            sd_bus_set_bus_client(m_bus, 1) < 0 || sd_bus_start(m_bus) < 0)
            return;
        // A fallback answers for the root and all paths below it, so objects can come and go in
        // m_objects without being registered one by one.
        if (sd_bus_add_fallback(m_bus, nullptr, kRoot, &FakeUdisks::onMessage, this) < 0) return;
        if (sd_bus_request_name(m_bus, "org.freedesktop.UDisks2", 0) < 0) return;
        m_ok = true;
        m_thread = std::thread([this] { run(); });
    }
    ~FakeUdisks() {
        // The thread is stopped and joined before the connection is closed, as it may be using it
        // until then. It notices the flag after its current wait, 10 ms at most. Closing the
        // connection also gives up the service's name, which the tests use to make udisks2 vanish.
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        sd_bus_flush_close_unref(m_bus);
    }
    FakeUdisks(const FakeUdisks&) = delete;
    FakeUdisks& operator=(const FakeUdisks&) = delete;

    bool ok() const { return m_ok; }

    // Runs fn on the service's thread and waits for it.
    void onThread(const std::function<void()>& fn) {
        // The task refers to fn and done on this stack, which holds because the function waits for
        // the task to finish. It needs the thread to be running, and a call from the service
        // thread itself would wait for ever.
        std::promise<void> done;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_tasks.push_back([&] {
                fn();
                done.set_value();
            });
        }
        done.get_future().wait();
    }

    void setObject(const std::string& path, Object object) {
        // No signal is sent, so this is for objects that exist before a client makes its first
        // listing.
        onThread([&] { m_objects[path] = std::move(object); });
    }
    // Adds an object and announces it.
    void addObject(const std::string& path, Object object) {
        onThread([&] {
            // Stored before it is announced: a client that asks for the listing on receiving the
            // signal already finds the object.
            m_objects[path] = object;
            sd_bus_message* s = nullptr;
            sd_bus_message_new_signal(m_bus, &s, kRoot, "org.freedesktop.DBus.ObjectManager", "InterfacesAdded");
            sd_bus_message_append_basic(s, 'o', path.c_str());
            appendObject(s, object);
            sd_bus_send(m_bus, s, nullptr);
            sd_bus_message_unref(s);
        });
    }
    // Removes an object with all its interfaces and announces it.
    void removeObject(const std::string& path) {
        onThread([&] {
            // The names are collected before the object is erased, since the signal has to list
            // the interfaces that went.
            std::vector<std::string> ifaces;
            for (const auto& [iface, props] : m_objects[path]) ifaces.push_back(iface);
            m_objects.erase(path);
            sd_bus_message* s = nullptr;
            sd_bus_message_new_signal(m_bus, &s, kRoot, "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved");
            sd_bus_message_append_basic(s, 'o', path.c_str());
            sd_bus_message_open_container(s, 'a', "s");
            for (const auto& i : ifaces) sd_bus_message_append_basic(s, 's', i.c_str());
            sd_bus_message_close_container(s);
            sd_bus_send(m_bus, s, nullptr);
            sd_bus_message_unref(s);
        });
    }
    // The next call of member fails with this D-Bus error.
    void failNext(const std::string& member, const std::string& error, const std::string& message) {
        // One failure waits for each method name, and a second one set before the call replaces
        // it. handle removes it when it is used, so the call after that works again.
        onThread([&] { m_failures[member] = {error, message}; });
    }
    std::vector<Call> calls() {
        std::vector<Call> out;
        // Copied on the service thread, the one that appends to the list, so no lock is needed for
        // it.
        onThread([&] { out = m_calls; });
        return out;
    }

private:
    void run() {
        while (!m_stop) {
            std::vector<std::function<void()>> tasks;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // The tasks are taken out under the lock but run without it, so a slow task does
                // not keep others from adding theirs.
                tasks.swap(m_tasks);
            }
            for (auto& t : tasks) t();
            const int r = sd_bus_process(m_bus, nullptr);
            // A positive result means that something was handled and more may be waiting, so it
            // goes round again without sleeping; tasks and the stop flag are looked at each time.
            if (r > 0) continue;
            if (r < 0) break;
            // The time is in microseconds. These 10 ms limit how long a new task or the stop flag
            // can go unnoticed, since neither of them wakes the wait.
            sd_bus_wait(m_bus, 10000);
        }
    }

    void propertiesChanged(const std::string& path, const std::string& iface, const Props& changed) {
        sd_bus_message* s = nullptr;
        sd_bus_message_new_signal(m_bus, &s, path.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged");
        sd_bus_message_append_basic(s, 's', iface.c_str());
        appendProps(s, changed);
        // The signal ends with a list of properties that changed without their value being sent.
        // It is empty here but belongs to the signature.
        sd_bus_message_open_container(s, 'a', "s");
        sd_bus_message_close_container(s);
        sd_bus_send(m_bus, s, nullptr);
        sd_bus_message_unref(s);
    }

    static int onMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
        // sd-bus takes a plain function, so the object comes back through the pointer given at
        // registration.
        return static_cast<FakeUdisks*>(userdata)->handle(m);
    }

    // Returns 0 for what it does not handle, and sd-bus then goes on to its own answer for unknown
    // calls; a reply gives a positive number. It runs on the service thread, so it uses the
    // objects, failures and calls without a lock.
    int handle(sd_bus_message* m) {
        std::uint8_t type = 0;
        if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
        if (!sd_bus_message_get_member(m) || !sd_bus_message_get_path(m)) return 0;
        const std::string path = sd_bus_message_get_path(m);
        // A D-Bus method call may leave out its interface; the pointer is null then and must not
        // go into a string.
        const std::string iface = sd_bus_message_get_interface(m) ? sd_bus_message_get_interface(m) : "";
        const std::string member = sd_bus_message_get_member(m);

        // Answered before anything is recorded, so the listings a client makes do not count among
        // the calls the tests compare.
        if (path == kRoot && member == "GetManagedObjects") {
            sd_bus_message* reply = nullptr;
            sd_bus_message_new_method_return(m, &reply);
            sd_bus_message_open_container(reply, 'a', "{oa{sa{sv}}}");
            for (const auto& [p, object] : m_objects) {
                sd_bus_message_open_container(reply, 'e', "oa{sa{sv}}");
                sd_bus_message_append_basic(reply, 'o', p.c_str());
                appendObject(reply, object);
                sd_bus_message_close_container(reply);
            }
            sd_bus_message_close_container(reply);
            sd_bus_send(m_bus, reply, nullptr);
            sd_bus_message_unref(reply);
            return 1;
        }
        auto object = m_objects.find(path);
        // A method on an unknown object, or on an interface the object lacks, is not recorded
        // either.
        if (object == m_objects.end() || !object->second.count(iface)) return 0;

        Call call{path, member, {}, {}};
        // The label comes before the options in this method's arguments, and a message is read
        // front to back, so it has to be taken first.
        if (member == "SetLabel") {
            const char* label = nullptr;
            sd_bus_message_read_basic(m, 's', &label);
            call.label = label ? label : "";
        }
        call.options = readOptions(m);
        // Recorded before the failure is looked up, so that a call made to fail is in the list
        // too.
        m_calls.push_back(call);

        if (auto f = m_failures.find(member); f != m_failures.end()) {
            // The texts are copied out first, because erasing the entry destroys them. The message
            // goes through "%s", so a percent sign in it is plain text.
            const auto [error, message] = f->second;
            m_failures.erase(f);
            return sd_bus_reply_method_errorf(m, error.c_str(), "%s", message.c_str());
        }
        const bool isBlock = object->second.count(kBlock) != 0;
        // A drive has no Block interface, and reading it with [] would add an empty one to the
        // drive. The scratch map stands in for it.
        Props& block = isBlock ? object->second[kBlock] : m_scratch;
        const std::string device = isBlock ? std::get<std::string>(block["Device"].value) : path;
        if (iface == kFilesystem && member == "Mount") {
            // A reference into the stored object: what is changed here is also what later listings
            // and the next Mount or Unmount see.
            auto& mounts = std::get<std::vector<std::string>>(object->second[kFilesystem]["MountPoints"].value);
            if (!mounts.empty())
                return sd_bus_reply_method_errorf(m, "org.freedesktop.UDisks2.Error.AlreadyMounted",
                                                  "Device %s is already mounted at `%s'.", device.c_str(),
                                                  mounts.front().c_str());
            const std::string point = "/media/tester/" + std::get<std::string>(block["IdLabel"].value);
            mounts = {point};
            // The signal goes out before the reply. Messages from one sender arrive in order, so a
            // client gets the new mount point before it learns that the mount succeeded, and the
            // tests can read the description right after the call.
            propertiesChanged(path, kFilesystem, {{"MountPoints", {"aay", mounts}}});
            return sd_bus_reply_method_return(m, "s", point.c_str());
        }
        if (iface == kFilesystem && member == "Unmount") {
            auto& mounts = std::get<std::vector<std::string>>(object->second[kFilesystem]["MountPoints"].value);
            if (mounts.empty())
                return sd_bus_reply_method_errorf(m, "org.freedesktop.UDisks2.Error.NotMounted",
                                                  "Device `%s' is not mounted", device.c_str());
            // Emptying the list is what makes a second Unmount fail as not mounted.
            mounts.clear();
            propertiesChanged(path, kFilesystem, {{"MountPoints", {"aay", mounts}}});
            return sd_bus_reply_method_return(m, "");
        }
        if (iface == kFilesystem && member == "SetLabel") {
            // The label is a property of the block device and not of its file system interface, so
            // the change is announced for Block.
            block["IdLabel"] = {"s", call.label};
            propertiesChanged(path, kBlock, {{"IdLabel", block["IdLabel"]}});
            return sd_bus_reply_method_return(m, "");
        }
        // Eject succeeds without changing anything; the tests look at which object was asked.
        if (iface == kDrive && member == "Eject") return sd_bus_reply_method_return(m, "");
        return 0;
    }

    sd_bus* m_bus = nullptr;
    bool m_ok = false;
    // Set by the thread that destroys the service and read by the service thread, hence atomic.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    // Guards m_tasks, the one container that both sides touch directly.
    std::mutex m_mutex;
    std::vector<std::function<void()>> m_tasks;
    // Service thread only.
    std::map<std::string, Object> m_objects;
    std::map<std::string, std::pair<std::string, std::string>> m_failures;
    std::vector<Call> m_calls;
    Props m_scratch;
};

Object driveObject(const std::string& model) {
    return {{kDrive,
             {{"Vendor", {"s", std::string("Tavo")}},
              {"Model", {"s", model}},
              {"Removable", {"b", true}},
              {"MediaRemovable", {"b", true}},
              {"Ejectable", {"b", true}}}}};
}

// A disk with a partition table and no file system: the type and label are empty and there is no
// Filesystem interface, so it can be neither mounted nor named as a volume.
Object wholeDiskObject(const std::string& device, std::uint64_t size, const std::string& drive) {
    return {{kBlock,
             {{"Device", {"ay", device}},
              {"Size", {"t", size}},
              {"ReadOnly", {"b", false}},
              {"IdUsage", {"s", std::string()}},
              {"IdType", {"s", std::string()}},
              {"IdLabel", {"s", std::string()}},
              {"Drive", {"o", drive}}}},
            {kPartitionTable, {{"Type", {"s", std::string("dos")}}}}};
}

// A partition with a file system, not mounted at first. Drive and Table refer to other objects by
// path, and those supply the model, the removable flags and the kind of partition table.
Object volumeObject(const std::string& device, std::uint64_t size, const std::string& drive, const std::string& table,
                    const std::string& fsType, const std::string& label, const std::string& partType) {
    return {{kBlock,
             {{"Device", {"ay", device}},
              {"Size", {"t", size}},
              {"ReadOnly", {"b", false}},
              {"IdUsage", {"s", std::string("filesystem")}},
              {"IdType", {"s", fsType}},
              {"IdLabel", {"s", label}},
              {"Drive", {"o", drive}}}},
            {kPartition,
             {{"Number", {"u", std::uint64_t{1}}},
              {"Type", {"s", partType}},
              {"Table", {"o", table}},
              {"Name", {"s", std::string()}}}},
            {kFilesystem, {{"MountPoints", {"aay", std::vector<std::string>{}}}}}};
}

void writeText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text << "\n";
}

// What a callback has seen. Both lists grow together, so names[i] and descriptions[i] belong to
// the same event; without a session the description stays empty.
struct Events {
    DiskSession* session = nullptr;
    std::vector<std::string> names;
    std::vector<std::optional<DiskDescription>> descriptions;
};

void recordEvent(const Disk& disk, void* context) {
    auto* e = static_cast<Events*>(context);
    // The description is asked for inside the callback, which shows what a client can still read
    // at that moment, also for a disk that has just gone.
    e->names.push_back(disk.bsdName());
    e->descriptions.push_back(e->session ? e->session->copyDescription(disk) : std::nullopt);
}

// Runs the dispatcher until pred holds (the backend's thread posts meanwhile); false after 5 s.
bool drainUntil(platform::QueueDispatcher& d, const std::function<bool()>& pred) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        // Callbacks run here, on the test's thread. The condition is looked at after the drain and
        // before the deadline, so an event that came with the last drain still counts.
        d.drain();
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

class LinuxDiskArbitrationTest : public ::testing::Test {
protected:
    // The order matters: first the bus, then the nodes and sysfs, then the service with its
    // objects, and the machine last, so that its first look at the bus finds everything in place.
    // Without dbus-daemon the tests are skipped and do not fail.
    void SetUp() override {
        if (findProgram("dbus-daemon").empty()) GTEST_SKIP() << "dbus-daemon (package dbus) is missing";
        bus = std::make_unique<PrivateBus>(dir.path());
        ASSERT_FALSE(bus->address().empty()) << "the private bus did not start";

        // The block devices' nodes are plain files here, so that claims can open them.
        dev = dir.file("dev");
        std::filesystem::create_directories(dev);
        for (const char* n : {"sdb", "sdb1"}) std::ofstream(dev + "/" + n).close();
        makeSysfs();

        udisks = std::make_unique<FakeUdisks>(bus->address());
        ASSERT_TRUE(udisks->ok()) << "the stand-in udisks2 did not start";
        // Drive first, then the disk, then the volume that refers to both. The sizes agree with
        // those in makeSysfs.
        udisks->setObject(kDrivePath, driveObject("MOLA-KR42 Card"));
        udisks->setObject(kSdbPath, wholeDiskObject(dev + "/sdb", 16 * kMiB, kDrivePath));
        udisks->setObject(kSdb1Path, volumeObject(dev + "/sdb1", 15 * kMiB, kDrivePath, kSdbPath, "vfat", "CARD", "0x0c"));

        // The paths set here lead into the temporary folder and to the private bus, so the real
        // disks of the machine play no part.
        platform::linuxhost::LinuxPaths paths;
        paths.sysfs = dir.file("sys");
        paths.devRoot = dev;
        paths.mountinfo = dir.file("mountinfo");
        paths.diskBus = bus->address();
        machine = std::make_unique<platform::linuxhost::LinuxMachine>(paths);
    }

    void TearDown() override {
        machine.reset();  // before the service and the bus it talks to
        udisks.reset();
        bus.reset();
    }

    // sysfs as the kernel lays it out for a USB card reader's disk and its partition.
    void makeSysfs() {
        const std::filesystem::path sys = dir.file("sys");
        const auto disk = sys / "devices/pci0000:00/usb1/1-1/host6/target6:0:0/6:0:0:0/block/sdb";
        writeText(disk / "removable", "1");
        writeText(disk / "ro", "0");
        // sysfs counts in sectors of 512 bytes: 32768 of them are the 16 MiB of the disk, and the
        // 30720 of the partition are 15 MiB.
        writeText(disk / "size", "32768");
        writeText(disk / "queue/logical_block_size", "512");
        // SCSI pads the vendor to 8 characters and the model to 16. The spaces are kept here, and
        // the tests expect the names without them.
        writeText(disk / "device/vendor", "Tavo    ");
        writeText(disk / "device/model", "MOLA-KR42 Card  ");
        writeText(disk / "sdb1/partition", "1");
        writeText(disk / "sdb1/ro", "0");
        writeText(disk / "sdb1/size", "30720");
        std::filesystem::create_directories(sys / "class/block");
        // The links in class/block lead from a bare name such as sdb1 to the device's folder, from
        // which the parent disk and its attributes are reached.
        std::filesystem::create_symlink(disk, sys / "class/block/sdb");
        std::filesystem::create_symlink(disk / "sdb1", sys / "class/block/sdb1");
    }

    platform::DiskArbitration& arb() { return machine->diskArbitration(); }

    // Members are destroyed in reverse order, so the folder, declared first, outlasts the bus
    // socket and the files in it.
    platformtest::TempDir dir;
    std::string dev;
    std::unique_ptr<PrivateBus> bus;
    std::unique_ptr<FakeUdisks> udisks;
    std::unique_ptr<platform::linuxhost::LinuxMachine> machine;
    platform::QueueDispatcher dispatcher;
};

TEST_F(LinuxDiskArbitrationTest, DescribesBlockObjectsFromPropertiesAndSysfs) {
    DiskSession s(arb());
    // The drive object is on the bus as well but is no disk, so just the two block devices are
    // listed.
    EXPECT_EQ(arb().presentDisks(), (std::vector<std::string>{"sdb", "sdb1"}));
    auto part = s.diskFromBsdName("/dev/sdb1");
    ASSERT_TRUE(part);
    // The whole description is compared, so the fields not set here are checked too: there must be
    // no volume path while nothing is mounted.
    DiskDescription expected;
    expected.mediaKind = "IOMedia";
    expected.mediaWhole = false;
    expected.mediaRemovable = true;
    expected.mediaEjectable = true;
    expected.mediaWritable = true;
    // The partition's entry in the device tree (the nodes here are empty files: no table is
    // found on them, so the scheme has no name of its own).
    expected.mediaPath = "IOService:/IOBlockStorageServices@sdb/Tavo MOLA-KR42 Card Media/IOPartitionScheme/sdb1@1";
    expected.bsdName = "sdb1";
    expected.mediaSize = static_cast<std::int64_t>(15 * kMiB);
    expected.mediaBlockSize = 512;
    expected.mediaName = "sdb1";
    // From the partition type 0x0c; the volume kind below comes from the file system type "vfat"
    // instead.
    expected.mediaContent = "Windows_FAT_32";
    expected.deviceVendor = "Tavo";
    expected.deviceModel = "MOLA-KR42 Card";
    expected.volumeKind = "msdos";
    expected.volumeName = "CARD";
    EXPECT_EQ(s.copyDescription(*part), expected);

    auto whole = s.diskFromBsdName("sdb");
    ASSERT_TRUE(whole);
    const auto d = s.copyDescription(*whole);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->mediaWhole, true);
    EXPECT_EQ(d->mediaName, "Tavo MOLA-KR42 Card Media");
    EXPECT_EQ(d->mediaContent, "FDisk_partition_scheme");
    EXPECT_EQ(d->mediaSize, static_cast<std::int64_t>(16 * kMiB));
    // The empty file system type of the whole disk gives no kind at all and not an empty one.
    EXPECT_FALSE(d->volumeKind);
    EXPECT_FALSE(s.diskFromBsdName("sdz"));
}

TEST_F(LinuxDiskArbitrationTest, MountUnmountRenameAndEject) {
    DiskSession s(arb());
    auto part = s.diskFromBsdName("sdb1");
    auto whole = s.diskFromBsdName("sdb");
    ASSERT_TRUE(part && whole);

    // The list reaches udisks2 as one text joined by commas, checked at the end.
    EXPECT_TRUE(s.mountAndWait(*part, 0, 5s, {"ro", "noexec"}).succeeded());
    EXPECT_EQ(s.copyDescription(*part)->volumePath, "/media/tester/CARD");
    EXPECT_TRUE(s.mountAndWait(*part, 0, 5s).succeeded()) << "AlreadyMounted is success";

    EXPECT_TRUE(s.unmountAndWait(*part, platform::kDiskUnmountOptionForce, 5s).succeeded());
    EXPECT_FALSE(s.copyDescription(*part)->volumePath);
    // udisks2 answers this one with its NotMounted error, so answered is true and the text is the
    // service's own, unlike the whole disk below.
    const auto notMounted = s.unmountAndWait(*part, 0, 5s);
    EXPECT_TRUE(notMounted.answered);
    ASSERT_TRUE(platform::isNotMountedDissenter(notMounted.dissenter));
    EXPECT_NE(notMounted.dissenter->text.value_or("").find("is not mounted"), std::string::npos);

    // The whole disk has no file system: not mounted, without asking; the whole-disk option
    // reaches its volume.
    const std::size_t asked = udisks->calls().size();
    EXPECT_TRUE(platform::isNotMountedDissenter(s.unmountAndWait(*whole, 0, 5s).dissenter));
    EXPECT_EQ(udisks->calls().size(), asked);
    // The option makes the request go to the mountable volume on the disk, which is why the
    // partition's description changes.
    EXPECT_TRUE(s.mountAndWait(*whole, platform::kDiskMountOptionWhole, 5s).succeeded());
    EXPECT_TRUE(s.copyDescription(*part)->volumePath);
    EXPECT_TRUE(s.unmountAndWait(*whole, platform::kDiskUnmountOptionWhole, 5s).succeeded());
    EXPECT_FALSE(s.copyDescription(*part)->volumePath);

    EXPECT_TRUE(s.renameAndWait(*part, "NEWNAME", 0, 5s).succeeded());
    EXPECT_EQ(s.copyDescription(*part)->volumeName, "NEWNAME");

    EXPECT_TRUE(s.ejectAndWait(*whole, 0, 5s).succeeded());
    udisks->failNext("Eject", "org.freedesktop.UDisks2.Error.Failed", "Error ejecting /dev/sdb: busy");
    // Asked for the partition, but it is the drive that gets ejected; the service's error text
    // comes back unchanged.
    const auto failed = s.ejectAndWait(*part, 0, 5s);
    ASSERT_TRUE(failed.dissenter);
    EXPECT_EQ(*failed.dissenter, (Dissenter{platform::kDiskStatusError, std::string("Error ejecting /dev/sdb: busy")}));

    const auto calls = udisks->calls();
    // Two mounts and two unmounts of the partition, one of each through the whole disk, the rename
    // and two ejects. The refused unmount of the whole disk adds nothing, and the mount answered
    // with AlreadyMounted does count.
    ASSERT_EQ(calls.size(), 9U);
    EXPECT_EQ(calls[0].member, "Mount");
    EXPECT_EQ(calls[0].path, kSdb1Path);
    EXPECT_EQ(calls[0].options, (std::map<std::string, std::string>{{"options", "ro,noexec"}}));
    // A call without options sends an empty map and not an empty "options" text.
    EXPECT_TRUE(calls[1].options.empty());
    EXPECT_EQ(calls[2].member, "Unmount");
    EXPECT_EQ(calls[2].options, (std::map<std::string, std::string>{{"force", "true"}}));
    EXPECT_TRUE(calls[3].options.empty());
    EXPECT_EQ(calls[4].member, "Mount");
    EXPECT_EQ(calls[5].member, "Unmount");
    EXPECT_EQ(calls[6].member, "SetLabel");
    EXPECT_EQ(calls[6].label, "NEWNAME");
    EXPECT_EQ(calls[7].member, "Eject");
    EXPECT_EQ(calls[7].path, kDrivePath);
    EXPECT_EQ(calls[8].member, "Eject") << "a partition ejects its drive";
    EXPECT_EQ(calls[8].path, kDrivePath);
}

// A mount udisks2 fails (the kernel refusing to write a UDF revision it only reads) is tried
// once more read-only when the caller left the mode open; a refusal of the caller's rights,
// or a mode the caller chose, is answered as it came.
TEST_F(LinuxDiskArbitrationTest, AFailedMountIsTriedAgainReadOnly) {
    DiskSession s(arb());
    auto part = s.diskFromBsdName("sdb1");
    ASSERT_TRUE(part);
    using Options = std::map<std::string, std::string>;
    const std::string refused = "Error mounting /dev/sdb1 at /media/tester/CARD: Permission denied";

    // The failure is used up by the first attempt, so the second mount goes through and the caller
    // sees a plain success.
    udisks->failNext("Mount", "org.freedesktop.UDisks2.Error.Failed", refused);
    EXPECT_TRUE(s.mountAndWait(*part, 0, 5s, {"noexec"}).succeeded());
    EXPECT_EQ(s.copyDescription(*part)->volumePath, "/media/tester/CARD");
    EXPECT_TRUE(s.unmountAndWait(*part, 0, 5s).succeeded());

    udisks->failNext("Mount", "org.freedesktop.UDisks2.Error.Failed", refused);
    // With "rw" a quiet read-only mount would not be what was asked for, so the first error is the
    // answer.
    const auto rw = s.mountAndWait(*part, 0, 5s, {"rw"});
    ASSERT_TRUE(rw.dissenter);
    EXPECT_EQ(*rw.dissenter, (Dissenter{platform::kDiskStatusError, refused}));

    // A lack of rights would stop a read-only mount just the same, so there is no second attempt.
    udisks->failNext("Mount", "org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain", "Not authorized");
    const auto denied = s.mountAndWait(*part, 0, 5s);
    ASSERT_TRUE(denied.dissenter);
    EXPECT_EQ(denied.dissenter->status, platform::kDiskStatusNotPermitted);
    EXPECT_FALSE(s.copyDescription(*part)->volumePath);

    const auto calls = udisks->calls();
    // The first request makes two calls, the failed one and its repetition; the unmount and the
    // two refused mounts make one each.
    ASSERT_EQ(calls.size(), 5U);
    EXPECT_EQ(calls[0].options, (Options{{"options", "noexec"}}));
    EXPECT_EQ(calls[1].member, "Mount");
    EXPECT_EQ(calls[1].options, (Options{{"options", "noexec,ro"}})) << "the same mount, read-only";
    EXPECT_EQ(calls[2].member, "Unmount");
    EXPECT_EQ(calls[3].options, (Options{{"options", "rw"}}));
    EXPECT_EQ(calls[4].member, "Mount");
    EXPECT_TRUE(calls[4].options.empty());
}

TEST_F(LinuxDiskArbitrationTest, AsyncCompletionRunsOnlyThroughTheDispatcher) {
    DiskSession s(arb());
    auto part = s.diskFromBsdName("sdb1");
    ASSERT_TRUE(part);
    // From here on the session delivers its answers through this queue.
    s.schedule(dispatcher);
    int completions = 0;
    // Starts out with a value, so that finding it empty at the end proves that the callback ran
    // and reported success.
    std::optional<Dissenter> got{Dissenter{}};
    s.mount(*part, 0, [&](const Disk& d, const std::optional<Dissenter>& dissenter) {
        EXPECT_EQ(d.bsdName(), "sdb1");
        ++completions;
        got = dissenter;
    });
    // Waits for the answer to be queued without draining. The count must still be 0 then, and
    // exactly one drained callback must make it 1.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (dispatcher.pending() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(completions, 0) << "the bus thread never calls the product";
    ASSERT_EQ(dispatcher.drain(), 1U);
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(got);
}

TEST_F(LinuxDiskArbitrationTest, ClaimHoldsAnExclusiveDescriptorOfTheNode) {
    DiskSession a(arb());
    DiskSession b(arb());
    auto part = a.diskFromBsdName("sdb1");
    ASSERT_TRUE(part);
    // Counted after the sessions and the disk exist, so the one descriptor more is the claim's
    // own.
    const int fds = platformtest::openFdCount();
    ASSERT_TRUE(a.claimAndWait(*part, 0, 5s).succeeded());
    EXPECT_EQ(platformtest::openFdCount(), fds + 1);
    // The first session holds the node, so the second is turned away as exclusive, although both
    // belong to the same process.
    const auto taken = b.claimAndWait(*part, 0, 5s);
    ASSERT_TRUE(taken.dissenter);
    EXPECT_EQ(taken.dissenter->status, platform::kDiskStatusExclusive);
    EXPECT_TRUE(a.unclaim(*part));
    // The refused claim must not leave the second session believing it holds the disk, and the
    // count below shows that no descriptor stayed open.
    EXPECT_FALSE(b.isClaimed(*part));
    EXPECT_EQ(platformtest::openFdCount(), fds);
}

TEST_F(LinuxDiskArbitrationTest, AppearedAndDisappearedWithTheLastDescription) {
    // A Kiv UDF volume written by our engine, on a node without sysfs.
    platformtest::CraftedUdf udf;
    // The identifier inside the image turns "udf" into "kivudf" below; udisks2 itself just says
    // "udf". The file has to be there before the object is announced, because the node is read to
    // find it.
    udf.pvdImplementation = platform::kEngineUdfImplementationId;
    const auto image = udf.build();
    {
        std::ofstream f(dev + "/sdc1", std::ios::binary);
        f.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }

    DiskSession s(arb());
    Events appeared{&s}, gone{&s};
    s.registerAppeared(DiskMatch::removableMedia(false), &recordEvent, &appeared);
    s.registerDisappeared(DiskMatch::removableMedia(false), &recordEvent, &gone);
    s.schedule(dispatcher);
    // Registering after the disk exists still reports it, once the session is scheduled.
    ASSERT_TRUE(drainUntil(dispatcher, [&] { return appeared.names.size() == 1; }));
    EXPECT_EQ(appeared.names[0], "sdb1") << "present volumes are reported once scheduled";

    // Announced in the order in which they refer to each other, so that the volume comes last,
    // when its drive and table are known.
    udisks->addObject(kDrive2Path, driveObject("MOLA-KR43 Card"));
    udisks->addObject(kSdcPath, wholeDiskObject(dev + "/sdc", image.size() + kMiB, kDrive2Path));
    udisks->addObject(kSdc1Path, volumeObject(dev + "/sdc1", image.size(), kDrive2Path, kSdcPath, "udf", "KIVCARD",
                                              "0x07"));
    ASSERT_TRUE(drainUntil(dispatcher, [&] { return appeared.names.size() == 2; }));
    EXPECT_EQ(appeared.names[1], "sdc1");
    ASSERT_TRUE(appeared.descriptions[1]);
    const DiskDescription& d = *appeared.descriptions[1];
    EXPECT_EQ(d.volumeKind, "kivudf");
    EXPECT_EQ(d.volumeName, "KIVCARD");
    EXPECT_EQ(d.mediaPath, kSdc1Path) << "without sysfs the object path names the node";
    EXPECT_EQ(d.mediaRemovable, true);
    // Follows from the partition type 0x07, whatever file system lies on it.
    EXPECT_EQ(d.mediaContent, "Windows_NTFS");
    EXPECT_EQ(d.deviceModel, "MOLA-KR43 Card");

    // With the node gone, its kind can no longer be read from the disk, so the description in the
    // callback has to be the one kept from before.
    std::filesystem::remove(dev + "/sdc1");  // the device is gone before udisks2 says so
    udisks->removeObject(kSdc1Path);
    ASSERT_TRUE(drainUntil(dispatcher, [&] { return gone.names.size() == 1; }));
    EXPECT_EQ(gone.names[0], "sdc1");
    ASSERT_TRUE(gone.descriptions[0]) << "the last description is readable in the callback";
    EXPECT_EQ(gone.descriptions[0]->volumeKind, "kivudf");
    EXPECT_EQ(gone.descriptions[0]->mediaPath, kSdc1Path);
    EXPECT_FALSE(s.diskFromBsdName("sdc1"));
    EXPECT_TRUE(s.diskFromBsdName("sdc")) << "only the volume went";
    EXPECT_EQ(appeared.names.size(), 2U) << "the whole disk is no volume";
}

TEST_F(LinuxDiskArbitrationTest, RequestsFailClearlyWhenUdisksGoes) {
    DiskSession s(arb());
    auto part = s.diskFromBsdName("sdb1");
    ASSERT_TRUE(part);
    // The connection closes and the name goes with it, while the session still holds a disk it
    // found earlier.
    udisks.reset();  // the service leaves the bus without a word
    const auto r = s.mountAndWait(*part, 0, 5s);
    // The failure comes as an answer and not as the time-out of 5 s, and it carries a text that
    // can be shown.
    EXPECT_TRUE(r.answered);
    ASSERT_TRUE(r.dissenter);
    EXPECT_EQ(r.dissenter->status, platform::kDiskStatusError);
    EXPECT_FALSE(r.dissenter->text.value_or("").empty());
}

TEST_F(LinuxDiskArbitrationTest, NoUdisksOnTheBusMeansNoDisks) {
    udisks.reset();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(arb().presentDisks().empty());
    EXPECT_FALSE(arb().describe("sdb1"));
    // The missing service must not hold the caller for long; both questions together have to stay
    // below this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    std::optional<Dissenter> answer;
    platform::DiskRequest request;
    request.op = DiskOp::Mount;
    request.bsdName = "sdb1";
    // Sent without a session. The callback writes to a local variable that is checked on the next
    // line, so it has to run before submit returns.
    arb().submit(request, [&](std::optional<Dissenter> d) { answer = d; });
    ASSERT_TRUE(answer) << "answered at once";
    EXPECT_EQ(answer->status, platform::kDiskStatusError);
    EXPECT_NE(answer->text.value_or("").find("udisks2"), std::string::npos);
}

// ---- pure pieces ----

TEST(UdisksDissenterTest, MapsErrors) {
    struct Row {
        DiskOp op;
        const char* name;
        const char* message;
        std::optional<Dissenter> expected;
    };
    // Two rules are easy to miss. AlreadyMounted counts as success for a mount alone; for an
    // unmount it is a general error. And an empty message is replaced by the error's name, so the
    // text of a dissenter says something even then.
    const std::vector<Row> rows = {
        {DiskOp::Unmount, "org.freedesktop.UDisks2.Error.NotMounted", "Device `/dev/sdb1' is not mounted",
         Dissenter{platform::kDiskStatusNotMounted, std::string("Device `/dev/sdb1' is not mounted")}},
        {DiskOp::Mount, "org.freedesktop.UDisks2.Error.AlreadyMounted", "Device is already mounted", std::nullopt},
        {DiskOp::Unmount, "org.freedesktop.UDisks2.Error.AlreadyMounted", "odd",
         Dissenter{platform::kDiskStatusError, std::string("odd")}},
        {DiskOp::Unmount, "org.freedesktop.UDisks2.Error.DeviceBusy", "target is busy",
         Dissenter{platform::kDiskStatusBusy, std::string("target is busy")}},
        {DiskOp::Mount, "org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain", "Not authorized",
         Dissenter{platform::kDiskStatusNotPermitted, std::string("Not authorized")}},
        {DiskOp::Rename, "org.freedesktop.UDisks2.Error.NotSupported", "no labels here",
         Dissenter{platform::kDiskStatusUnsupported, std::string("no labels here")}},
        {DiskOp::Eject, "org.freedesktop.DBus.Error.NoReply", "",
         Dissenter{platform::kDiskStatusError, std::string("org.freedesktop.DBus.Error.NoReply")}},
    };
    for (const Row& row : rows)
        EXPECT_EQ(platform::linuxhost::udisksDissenter(row.op, row.name, row.message), row.expected) << row.name;
}

TEST(DiskNamingTest, ContentAndVolumeKindNames) {
    EXPECT_EQ(platform::partitionSchemeContent("dos"), "FDisk_partition_scheme");
    EXPECT_EQ(platform::partitionSchemeContent("gpt"), "GUID_partition_scheme");
    // An unknown name gives no value instead of being passed through, unlike file system types
    // below, where "ext4" stays "ext4".
    EXPECT_FALSE(platform::partitionSchemeContent("atari"));
    const std::vector<std::pair<unsigned, std::optional<std::string>>> mbr = {
        {0x0B, "DOS_FAT_32"}, {0x0C, "Windows_FAT_32"}, {0x07, "Windows_NTFS"}, {0xAF, "Apple_HFS"}, {0x83, std::nullopt}};
    for (const auto& [type, name] : mbr) EXPECT_EQ(platform::mbrPartitionContent(type), name) << type;
    // A GUID is not translated to a name but put into capitals. It has to have its dashes and hold
    // hexadecimal digits, as the next two lines show.
    EXPECT_EQ(platform::gptPartitionContent("ebd0a0a2-b9e5-4433-87c0-68b6b72699c7"),
              "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    EXPECT_FALSE(platform::gptPartitionContent("ebd0a0a2b9e5443387c068b6b72699c7"));
    EXPECT_FALSE(platform::gptPartitionContent("zbd0a0a2-b9e5-4433-87c0-68b6b72699c7"));
    // "vfat" and "hfsplus" get other names, and the engine flag turns "udf" into "kivudf". An
    // empty type means no volume and gives no value.
    const std::vector<std::tuple<const char*, bool, std::optional<std::string>>> kinds = {
        {"vfat", false, "msdos"}, {"exfat", false, "exfat"}, {"hfsplus", false, "hfs"}, {"ntfs", false, "ntfs"},
        {"udf", false, "udf"},    {"udf", true, "kivudf"},   {"ext4", false, "ext4"},   {"", false, std::nullopt}};
    for (const auto& [type, engine, kind] : kinds) EXPECT_EQ(platform::volumeKindOfType(type, engine), kind) << type;
}

TEST(UdisksDescriptionTest, GptPartitionWithoutSysfsUsesTheProperties) {
    // The object table is filled by hand, so the description is checked without a bus: /d is the
    // drive, /t the whole disk with its table, /p the partition.
    UdisksObjects objects;
    objects["/d"]["org.freedesktop.UDisks2.Drive"] = {{"Model", std::string("QTR-S512 ")},
                                                      {"Vendor", std::string("Tavo")},
                                                      {"Removable", false},
                                                      {"MediaRemovable", false},
                                                      {"Ejectable", true}};
    objects["/t"]["org.freedesktop.UDisks2.Block"] = {{"Device", std::string("/dev/nvme0n1")}, {"Drive", std::string("/d")}};
    objects["/t"]["org.freedesktop.UDisks2.PartitionTable"] = {{"Type", std::string("gpt")}};
    objects["/p"]["org.freedesktop.UDisks2.Block"] = {{"Device", std::string("/dev/nvme0n1p2")},
                                                      {"Size", std::uint64_t{4096}},
                                                      {"ReadOnly", true},
                                                      {"IdUsage", std::string("filesystem")},
                                                      {"IdType", std::string("exfat")},
                                                      {"IdLabel", std::string()},
                                                      {"Drive", std::string("/d")}};
    objects["/p"]["org.freedesktop.UDisks2.Partition"] = {{"Type", std::string("ebd0a0a2-b9e5-4433-87c0-68b6b72699c7")},
                                                          {"Table", std::string("/t")},
                                                          {"Name", std::string("Backups")}};
    platform::linuxhost::LinuxPaths paths;
    platformtest::TempDir empty;
    // An empty folder serves as sysfs, so there is nothing to find about the device. The object
    // path then becomes the media path, and the block size stays unset because the properties do
    // not give it.
    paths.sysfs = empty.path();
    const auto d = platform::linuxhost::describeUdisksBlock(objects, "/p", paths);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bsdName, "nvme0n1p2");
    EXPECT_EQ(d->mediaPath, "/p");
    EXPECT_EQ(d->mediaRemovable, false);
    // Ejectable and removable are taken from the drive separately; here one is true and the other
    // false.
    EXPECT_EQ(d->mediaEjectable, true);
    EXPECT_EQ(d->mediaWritable, false);
    EXPECT_EQ(d->mediaSize, 4096);
    EXPECT_FALSE(d->mediaBlockSize);
    EXPECT_EQ(d->mediaName, "Backups");
    EXPECT_EQ(d->mediaContent, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    // The space at the end of the model is dropped, which also keeps the composed name of the
    // whole disk below free of a double space.
    EXPECT_EQ(d->deviceModel, "QTR-S512");
    EXPECT_EQ(d->volumeKind, "exfat");
    // An empty label counts as no name.
    EXPECT_FALSE(d->volumeName);
    EXPECT_FALSE(d->volumePath);
    const auto t = platform::linuxhost::describeUdisksBlock(objects, "/t", paths);
    ASSERT_TRUE(t);
    // Composed of vendor, model and "Media", since a whole disk has no partition name; the
    // partition above uses its own, "Backups".
    EXPECT_EQ(t->mediaName, "Tavo QTR-S512 Media");
    EXPECT_EQ(t->mediaContent, "GUID_partition_scheme");
    EXPECT_FALSE(platform::linuxhost::describeUdisksBlock(objects, "/d", paths)) << "a drive is no block device";
    EXPECT_FALSE(platform::linuxhost::describeUdisksBlock(objects, "/none", paths));
}

} // namespace
