/*
 * Checks how helper processes are started, waited for, ended and reaped, with shell scripts in
 * place of the helper and pkexec. Each script writes its environment and arguments to files beside
 * itself, which the tests read back once the script is known to have got that far. A launch gives
 * a child object that owns the process; one dropped while still running is reaped by a later
 * launch. The last test checks that a machine object uses the pkexec route unless another launcher
 * is set.
 */
#include "platform/linux/LinuxMachine.h"
#include "platform/linux/PkexecHelperLauncher.h"
#include "platform/linux/SpawnedHelper.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace platform;
using namespace platform::linuxhost;
using platformtest::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A stand-in helper: records its arguments and environment, then runs body.
std::string writeScript(const TempDir& tmp, const std::string& name, const std::string& body) {
    const std::string path = tmp.file(name);
    // The environment first: once the arguments are there, both are.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "cat /proc/$$/environ > '" << tmp.file(name + ".env") << "'\n"
                        << "printf '%s\\n' \"$@\" > '" << tmp.file(name + ".args") << "'\n"
                        << body << "\n";
    // The temporary stream above is closed at the end of its statement. That matters: Linux
    // refuses to execute a file still open for writing (ETXTBSY).
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// A file that does not exist also reads as "", so callers first make sure the script has written
// it.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits until the file exists (the script has started); false after 5 s.
bool waitForFile(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        // The shell creates the redirected file empty before printf fills it, so existing is not
        // enough; the size must be above zero.
        if (fs::exists(path) && fs::file_size(path) > 0)
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// State letter from /proc/<pid>/stat, or '\0' when the process is gone. The command name stands in
// parentheses and may itself hold spaces or parentheses, so the search is for the last ')': in "12
// (a) b) Z 1" the state is two characters after it.
char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto paren = all.rfind(')');
    return paren == std::string::npos || paren + 2 >= all.size() ? '\0' : all[paren + 2];
}

} // namespace

TEST(LinuxDirectLauncher, StartsWithArgumentsNoEnvironmentAndOurUid) {
    TempDir tmp;
    // With exec, sleep takes over the shell's process, so terminate() hits sleep itself and no
    // grandchild is left running.
    const std::string helper = writeScript(tmp, "helper", "exec sleep 30");
    auto launcher = makeDirectHelperLauncher(helper, {"--images", "/some dir"}, 7s);
    EXPECT_EQ(launcher->connectWindow(), 7s);
    int err = 0;
    auto child = launcher->launch("/tmp/sock path", err);
    ASSERT_NE(child, nullptr) << err;
    EXPECT_GT(child->expectedPid(), 0);
    EXPECT_EQ(child->expectedUid(), ::getuid());
    ASSERT_TRUE(waitForFile(tmp.file("helper.args")));
    // The socket path comes first, then the extra arguments in order. One line per argument shows
    // that a space does not split one.
    EXPECT_EQ(slurp(tmp.file("helper.args")), "/tmp/sock path\n--images\n/some dir\n");
    // /proc/<pid>/environ shows what was passed at exec, so variables the shell sets for itself do
    // not appear.
    EXPECT_EQ(slurp(tmp.file("helper.env")), "") << "no environment";

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(child->waitFor(100ms));
    const auto waited = std::chrono::steady_clock::now() - start;
    // Slightly under the 100 ms asked for, to allow for clock rounding.
    EXPECT_GE(waited, 90ms);
    EXPECT_LT(waited, 3s) << "the wait is bounded";

    child->terminate();
    EXPECT_TRUE(child->waitFor(5s));
    // The process was reaped by the wait before, so this answer must come from the remembered
    // status; a second waitpid would find no such child.
    EXPECT_TRUE(child->waitFor(0ms)) << "an ended helper stays ended";
    const pid_t pid = child->expectedPid();
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "reaped, no zombie";
    child->terminate();  // harmless once reaped
}

TEST(LinuxDirectLauncher, ExitStatusAndMissingProgram) {
    TempDir tmp;
    auto launcher = makeDirectHelperLauncher(writeScript(tmp, "quick", "exit 3"));
    int err = 0;
    auto child = launcher->launch("s", err);
    ASSERT_NE(child, nullptr);
    ASSERT_TRUE(child->waitFor(5s));
    // waitStatus() is reached through the concrete type, and is read only after waitFor() has
    // returned true.
    auto* spawned = dynamic_cast<SpawnedHelper*>(child.get());
    ASSERT_NE(spawned, nullptr);
    EXPECT_TRUE(WIFEXITED(spawned->waitStatus()));
    EXPECT_EQ(WEXITSTATUS(spawned->waitStatus()), 3);

    err = 0;
    // A program that cannot be started is reported by launch() itself, as null with the errno, not
    // as a child that exits at once.
    EXPECT_EQ(makeDirectHelperLauncher(tmp.file("none"))->launch("s", err), nullptr);
    EXPECT_EQ(err, ENOENT);
}

TEST(LinuxDirectLauncher, LeavesOtherChildrenAndSignalsAlone) {
    struct sigaction before {};
    // A null new action only reads the current one; it is compared again at the end to show that
    // SIGCHLD handling was left untouched.
    ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &before), 0);
    // Another child of this process that ends first: its status belongs to its owner.
    pid_t other = -1;
    char* const argv[] = {const_cast<char*>("true"), nullptr};
    char* const envp[] = {nullptr};
    ASSERT_EQ(::posix_spawn(&other, "/bin/true", nullptr, nullptr, argv, envp), 0);

    TempDir tmp;
    auto launcher = makeDirectHelperLauncher(writeScript(tmp, "h", "sleep 0.2"));
    int err = 0;
    auto child = launcher->launch("s", err);
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(child->waitFor(5s));

    int status = 0;
    // Had the launcher waited for any child instead of its own pid, this status would be gone and
    // the call would fail with ECHILD.
    EXPECT_EQ(::waitpid(other, &status, 0), other) << "the other child was not reaped by the launcher";
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    EXPECT_EQ(after.sa_flags, before.sa_flags);
}

TEST(LinuxDirectLauncher, DroppedHelperIsReapedLater) {
    TempDir tmp;
    auto launcher = makeDirectHelperLauncher(writeScript(tmp, "h", "exec sleep 0.3"));
    int err = 0;
    auto child = launcher->launch("s", err);
    ASSERT_NE(child, nullptr);
    const pid_t pid = child->expectedPid();
    child.reset();  // still running: remembered
    // Wait until it has ended and is a zombie.
    for (int i = 0; i < 500 && processState(pid) != 'Z'; ++i)
        std::this_thread::sleep_for(10ms);
    // Being a zombie shows that nobody has reaped it yet, and keeps the pid from being reused, so
    // the check after the next launch is about this very process.
    ASSERT_EQ(processState(pid), 'Z');
    // The next launch reaps it.
    auto next = makeDirectHelperLauncher(writeScript(tmp, "n", "exit 0"))->launch("s", err);
    ASSERT_NE(next, nullptr);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "no zombie left";
    EXPECT_TRUE(next->waitFor(5s));
    // Nothing is left to reap: the launch took the dropped helper and next was waited for by its
    // owner.
    EXPECT_EQ(SpawnedHelper::reapAbandoned(), 0U);
}

TEST(LinuxPkexecLauncher, RunsTheHelperThroughPkexecAsRoot) {
    TempDir tmp;
    const std::string pkexec = writeScript(tmp, "pkexec", "exit 0");
    const std::string helper = writeScript(tmp, "deviceHelper", "exit 0");
    PkexecHelperLauncher launcher(helper, pkexec);
    EXPECT_EQ(launcher.connectWindow(), 120s);
    int err = 0;
    auto child = launcher.launch("/run/user/1/orlune-x/sock", err);
    ASSERT_NE(child, nullptr) << err;
    // The uid is what the helper will have once pkexec has raised it. The script here runs as the
    // user, so this is an expectation and not a reading of the process.
    EXPECT_EQ(child->expectedUid(), 0U);
    EXPECT_GT(child->expectedPid(), 0);
    EXPECT_TRUE(child->waitFor(5s));
    // pkexec gets the program to run as its first argument, and the socket path is passed on to
    // that program.
    EXPECT_EQ(slurp(tmp.file("pkexec.args")), helper + "\n/run/user/1/orlune-x/sock\n");
    EXPECT_EQ(slurp(tmp.file("pkexec.env")), "") << "pkexec gets no environment";
}

TEST(LinuxPkexecLauncher, MissingPiecesAndHelperPath) {
    TempDir tmp;
    const std::string present = writeScript(tmp, "present", "exit 0");
    int err = 0;
    EXPECT_EQ(PkexecHelperLauncher(tmp.file("no-helper"), present).launch("s", err), nullptr);
    EXPECT_EQ(err, ENOENT);
    err = 0;
    EXPECT_EQ(PkexecHelperLauncher(present, tmp.file("no-pkexec")).launch("s", err), nullptr);
    EXPECT_EQ(err, ENOENT);

    // A relative helper or pkexec would be found from wherever the program runs.
    const fs::path cwd = fs::current_path();
    // From here "present" does exist relative to the working folder, so the ENOENT below comes
    // from the path being relative and not from a missing file.
    fs::current_path(tmp.path());
    err = 0;
    EXPECT_EQ(PkexecHelperLauncher("present", present).launch("s", err), nullptr);
    EXPECT_EQ(err, ENOENT);
    err = 0;
    EXPECT_EQ(PkexecHelperLauncher(present, "present").launch("s", err), nullptr);
    EXPECT_EQ(err, ENOENT);
    // The working folder belongs to the whole process, so it is put back for the code and tests
    // that follow.
    fs::current_path(cwd);

    // The product's launcher starts the installed helper only, even when a copy lies next to
    // the running program.
    std::error_code ec;
    const fs::path beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / "deviceHelper";
    // A decoy that could be run; helperPath() must ignore it and name the install folder set at
    // build time.
    std::ofstream(beside) << "#!/bin/sh\nexit 0\n";
    fs::permissions(beside, fs::perms::owner_all, ec);
    EXPECT_EQ(PkexecHelperLauncher().helperPath(), std::string(ORLUNE_HELPER_INSTALL_DIR) + "/deviceHelper");
    fs::remove(beside, ec);
}

TEST(LinuxMachine, ServicesOfTheRealMachine) {
    TempDir tmp;
    LinuxPaths paths;
    // An empty sysfs means no disks and no modules, whatever hardware the test machine has.
    paths.sysfs = tmp.path();
    LinuxMachine m(paths);
    EXPECT_STREQ(m.backendName(), "linux");
    EXPECT_TRUE(m.userClients().services("IOMediaBSDClient").empty());
    std::unique_ptr<UserClientConnection> conn;
    EXPECT_EQ(m.userClients().open(1, 0, conn), kReturnNoDevice) << "no disk, no driver service";
    EXPECT_EQ(conn, nullptr);
    std::string version;
    EXPECT_EQ(m.drivers().version("/Library/Extensions/Kiv.kext", version), DriverVersionResult::NotPresent);
    EXPECT_EQ(m.helperLauncher().connectWindow(), 120s) << "pkexec route by default";
    m.setHelperLauncher(makeDirectHelperLauncher("/bin/true", {}, 3s));
    EXPECT_EQ(m.helperLauncher().connectWindow(), 3s);
    // Null does not leave the machine without a launcher; it brings back the default one, as the
    // 120 s window shows.
    m.setHelperLauncher(nullptr);
    EXPECT_EQ(m.helperLauncher().connectWindow(), 120s);
}
