#pragma once
// kivdevices --watcher: the program's device watcher (card and storage watches) on the
// installed machine, in a Qt main loop, printing what it posts and what it lists.
#include <csignal>

namespace platform::sim {
class Lab;
}

namespace kivdevices {

// Starts the watcher on the installed machine (platform::machine()), prints one line per
// notification, then its lists once the start's devices are listed (their objects are made on
// the watcher's worker; card volumes are read behind and told as "Kiv_Volume"), and runs
// until one of stopSignals (blocked by the caller before any thread started) arrives. lab:
// the lab the machine belongs to, whose events from other processes are then followed; null
// for this machine. Answers the exit status; raises std::runtime_error when the watcher cannot
// run.
int runWatcher(int argc, char** argv, platform::sim::Lab* lab, const sigset_t& stopSignals);

}  // namespace kivdevices
