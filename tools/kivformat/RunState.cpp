/*
 * Keeps the process-wide state of one run and turns Ctrl-C into messages, a cancel request or an
 * immediate exit. The signal handler counts the press and wakes a detached watcher thread through
 * a pipe; the working thread polls cancelRequested(). The flags set as the run proceeds decide
 * what the watcher says and how endingSentence() describes the medium. The created image sits
 * behind a mutex, since the working thread and the watcher can both come to remove it.
 */
#include "RunState.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kivformat {

namespace {

std::atomic<int> gInterrupts{0};
int gWake[2] = {-1, -1};  // the handler writes to [1], the watcher reads [0]

std::atomic<bool> gStarted{false};
std::atomic<bool> gCancellable{false};
std::atomic<bool> gWritten{false};
std::atomic<bool> gWritesDone{false};
std::atomic<bool> gUntilWritten{false};
std::atomic<const char*> gOperation{"format"};

std::mutex gImageMutex;
std::string gCreatedImage;
dev_t gCreatedDev = 0;
ino_t gCreatedIno = 0;

// Async-signal-safe: an atomic increment and write(2), errno kept.
extern "C" void onInterrupt(int) {
    // The signal can land between a failed call and the reading of its errno, which write() could
    // overwrite.
    const int saved = errno;
    gInterrupts.fetch_add(1, std::memory_order_relaxed);
    const char byte = 1;
    (void)!::write(gWake[1], &byte, 1);
    errno = saved;
}

void say(const std::string& text) {
    std::fprintf(stderr, "kivformat: %s\n", text.c_str());
    std::fflush(stderr);
}

void watch() {
    int seen = 0;
    char byte = 0;
    for (;;) {
        const ssize_t n = ::read(gWake[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        // One byte is one press, so presses that arrive while a message is being printed wait in
        // the pipe and are still counted.
        ++seen;
        if (seen >= 2) {
            say(endingSentence(Ending::Stopped));
            // _exit() does not flush stdio buffers, so output still held for stdout would be lost.
            // It also skips destructors, which is why endingSentence() has already removed the
            // image.
            std::fflush(stdout);
            ::_exit(kInterruptedExit);
        }
        const std::string operation = gOperation.load();
        // The order of the tests matters: finished writing outranks cancellable, or a run past its
        // last write would be told it is cancelling. A repair that set cancellableUntilWritten()
        // moves from the cancelling message to the one that it goes on once mediumWritten() is
        // true.
        if (!gStarted.load())
            say("stopping: the " + operation + " will not start (Ctrl-C again ends the tool at once)");
        else if (gWritesDone.load())
            say("the " + operation + " has written all it writes and is finishing (Ctrl-C again ends the tool at once)");
        else if (gCancellable.load() && !(gUntilWritten.load() && mediumWritten()))
            say("cancelling: the " + operation +
                " stops at the next step that allows it (Ctrl-C again ends the tool at once)");
        else if (gCancellable.load())
            say("the " + operation + " has begun writing and cannot be stopped midway: it goes on (Ctrl-C again ends the tool at once)");
        else
            say("this " + operation + " cannot be stopped midway and goes on (Ctrl-C again ends the tool at once)");
    }
}

} // namespace

void watchInterrupts() {
    // The pipe must exist before the handler is installed, because the handler writes to it. A
    // press before the watcher starts leaves its byte waiting there.
    if (::pipe2(gWake, O_CLOEXEC) != 0) return;  // no pipe: Ctrl-C keeps its default, ending the tool
    struct sigaction action{};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    // The engine's device I/O must not see EINTR.
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, nullptr) != 0) return;
    std::thread(watch).detach();
}

void nameOperation(const char* operation) { gOperation.store(operation); }

bool cancelRequested() { return gInterrupts.load(std::memory_order_relaxed) > 0; }

void formatStarted(bool cancellable) {
    // Stored before gStarted, so that a watcher that sees the run as started also sees this
    // answer.
    gCancellable.store(cancellable);
    gStarted.store(true);
}

bool formatWasStarted() { return gStarted.load(); }

void markWritten() { gWritten.store(true, std::memory_order_relaxed); }

bool mediumWritten() { return gWritten.load(std::memory_order_relaxed); }

void markWritesDone() { gWritesDone.store(true); }

void cancellableUntilWritten() { gUntilWritten.store(true); }

void imageCreated(const std::string& path, dev_t dev, ino_t ino) {
    std::lock_guard<std::mutex> lock(gImageMutex);
    gCreatedImage = path;
    gCreatedDev = dev;
    gCreatedIno = ino;
}

std::string removeCreatedImage() {
    std::lock_guard<std::mutex> lock(gImageMutex);
    std::string path;
    // Takes the path out of the shared state, so a second call finds nothing and the removal is
    // tried once, even if it fails.
    path.swap(gCreatedImage);
    if (path.empty()) return path;
    struct stat st {};
    // lstat() does not follow a symbolic link put at the name, and device and inode must both
    // match the file this run made.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != gCreatedDev ||
        st.st_ino != gCreatedIno || ::unlink(path.c_str()) != 0)
        return {};
    return path;
}

std::string endingSentence(Ending ending) {
    const char* verb = ending == Ending::Cancelled ? "cancelled" : ending == Ending::Failed ? "failed" : "stopped";
    const bool written = mediumWritten();
    // Returns before removeCreatedImage(), so a new image that is completely written is kept.
    if (ending == Ending::Stopped && gWritesDone.load())
        return std::string("stopped after the ") + gOperation.load() +
               " finished writing: the medium holds the complete volume (it was not mounted again)";
    std::string text = std::string(verb) + (written ? " after writing began: " : " before anything was written: ");
    // Removing the image replaces the sentence about the medium: a cancelled run with a new image
    // x.img and no writes gives "cancelled before anything was written: the image x.img this run
    // made is removed".
    const std::string removed = removeCreatedImage();
    if (!removed.empty()) return text + "the image " + removed + " this run made is removed";
    return text + (written ? "the medium holds an incomplete volume" : "the medium is unchanged");
}

} // namespace kivformat
