// The Linux pass-through's way around the kernel's command filter: when SG_IO fails with EPERM
// and this process lacks CAP_SYS_RAWIO, the request runs in a session of the privileged helper
// and its answer comes back into the scsireq_t. The SG_IO call, the capability probe and the
// helper are stand-ins; the node is /dev/null (a character node the nodes take SG_IO for).
#include "platform/Records.h"
#include "platform/linux/LinuxDeviceNodes.h"
#include "platform/linux/LinuxTopology.h"
#include "platform/support/HelperTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

using namespace platform;
using namespace platform::linuxhost;
using platformtest::HelperRun;
using platformtest::ScriptedLauncher;

namespace {

// What the stand-in helper saw.
struct Seen {
    // Held by sessionHelper around each append.
    std::mutex mutex;
    // One entry per session request, with the flags at the same index in the next vector.
    std::vector<std::string> paths;
    std::vector<std::uint32_t> flags;
    // One entry per command, in order of arrival and across sessions.
    std::vector<std::vector<std::uint8_t>> cdbs;
};

using Answer = std::function<void(const HelperCommand&, const std::vector<std::uint8_t>& dataOut, HelperCommandReply&,
                                  std::vector<std::uint8_t>& sense, std::vector<std::uint8_t>& dataIn)>;

// A helper that grants the session (or refuses it with startErr) and answers every command.
platformtest::HelperScript sessionHelper(Seen& seen, Answer answer, std::uint32_t startErr = 0) {
    // seen is captured by reference and must outlive the launcher; answer is moved in and kept by
    // the script.
    return [&seen, answer = std::move(answer), startErr](const HelperRun& run) {
        const int sock = platformtest::connectToEngine(run.socketPath);
        if (sock < 0) return;
        std::string path;
        std::uint32_t flags = 0;
        // The order on the socket is fixed: one request with path and flags, one session reply,
        // then pairs of command and command reply.
        if (helperReceiveRequest(sock, path, flags) == 0) {
            {
                std::lock_guard<std::mutex> lock(seen.mutex);
                seen.paths.push_back(path);
                seen.flags.push_back(flags);
            }
            // Zero grants the session; any other value is the errno of the refusal, and the loop
            // below is then skipped.
            helperSendSessionReply(sock, startErr);
            HelperCommand cmd{};
            std::vector<std::uint8_t> dataOut;
            // Runs until receiving fails, as it does when the other side closes the session.
            while (startErr == 0 && helperReceiveCommand(sock, cmd, dataOut) == 0) {
                {
                    std::lock_guard<std::mutex> lock(seen.mutex);
                    // Only cdbLength bytes of the command buffer belong to the command.
                    seen.cdbs.emplace_back(cmd.cdb, cmd.cdb + cmd.cdbLength);
                }
                HelperCommandReply reply{};
                std::vector<std::uint8_t> sense, dataIn;
                answer(cmd, dataOut, reply, sense, dataIn);
                // Both lengths are taken from the vectors, so an Answer fills in status fields and
                // data and cannot announce a length that disagrees with what is sent.
                reply.senseLength = static_cast<std::uint8_t>(sense.size());
                reply.dataInLength = static_cast<std::uint32_t>(dataIn.size());
                if (helperSendCommandReply(sock, reply, sense.data(), dataIn.data()) != 0) break;
            }
        }
        ::close(sock);
    };
}

// A vendor reply: the version text "1.06" and a condition with sense, residue 12 of 16.
void versionWithSense(const HelperCommand& cmd, const std::vector<std::uint8_t>&, HelperCommandReply& reply,
                      std::vector<std::uint8_t>& sense, std::vector<std::uint8_t>& dataIn) {
    // Sends back as many bytes as were asked for, with zeros after the text; the residue below
    // tells how many of them count.
    dataIn.assign(cmd.dataInLength, 0);
    std::memcpy(dataIn.data(), "1.06", 4);
    reply.status = 2;
    reply.driverStatus = 0x08;  // DRIVER_SENSE
    // 16 asked for minus 12 left over makes 4 bytes used, the length of "1.06".
    reply.resid = 12;
    // Fixed-format sense data, 14 bytes long: the sense key is at byte 2 and the additional sense
    // code at byte 12, the two places the test looks at.
    sense = {0x70, 0, 0x06, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x28, 0x00};
}

// Holds nodes whose SG_IO call fails with sgErrno and whose capability probe returns hasRawIo.
// Both are read at the time of each call, so a test may change them between commands. topology has
// to be declared before nodes, which is constructed from it.
class PassThroughFallbackTest : public ::testing::Test {
protected:
    PassThroughFallbackTest() : topology(LinuxPaths{}), nodes(topology) {
        nodes.setSgIoCall([this](int, sg_io_hdr_t& hdr) {
            ++sgCalls;
            lastTimeout = hdr.timeout;
            // Set last, right before returning, so that nothing in between can change it.
            errno = sgErrno;
            return -1;
        });
        nodes.setRawIoProbe([this] { return hasRawIo; });
    }

    void useHelper(Answer answer, std::uint32_t startErr = 0) {
        // The fixture owns the launcher and nodes only gets a plain pointer, so a new launcher
        // must be handed over before the next command is sent.
        launcher = std::make_unique<ScriptedLauncher>(sessionHelper(seen, std::move(answer), startErr));
        nodes.setSessionLauncher(launcher.get());
    }

    // The reader's version query: FC 00 C3, 16 bytes in.
    scsireq_t versionQuery() {
        scsireq_t req{};
        req.flags = SCCMD_READ;
        req.timeout = 10;
        const std::uint8_t cdb[12] = {0xFC, 0x00, 0xC3};
        std::memcpy(req.cmd, cdb, sizeof cdb);
        req.cmdlen = 12;
        // The buffer address travels as an integer, so data must not be resized while a request is
        // in use.
        req.databuf = reinterpret_cast<std::uintptr_t>(data.data());
        req.datalen = static_cast<std::uint32_t>(data.size());
        // Starts at the full 16, so a test that finds 4 knows the field was written from the
        // reply.
        req.datalen_used = req.datalen;
        // Room for sense data; the helper's 14 bytes fit, and senselen_used reports those and not
        // 24.
        req.senselen = 24;
        return req;
    }

    platformtest::RuntimeDir runtime;
    LinuxTopology topology;
    LinuxDeviceNodes nodes;
    Seen seen;
    std::unique_ptr<ScriptedLauncher> launcher;
    // EPERM together with a missing capability is the one combination that goes to the helper, so
    // tests get the fallback unless they change one of the two.
    int sgErrno = EPERM;
    bool hasRawIo = false;
    int sgCalls = 0;
    unsigned lastTimeout = 0;
    // The filler is neither zero nor part of an answer, so bytes left unwritten stand out.
    std::vector<std::uint8_t> data = std::vector<std::uint8_t>(16, 0xEE);
};

TEST_F(PassThroughFallbackTest, VendorCommandRefusedByTheKernelRunsInTheHelper) {
    useHelper(versionWithSense);
    const int fd = nodes.open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The second round uses the same descriptor, to show that the session opened by the first is
    // used again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Filled again so that the second round cannot pass on what the first left behind.
        std::fill(data.begin(), data.end(), 0xEE);
        scsireq_t req = versionQuery();
        // A device that reports a condition has still run the command, so the call returns 0 and
        // the outcome is in status, retsts and sense.
        ASSERT_EQ(nodes.ioctl(fd, SCIOCCOMMAND, &req), 0) << std::strerror(errno);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.data()), 4), "1.06");
        EXPECT_EQ(std::vector<std::uint8_t>(data.begin() + 4, data.end()), std::vector<std::uint8_t>(12, 0))
            << "the bytes past the answer are not stale";
        EXPECT_EQ(req.datalen_used, 4U);
        EXPECT_EQ(req.status, 2);
        EXPECT_EQ(req.retsts, SCCMD_SENSE);
        EXPECT_EQ(req.senselen_used, 14);
        EXPECT_EQ(req.sense[2], 0x06);
        EXPECT_EQ(req.sense[12], 0x28);
    }
    EXPECT_EQ(launcher->launches(), 1) << "one helper, one authentication, for both commands";
    ASSERT_EQ(seen.paths.size(), 1U);
    EXPECT_EQ(seen.paths[0], "/dev/null");
    EXPECT_EQ(seen.flags[0] & kHelperSessionFlag, kHelperSessionFlag);
    // Without the session flag, the rest are the open flags; the mask leaves only the access mode,
    // so others such as O_CLOEXEC do not matter.
    EXPECT_EQ(static_cast<int>(seen.flags[0] & ~kHelperSessionFlag) & O_ACCMODE, O_RDWR);
    ASSERT_EQ(seen.cdbs.size(), 2U);
    EXPECT_EQ(seen.cdbs[0], (std::vector<std::uint8_t>{0xFC, 0x00, 0xC3, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(lastTimeout, 10000U);
    EXPECT_EQ(nodes.close(fd), 0);
}

TEST_F(PassThroughFallbackTest, TransportFailuresAndDataOutComeThrough) {
    std::vector<std::uint8_t> received;
    useHelper([&](const HelperCommand&, const std::vector<std::uint8_t>& dataOut, HelperCommandReply& reply,
                  std::vector<std::uint8_t>&, std::vector<std::uint8_t>&) {
        // Copied out, because the helper's vector is gone once its script ends.
        received = dataOut;
        reply.hostStatus = 0x03;  // DID_TIME_OUT, with a GOOD status byte
    });
    const int fd = nodes.open("/dev/null", O_RDWR | O_CLOEXEC);
    scsireq_t req = versionQuery();
    // Turns the query into a write: the same 16 byte buffer now goes out to the device instead of
    // being filled.
    req.flags = SCCMD_WRITE;
    req.cmd[2] = 0xC2;
    std::fill(data.begin(), data.end(), 0x5A);
    // Returns 0 although the command timed out: the helper did answer, and the failure is found in
    // retsts.
    ASSERT_EQ(nodes.ioctl(fd, SCIOCCOMMAND, &req), 0);
    EXPECT_EQ(received, std::vector<std::uint8_t>(16, 0x5A));
    EXPECT_EQ(req.retsts, SCCMD_TIMEOUT) << "a time-out never reads as success";
    nodes.close(fd);
}

TEST_F(PassThroughFallbackTest, OnlyEpermWithoutTheCapabilityGoesToTheHelper) {
    useHelper(versionWithSense);
    struct Case {
        const char* name;
        // Both the error SG_IO gives and the one the caller must see, since it is passed on
        // unchanged.
        int sgErrno;
        bool rawIo;
    } cases[] = {
        {"EACCES is the node's own refusal", EACCES, false},
        {"EPERM with CAP_SYS_RAWIO is the device's", EPERM, true},
        {"another failure", EIO, false},
    };
    const int fd = nodes.open("/dev/null", O_RDWR | O_CLOEXEC);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sgErrno = c.sgErrno;
        hasRawIo = c.rawIo;
        scsireq_t req = versionQuery();
        // Cleared so that a value left from the case before cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(nodes.ioctl(fd, SCIOCCOMMAND, &req), -1);
        EXPECT_EQ(errno, c.sgErrno);
        EXPECT_EQ(req.retsts, SCCMD_UNKNOWN);
        EXPECT_EQ(req.error, c.sgErrno);
    }
    // A willing helper was set all along, so zero launches means it was never asked.
    EXPECT_EQ(launcher->launches(), 0);
    nodes.close(fd);
}

TEST_F(PassThroughFallbackTest, RefusalsAndAHelperThatWentAway) {
    const int fd = nodes.open("/dev/null", O_RDWR | O_CLOEXEC);
    // No helper to ask: the kernel's EPERM stands.
    scsireq_t req = versionQuery();
    // No launcher has been set yet in this test; useHelper() is first called further down.
    errno = 0;
    EXPECT_EQ(nodes.ioctl(fd, SCIOCCOMMAND, &req), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(req.retsts, SCCMD_UNKNOWN);

    // The helper refuses the node, then the opcode.
    useHelper(versionWithSense, EACCES);
    // Built anew each time, because the call writes its results into the request.
    req = versionQuery();
    EXPECT_EQ(nodes.ioctl(fd, SCIOCCOMMAND, &req), -1);
    // The caller sees the helper's reason, EACCES, in place of the kernel's EPERM.
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(req.retsts, SCCMD_UNKNOWN);
    // Here the session is granted and only the command is refused, through reply.err. The earlier
    // refusal left no session behind, so this command asks for one again.
    useHelper([](const HelperCommand&, const std::vector<std::uint8_t>&, HelperCommandReply& reply,
                 std::vector<std::uint8_t>&, std::vector<std::uint8_t>&) { reply.err = EPERM; });
    req = versionQuery();
    EXPECT_EQ(nodes.ioctl(fd, SCIOCCOMMAND, &req), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(req.retsts, SCCMD_UNKNOWN);

    nodes.close(fd);

    // A helper that hangs up instead of answering: that command fails as a transport failure,
    // the next one gets a new helper. (Another node: the session above is still /dev/null's.)
    const int zero = nodes.open("/dev/zero", O_RDWR | O_CLOEXEC);
    // Counted before the reply goes out, so the count is settled once the command returns.
    std::atomic<int> answers{0};
    launcher = std::make_unique<ScriptedLauncher>([&](const HelperRun& run) {
        const int sock = platformtest::connectToEngine(run.socketPath);
        std::string path;
        std::uint32_t flags = 0;
        helperReceiveRequest(sock, path, flags);
        helperSendSessionReply(sock, 0);
        HelperCommand cmd{};
        std::vector<std::uint8_t> out;
        // Launches count from 1. The first helper takes the command and closes without a reply;
        // the second answers it.
        if (helperReceiveCommand(sock, cmd, out) == 0 && run.launch == 2) {
            HelperCommandReply reply{};
            // The residue stays zero, so all 16 bytes count as used.
            reply.dataInLength = cmd.dataInLength;
            std::vector<std::uint8_t> in(cmd.dataInLength, 0x31);
            ++answers;
            helperSendCommandReply(sock, reply, nullptr, in.data());
        }
        ::close(sock);  // hangs up instead of answering (first helper) or after answering
    });
    nodes.setSessionLauncher(launcher.get());
    req = versionQuery();
    // The lost command is not sent again by itself, since it may already have reached the device.
    // The caller gets the failure and decides.
    EXPECT_EQ(nodes.ioctl(zero, SCIOCCOMMAND, &req), -1);
    EXPECT_EQ(req.retsts, SCCMD_UNKNOWN);
    req = versionQuery();
    EXPECT_EQ(nodes.ioctl(zero, SCIOCCOMMAND, &req), 0);
    EXPECT_EQ(req.retsts, SCCMD_OK);
    EXPECT_EQ(req.datalen_used, 16U);
    EXPECT_EQ(data[0], 0x31);
    // Two calls, two helpers and a single answer: each command was handed over once, and the dead
    // session was not used again.
    EXPECT_EQ(launcher->launches(), 2);
    EXPECT_EQ(answers.load(), 1);
    nodes.close(zero);
}

} // namespace
