// The privileged helper's pass-through sessions and its refusals, with the helper programs
// started through the launcher seam (directly, no pkexec): the tests' helper opens image files
// of one folder and answers commands from a scripted executor (tests/support/TestHelperMain.cpp
// says how); the installed helper refuses everything that is not a node of the maker's.
#include "engine/support/DeviceTestSupport.h"
#include "platform/support/HelperTestSupport.h"

#include "helper/HelperServer.h"
#include "platform/Privileged.h"
#include "platform/linux/LinuxMachine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

platform::HelperCommand command(std::vector<std::uint8_t> cdb, std::uint8_t direction, std::uint32_t length) {
    platform::HelperCommand cmd{};
    std::copy(cdb.begin(), cdb.end(), cmd.cdb);
    cmd.cdbLength = static_cast<std::uint8_t>(cdb.size());
    cmd.direction = direction;
    cmd.senseLength = 24;
    cmd.timeoutMs = 10000;
    if (direction == platform::kHelperDataIn) cmd.dataInLength = length;
    if (direction == platform::kHelperDataOut) cmd.dataOutLength = length;
    return cmd;
}

std::vector<std::string> lines(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class HelperSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(image) << "KIV image bytes";
        std::ofstream(drive) << "drive image bytes";
    }

    std::unique_ptr<platform::HelperLauncher> testHelper() {
        return platform::linuxhost::makeDirectHelperLauncher(ORLUNE_TEST_HELPER, {allowed.path()}, 10s);
    }

    // Starts a session of the tests' helper on path (a card reader's node, or drive for a
    // storage drive's).
    void startSession(int flags) { startSession(flags, image); }
    void startSession(int flags, const std::string& path) {
        launcher = testHelper();
        ASSERT_EQ(platform::HelperSession::start(*launcher, path, flags, session), 0);
        ASSERT_NE(session, nullptr);
    }
    // Runs cmd in the session; the answer lands in reply, sense and data.
    int run(const platform::HelperCommand& cmd, const void* dataOut = nullptr) {
        return session->execute(cmd, dataOut, reply, sense, data);
    }
    int run(std::uint8_t opcode) { return run(command({opcode, 0, 0, 0, 0, 0}, platform::kHelperDataNone, 0)); }

    devtest::TempDir allowed;
    std::string image = allowed / "card.img";   // the tests' helper takes it for a card reader
    std::string drive = allowed / "drive.img";  // ... and this for a storage drive
    std::string log = allowed / "commands.log";
    std::unique_ptr<platform::HelperLauncher> launcher;
    std::unique_ptr<platform::HelperSession> session;
    platform::HelperCommandReply reply{};
    std::uint8_t sense[platform::kHelperMaxSense] = {};
    std::vector<std::uint8_t> data;
};

TEST_F(HelperSessionTest, VendorCommandsRunInTheHelperWithSenseAndData) {
    startSession(O_RDWR | O_NONBLOCK);
    EXPECT_TRUE(session->usableFor(10s));

    // The reader's version query: 16 bytes in, all of them back.
    ASSERT_EQ(run(command({0xFC, 0x00, 0xC3, 0x04, 0x00, 0x00, 0, 0, 0, 0, 0, 0}, platform::kHelperDataIn, 16)), 0);
    EXPECT_EQ(reply.err, 0U);
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(reply.senseLength, 0);
    EXPECT_EQ(reply.resid, 4);
    ASSERT_EQ(data.size(), 16U);
    for (std::size_t i = 0; i < data.size(); ++i) EXPECT_EQ(data[i], static_cast<std::uint8_t>(0xC3 + i)) << i;

    // A command that comes back with a condition: status and sense as the device gave them,
    // cut to the length asked for.
    auto checked = command({0xFB, 0xEE, 0x00, 0x00, 0x00, 0x00}, platform::kHelperDataNone, 0);
    checked.senseLength = 14;
    ASSERT_EQ(run(checked), 0);
    EXPECT_EQ(reply.err, 0U);
    EXPECT_EQ(reply.status, 2);
    ASSERT_EQ(reply.senseLength, 14);
    EXPECT_EQ(sense[0], 0x70);
    EXPECT_EQ(sense[2] & 0x0F, 0x05);
    EXPECT_EQ(sense[12], 0x24);
    EXPECT_TRUE(data.empty());

    // A transport failure reaches the caller as the host status.
    ASSERT_EQ(run(command({0xF7, 0x00, 0x00, 0x00, 0x03, 0x00}, platform::kHelperDataNone, 0)), 0);
    EXPECT_EQ(reply.hostStatus, 3);

    // Data out arrives whole: the flash-write shape, a 1024-byte header and a chunk.
    std::vector<std::uint8_t> out(66560);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7);
    unsigned sum = 0;
    for (auto b : out) sum += b;
    ASSERT_EQ(run(command({0xFC, 0x00, 0xC2, 0x01, 0x00, 0x01, 0x04, 0x00, 0, 0, 0, 0}, platform::kHelperDataOut,
                          static_cast<std::uint32_t>(out.size())),
                  out.data()),
              0);
    EXPECT_EQ(reply.err, 0U);

    session.reset();  // the helper ends with the session
    const auto executed = lines(log);
    ASSERT_EQ(executed.size(), 4U) << "one helper ran all four commands";
    EXPECT_EQ(executed[0], "FC 00 C3 04 00 00 00 00 00 00 00 00 out=0 sum=0");
    EXPECT_EQ(executed[3], "FC 00 C2 01 00 01 04 00 00 00 00 00 out=66560 sum=" + std::to_string(sum & 0xFF));
}

TEST_F(HelperSessionTest, OpcodesOutsideTheAllowListAreRefusedAndTheSessionGoesOn) {
    startSession(O_RDWR);
    // FORMAT UNIT, WRITE BUFFER (firmware download), SECURITY PROTOCOL OUT, MODE SELECT(10).
    for (const int opcode : {0x04, 0x3B, 0xB5, 0x55}) {
        ASSERT_EQ(run(static_cast<std::uint8_t>(opcode)), 0) << opcode;
        EXPECT_EQ(reply.err, static_cast<std::uint32_t>(EPERM)) << opcode;
        EXPECT_EQ(reply.senseLength, 0);
    }
    // Allowed: the vendor sets and the product's standard commands.
    for (const int opcode : {0xF7, 0xFB, 0xFC, 0x00, 0x12, 0x1B, 0x25, 0x28, 0x2A, 0x5A}) {
        ASSERT_EQ(run(static_cast<std::uint8_t>(opcode)), 0) << opcode;
        EXPECT_EQ(reply.err, 0U) << opcode;
    }
    session.reset();
    const auto executed = lines(log);
    ASSERT_EQ(executed.size(), 10U) << "no refused opcode reached the device";
    EXPECT_EQ(executed.front().substr(0, 2), "F7");
}

// The storage disks' ATA forms run only as the SMART reads of their pass-through driver: one
// 512-byte sector of IDENTIFY DEVICE, SMART READ DATA or READ THRESHOLDS; only on a storage
// drive, and there also in a session opened read-only.
TEST_F(HelperSessionTest, AtaFormsRunOnlyAsTheSmartReads) {
    using Cdb = std::vector<std::uint8_t>;
    const Cdb identify12 = {0xA1, 0x08, 0x0E, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA0, 0xEC, 0x00, 0x00};
    const Cdb data12 = {0xA1, 0x08, 0x0E, 0xD0, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00};
    const Cdb data16 = {0x85, 0x08, 0x0E, 0x00, 0xD0, 0x00, 0x01, 0x00, 0x00, 0x00, 0x4F, 0x00, 0xC2, 0x00, 0xB0, 0x00};
    const Cdb thresholdsDf = {0xDF, 0x10, 0x00, 0x02, 0x00, 0xD1, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xB0};
    const Cdb identifyDf = {0xDF, 0x10, 0x00, 0x02, 0x00, 0xD0, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xEC};
    auto with = [](Cdb cdb, std::size_t at, std::uint8_t value) {
        cdb[at] = value;
        return cdb;
    };
    struct Row {
        const char* name;
        Cdb cdb;
        std::uint8_t direction;
        std::uint32_t length;
        bool runs;
    };
    const std::vector<Row> rows = {
        {"identify (12)", identify12, platform::kHelperDataIn, 512, true},
        {"SMART data (12)", data12, platform::kHelperDataIn, 512, true},
        {"SMART data (16)", data16, platform::kHelperDataIn, 512, true},
        {"thresholds (16)", with(data16, 4, 0xD1), platform::kHelperDataIn, 512, true},
        {"thresholds (0xDF)", thresholdsDf, platform::kHelperDataIn, 512, true},
        {"identify (0xDF)", identifyDf, platform::kHelperDataIn, 512, true},
        {"security erase (12)", with(identify12, 9, 0xF4), platform::kHelperDataIn, 512, false},
        {"SMART write log (16)", with(data16, 4, 0xD6), platform::kHelperDataIn, 512, false},
        {"PIO data out (12)", with(data12, 1, 0x0A), platform::kHelperDataIn, 512, false},
        {"two sectors", data12, platform::kHelperDataIn, 1024, false},
        {"no data", data12, platform::kHelperDataNone, 0, false},
        {"data out", data12, platform::kHelperDataOut, 512, false},
        {"0xDF other command", with(identifyDf, 11, 0x92), platform::kHelperDataIn, 512, false},
        {"short ATA form", Cdb{0xA1, 0, 0, 0, 0, 0}, platform::kHelperDataNone, 0, false},
    };
    std::size_t runs = 0;
    const std::vector<std::uint8_t> out(512, 0x5A);
    for (const int mode : {O_RDWR, O_RDONLY}) {
        SCOPED_TRACE(mode == O_RDWR ? "read-write" : "read-only");
        startSession(mode, drive);
        for (const auto& r : rows) {
            SCOPED_TRACE(r.name);
            ASSERT_EQ(run(command(r.cdb, r.direction, r.length), out.data()), 0);
            EXPECT_EQ(reply.err, r.runs ? 0U : static_cast<std::uint32_t>(EPERM));
            if (r.runs) {
                ++runs;
                EXPECT_EQ(data.size(), 512U);
            }
        }
        session.reset();
    }
    // A card reader has no ATA forms: not even the SMART reads run there.
    startSession(O_RDWR, image);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(run(command(r.cdb, r.direction, r.length), out.data()), 0);
        EXPECT_EQ(reply.err, static_cast<std::uint32_t>(EPERM));
    }
    session.reset();
    EXPECT_EQ(lines(log).size(), runs) << "no refused command reached the device";
}

// A session on a storage drive runs nothing but those reads: no card or reader vendor command,
// no write, not even the standard reads the readers take.
TEST_F(HelperSessionTest, StorageDriveSessionRefusesWritesAndTheReadersVendorCommands) {
    struct Row {
        const char* name;
        std::vector<std::uint8_t> cdb;
        std::uint8_t direction;
        std::uint32_t length;
    };
    const std::vector<Row> rows = {
        {"WRITE(10)", {0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0}, platform::kHelperDataOut, 512},
        {"0xF7 media information", {0xF7, 0, 0xF1, 0, 0x08, 0, 0, 0, 0, 0, 0x01, 0x01}, platform::kHelperDataIn, 2048},
        {"0xF7 erase", {0xF7, 0, 0xF2, 0, 0x19, 0, 0, 0, 0, 0, 0, 0}, platform::kHelperDataNone, 0},
        {"0xFB blank", {0xFB, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}, platform::kHelperDataNone, 0},
        {"0xFC version query", {0xFC, 0, 0xC3, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}, platform::kHelperDataIn, 16},
        {"READ(10)", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, platform::kHelperDataIn, 512},
        {"INQUIRY", {0x12, 0, 0, 0, 36, 0}, platform::kHelperDataIn, 36},
        {"TEST UNIT READY", {0x00, 0, 0, 0, 0, 0}, platform::kHelperDataNone, 0},
    };
    const std::vector<std::uint8_t> out(512, 0x5A);
    startSession(O_RDWR, drive);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(run(command(r.cdb, r.direction, r.length), out.data()), 0);
        EXPECT_EQ(reply.err, static_cast<std::uint32_t>(EPERM));
    }
    EXPECT_TRUE(session->usableFor(10s)) << "a refusal does not end the session";
    session.reset();
    EXPECT_FALSE(fs::exists(log)) << "no refused command reached the device";
}

// A session opened read-only on a card reader runs its standard reads and no command that
// writes or may: WRITE(10), data out, and no card or reader vendor command whatever direction
// the caller declares (a blank or an erase declared as reading is still a blank or an erase).
TEST_F(HelperSessionTest, ReadOnlySessionRunsNoWriteClassCommand) {
    struct Row {
        const char* name;
        std::vector<std::uint8_t> cdb;
        std::uint8_t direction;
        std::uint32_t length;
        bool runs;
    };
    const std::vector<Row> rows = {
        {"READ(10)", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, platform::kHelperDataIn, 2048, true},
        {"MODE SENSE(10)", {0x5A, 0, 0x20, 0, 0, 0, 0, 0x01, 0x09, 0, 0, 0}, platform::kHelperDataIn, 265, true},
        {"TEST UNIT READY", {0x00, 0, 0, 0, 0, 0}, platform::kHelperDataNone, 0, true},
        {"0xF7 media information", {0xF7, 0, 0xF1, 0, 0x08, 0, 0, 0, 0, 0, 0x01, 0x01}, platform::kHelperDataIn, 2048,
         false},
        {"0xFB response register", {0xFB, 0, 0, 0x0F, 0, 0, 0, 0, 0, 0, 0x01, 0}, platform::kHelperDataIn, 2048, false},
        {"0xFB blank declared as reading", {0xFB, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}, platform::kHelperDataIn, 2048,
         false},
        {"0xF7 erase declared as reading", {0xF7, 0, 0xF2, 0, 0x19, 0, 0, 0, 0, 0, 0, 0}, platform::kHelperDataIn, 2048,
         false},
        {"0xFC version query", {0xFC, 0, 0xC3, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}, platform::kHelperDataIn, 16, false},
        {"WRITE(10)", {0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0}, platform::kHelperDataOut, 2048, false},
        {"WRITE(10) without data", {0x2A, 0, 0, 0, 0, 1, 0, 0, 0, 0}, platform::kHelperDataNone, 0, false},
        {"0xFB blank", {0xFB, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}, platform::kHelperDataNone, 0, false},
        {"0xF7 erase", {0xF7, 0, 0xF2, 0, 0x19, 0, 0, 0, 0, 0, 0, 0}, platform::kHelperDataNone, 0, false},
        {"0xFC flash write", {0xFC, 0, 0xC2, 0x01, 0, 0x01, 0x04, 0, 0, 0, 0, 0}, platform::kHelperDataOut, 1024, false},
    };
    const std::vector<std::uint8_t> out(2048, 0x5A);
    std::size_t runs = 0;
    startSession(O_RDONLY | O_NONBLOCK, image);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(run(command(r.cdb, r.direction, r.length), out.data()), 0);
        EXPECT_EQ(reply.err, r.runs ? 0U : static_cast<std::uint32_t>(EPERM));
        runs += r.runs ? 1 : 0;
    }
    session.reset();
    EXPECT_EQ(lines(log).size(), runs) << "no refused command reached the device";
    // The same commands all run in a session opened for writing.
    fs::remove(log);
    startSession(O_RDWR | O_NONBLOCK, image);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(run(command(r.cdb, r.direction, r.length), out.data()), 0);
        EXPECT_EQ(reply.err, 0U);
    }
    session.reset();
    EXPECT_EQ(lines(log).size(), rows.size());
}

TEST_F(HelperSessionTest, MalformedCommandsAreNotSent) {
    startSession(O_RDWR);
    auto noCdb = command({0xFC}, platform::kHelperDataNone, 0);
    noCdb.cdbLength = 0;
    auto tooLong = command({0xFC}, platform::kHelperDataIn, platform::kHelperMaxTransfer + 1);
    auto outWithIn = command({0xFC}, platform::kHelperDataOut, 8);
    outWithIn.dataInLength = 8;
    for (const auto& bad : {noCdb, tooLong, outWithIn}) EXPECT_EQ(run(bad, "12345678"), EINVAL);
    EXPECT_TRUE(session->usableFor(10s)) << "nothing was sent: the session goes on";
    EXPECT_EQ(run(command({0xFC, 0, 0xC3}, platform::kHelperDataIn, 4)), 0);
    EXPECT_EQ(data.size(), 4U);
}

// Every path the helper does not grant answers EACCES, for an open and for a session: whether
// a file exists, is a directory or lies behind one tells the caller nothing.
TEST_F(HelperSessionTest, EveryRefusedPathAnswersTheSameError) {
    devtest::TempDir elsewhere;
    const std::string outside = elsewhere / "secret.img";
    std::ofstream(outside) << "x";
    fs::create_symlink(outside, allowed / "link.img");
    const std::vector<std::string> refused = {
        "/root/no-such-file",
        "/root",
        "/root/.",
        "/etc/passwd/below-a-file",
        "/no-such-dir/x",
        "relative/path",
        "",
        outside,
        allowed / "link.img",
        allowed / "missing.img",
        allowed.path(),
        "/dev/null",
        "/proc/self/environ",
    };
    for (const char* program : {ORLUNE_TEST_HELPER, ORLUNE_REAL_HELPER}) {
        const bool tests = std::string(program) == ORLUNE_TEST_HELPER;
        launcher = platform::linuxhost::makeDirectHelperLauncher(
            program, tests ? std::vector<std::string>{allowed.path()} : std::vector<std::string>{}, 10s);
        for (const std::string& path : refused) {
            int fd = -1;
            EXPECT_EQ(platform::openThroughHelper(*launcher, path, O_RDONLY, fd), EACCES) << program << " " << path;
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(platform::HelperSession::start(*launcher, path, O_RDWR, session), EACCES)
                << program << " session " << path;
            EXPECT_EQ(session, nullptr);
        }
    }
    // The image itself is what the tests' helper grants; the installed one refuses it too.
    EXPECT_EQ(platform::HelperSession::start(*platform::linuxhost::makeDirectHelperLauncher(ORLUNE_REAL_HELPER), image,
                                             O_RDWR, session),
              EACCES);
    EXPECT_FALSE(fs::exists(log)) << "no command ran for a refused session";
}

// --- the caller's socket must be the caller's ---------------------------------------------

class AllowAll final : public helper::OpenPolicy {
public:
    int approve(const std::string&, const struct stat&, helper::DeviceKind& kind) const override {
        kind = helper::DeviceKind::CardReader;
        return 0;
    }
};

class NoDevice final : public helper::PassThroughExecutor {
public:
    int execute(int, const platform::HelperCommand&, const std::vector<std::uint8_t>&,
                helper::PassThroughOutcome&) override {
        return EIO;
    }
};

// A socket that listens in a folder of the test's; the helper runs on a thread of this process.
class ListeningSocket {
public:
    explicit ListeningSocket(const std::string& path) : m_path(path) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
        ::bind(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
        ::listen(m_fd, 1);
    }
    ~ListeningSocket() { ::close(m_fd); }
    ListeningSocket(const ListeningSocket&) = delete;
    ListeningSocket& operator=(const ListeningSocket&) = delete;

    // Accepts the helper and offers it an open request for path; answers what came back: the
    // errno of the reply, or -1 when the helper hung up without answering.
    int offer(const std::string& path) {
        const int conn = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return -2;
        timeval tv{5, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        platform::helperSendRequest(conn, path, O_RDONLY);
        std::uint32_t err = 0;
        int fd = -1;
        const int received = platform::helperReceiveReply(conn, err, fd);
        if (fd >= 0) ::close(fd);
        ::close(conn);
        return received == 0 ? static_cast<int>(err) : -1;
    }

private:
    std::string m_path;
    int m_fd = -1;
};

TEST_F(HelperSessionTest, SocketOfAnotherUserIsNeverAnswered) {
    const AllowAll policy;
    NoDevice executor;
    for (const bool sameUser : {true, false}) {
        const std::string socketPath = allowed / (sameUser ? "own.sock" : "other.sock");
        ListeningSocket listening(socketPath);
        const uid_t caller = sameUser ? ::getuid() : ::getuid() + 1;
        int helperResult = -1;
        std::thread helperThread([&] {
            helperResult = helper::runHelper(socketPath.c_str(), {policy, executor, caller});
        });
        const int answered = listening.offer(image);
        helperThread.join();
        if (sameUser) {
            EXPECT_EQ(answered, 0);
            EXPECT_EQ(helperResult, 0);
        } else {
            EXPECT_EQ(answered, -1) << "the helper neither read the request nor answered";
            EXPECT_EQ(helperResult, 1);
        }
    }
}

// Answers every command with GOOD status and nothing else.
class QuietDevice final : public helper::PassThroughExecutor {
public:
    int execute(int, const platform::HelperCommand&, const std::vector<std::uint8_t>&,
                helper::PassThroughOutcome& out) override {
        out = {};
        return 0;
    }
};

// The helper ends a session by itself after its idle time-out and at its deadline; the next
// command then fails and leaves the session unusable.
TEST_F(HelperSessionTest, IdleSessionsAndTheDeadlineEndTheHelper) {
    const AllowAll policy;
    QuietDevice executor;
    struct Case {
        const char* name;
        std::chrono::milliseconds idle, deadline;
    } cases[] = {{"idle", 300ms, 30s}, {"deadline", 30s, 600ms}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> helperResult{-1};
        helper::HelperSetup setup{policy, executor, ::getuid()};
        setup.sessionIdle = c.idle;
        setup.sessionDeadline = c.deadline;
        platformtest::ScriptedLauncher scripted(
            [&](const platformtest::HelperRun& run) { helperResult = helper::runHelper(run.socketPath.c_str(), setup); });
        ASSERT_EQ(platform::HelperSession::start(scripted, image, O_RDWR, session), 0);
        ASSERT_EQ(run(0xFB), 0);
        EXPECT_EQ(reply.err, 0U);
        std::this_thread::sleep_for(900ms);
        EXPECT_NE(run(0xFB), 0) << "the helper has gone";
        EXPECT_FALSE(session->usableFor(1s));
        session.reset();
        EXPECT_EQ(helperResult, 0) << "it ended in order";
    }
}

TEST(HelperCaller, TheCallerIsPkexecsUserElseTheHelpersOwn) {
    struct Case {
        const char* pkexecUid;
        bool accepted;
        uid_t uid;
    };
    const Case table[] = {
        {nullptr, true, 4242}, {"1000", true, 1000},     {"0", true, 0},
        {"", false, 0},        {"-1", false, 0},         {"1000x", false, 0},
        {" 1000", false, 0},   {"4294967295", false, 0}, {"99999999999", false, 0},
    };
    for (const Case& c : table) {
        uid_t uid = 7;
        EXPECT_EQ(helper::callerUid(c.pkexecUid, 4242, uid), c.accepted) << (c.pkexecUid ? c.pkexecUid : "(unset)");
        if (c.accepted) {
            EXPECT_EQ(uid, c.uid);
        }
    }
}

} // namespace
