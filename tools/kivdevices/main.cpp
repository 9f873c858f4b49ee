// kivdevices: a developer tool that lists the device tree of the simulated machine of a lab or
// of the real machine, one line per entry indented by depth (name, class, path, properties),
// and with --watch reports entries as they come ("+ PATH CLASS") and go ("- PATH") until it is
// stopped (SIGINT, SIGTERM). With --watcher it runs the program's device watcher instead and
// prints what the watcher posts and lists (WatcherRun.h).
//
// Exit status: 0 done, 1 the machine could not be read, 2 bad usage.
#include "OptionValue.h"
#include "StopSignals.h"
#include "UsageError.h"
#include "UserLab.h"
#include "WatcherRun.h"

#include "backend/Backend.h"
#include "platform/DeviceTree.h"
#include "platform/Dispatcher.h"
#include "platform/Machine.h"
#include "platform/sim/Lab.h"
#include "smartdriver/GLDSMARTDriver.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::DeviceEntry;
using platform::DeviceTree;

const char* const kUsage =
    "usage: kivdevices [--backend=sim|linux] [--lab=FOLDER] [--watch | --watcher]\n"
    "\n"
    "Lists the device tree, one line per entry indented by its depth: name, class, registry\n"
    "path and properties. A valued option is given as --name=VALUE or --name VALUE.\n"
    "  --backend=sim    the simulated machine of a lab (the default)\n"
    "  --backend=linux  this machine\n"
    "  --lab=FOLDER     the lab (sim; default: $XDG_DATA_HOME/orlune/lab or\n"
    "                   ~/.local/share/orlune/lab, copied from the default lab on first use)\n"
    "  --watch          then prints \"+ PATH CLASS\" for each entry that appears and \"- PATH\" for\n"
    "                   each that goes (on a lab: as the lab tool changes it), until stopped\n"
    "  --watcher        instead of listing, runs the program's device watcher (cards, readers\n"
    "                   and storage drives) and prints each notification it posts (name; kind,\n"
    "                   serial number and disk of its object; for a MOLA-KW500 half also\n"
    "                   pair=\"A, B\", both halves' serial numbers), then its lists once the\n"
    "                   devices present are reported, until stopped\n"
    "Exit status: 0 done, 1 the machine could not be read, 2 bad usage.\n";

using toollab::UsageError;

struct Options {
    std::string backend = "sim";
    std::optional<std::string> lab;
    bool watch = false;
    bool watcher = false;
    bool help = false;
};

Options readOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        std::string value;
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (toollab::optionValue(argc, argv, i, "--backend", value)) {
            o.backend = value;
            if (o.backend != "sim" && o.backend != "linux")
                throw UsageError("--backend: \"" + o.backend + "\" is neither sim nor linux");
        } else if (toollab::optionValue(argc, argv, i, "--lab", value)) {
            o.lab = value;
        } else if (toollab::flag(argv, i, "--watch")) {
            o.watch = true;
        } else if (toollab::flag(argv, i, "--watcher")) {
            o.watcher = true;
        } else {
            throw UsageError("unknown argument \"" + a + "\"");
        }
    }
    if (o.lab && o.backend != "sim") throw UsageError("--lab is for the simulated machine (--backend=sim)");
    if (o.watch && o.watcher) throw UsageError("--watch and --watcher exclude each other");
    return o;
}

// What the tool has told of each entry it listed or saw come: its path, for when it goes
// (a detached entry has no path any more).
using KnownPaths = std::map<std::uint64_t, std::string>;

std::string pathText(const DeviceTree& tree, const DeviceEntry& e) {
    std::string path;
    const int r = tree.path(e, path);
    if (r == platform::kReturnSuccess) return path;
    char buf[48];
    std::snprintf(buf, sizeof buf, "<path unreadable: 0x%x>", static_cast<unsigned>(r));
    return buf;
}

void list(const DeviceTree& tree, const DeviceEntry& e, int depth, KnownPaths& known) {
    std::string name;
    if (const int r = tree.name(e, name); r != platform::kReturnSuccess) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "<name unreadable: 0x%x>", static_cast<unsigned>(r));
        name = buf;
    }
    const std::string path = pathText(tree, e);
    known[e.id()] = path;
    std::string line(static_cast<std::size_t>(depth) * 2, ' ');
    line += name + "  <" + tree.className(e) + ">  " + path;
    for (const auto& [key, value] : tree.properties(e)) line += "  \"" + key + "\"=" + value.describe();
    std::printf("%s\n", line.c_str());
    std::vector<DeviceEntry> children;
    if (const int r = tree.children(e, children); r != platform::kReturnSuccess) {
        std::printf("%*s<children unreadable: 0x%x>\n", (depth + 1) * 2, "", static_cast<unsigned>(r));
        return;
    }
    for (const DeviceEntry& c : children) list(tree, c, depth + 1, known);
}

struct Watch {
    std::unique_ptr<platform::Notification> came;
    std::unique_ptr<platform::Notification> went;
};

// Reports entries as they come and go. The notifications are delivered through the queue the
// main loop drains, so all printing happens on the main thread.
Watch subscribe(DeviceTree& tree, platform::QueueDispatcher& queue, KnownPaths& known) {
    Watch w;
    w.came = tree.notifyFirstMatch(platform::EntryMatch{}, queue, [&tree, &known](const DeviceEntry& e) {
        const std::string path = pathText(tree, e);
        known[e.id()] = path;
        std::printf("+ %s %s\n", path.c_str(), tree.className(e).c_str());
    });
    w.went = tree.notifyTerminated(platform::EntryMatch{}, queue, [&tree, &known](const DeviceEntry& e) {
        const auto it = known.find(e.id());
        std::string name;
        tree.name(e, name);
        std::printf("- %s\n", it != known.end() ? it->second.c_str() : name.c_str());
        if (it != known.end()) known.erase(it);
    });
    return w;
}

// Drains the queue until SIGINT or SIGTERM (blocked, so they are taken here).
void runUntilStopped(platform::QueueDispatcher& queue, const sigset_t& stopSignals) {
    const timespec tick{0, 50 * 1000 * 1000};  // how often the queue is looked at
    for (;;) {
        queue.drain();
        std::fflush(stdout);
        const int sig = ::sigtimedwait(&stopSignals, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM) break;
    }
}

int run(int argc, char** argv) {
    const Options o = readOptions(argc, argv);
    if (o.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // Stop signals are taken by the watch loop, not by a handler.
    const sigset_t stopSignals = toollab::stopSignals();
    if (o.watch || o.watcher) ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // The queue and what the callbacks fill outlive the machine, whose threads may post to the
    // queue until the machine is gone.
    platform::QueueDispatcher queue;
    KnownPaths known;
    std::unique_ptr<platform::sim::Lab> lab;
    std::unique_ptr<platform::Machine> machine;
    DeviceTree* tree = nullptr;
    if (o.backend == "sim") {
        std::string folder;
        if (o.lab) {
            folder = *o.lab;
        } else {
            const auto user = toollab::userLab(ORLUNE_DEFAULT_LAB);
            if (!user) throw UsageError("neither XDG_DATA_HOME nor HOME is set: name a lab with --lab");
            folder = *user;
        }
        // The SMART pass-through driver attaches above the lab's drives, as on the program's
        // machines: registered before the machine lists a service.
        registerGLDSMARTDriver();
        lab = platform::sim::Lab::load(folder);
        tree = &lab->machine().deviceTree();
    } else {
        machine = backend::makeMachine("linux");
        tree = &machine->deviceTree();
    }

    if (o.watcher) {
        platform::ScopedMachine installed(lab ? static_cast<platform::Machine&>(lab->machine()) : *machine);
        return kivdevices::runWatcher(argc, argv, lab.get(), stopSignals);
    }

    // Subscribed before listing, so that nothing that comes meanwhile is missed (on the real
    // machine such an entry may be told twice).
    Watch w;
    if (o.watch) w = subscribe(*tree, queue, known);
    std::vector<DeviceEntry> children;
    if (const int r = tree->children(tree->root(), children); r != platform::kReturnSuccess) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "the device tree cannot be read: error 0x%x", static_cast<unsigned>(r));
        throw std::runtime_error(buf);
    }
    for (const DeviceEntry& e : children) list(*tree, e, 0, known);
    if (!o.watch) return 0;
    std::fflush(stdout);
    if (lab) lab->watchEvents();
    runUntilStopped(queue, stopSignals);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        return run(argc, argv);
    } catch (const toollab::UsageError& e) {
        std::fprintf(stderr, "kivdevices: %s\n\n%s", e.what(), kUsage);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kivdevices: %s\n", e.what());
        return 1;
    }
}
