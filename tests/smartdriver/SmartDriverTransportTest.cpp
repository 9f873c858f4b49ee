// The driver's tasks on a device node: answered by the simulated disk on the simulated machine,
// and carried over SG_IO on Linux (a recording SG_IO call on /dev/null; the privileged helper's
// session when the kernel refuses the command to this process).
#include "platform/Records.h"
#include "platform/linux/LinuxDeviceNodes.h"
#include "platform/linux/LinuxTopology.h"
#include "platform/linux/LinuxUserClients.h"
#include "platform/sim/SimMachine.h"
#include "platform/support/FakeSysfs.h"
#include "platform/support/HelperTestSupport.h"
#include "platform/support/RecordingSgIo.h"
#include "platform/support/SimTestSupport.h"
#include "smartdriver/support/SmartDriverTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <scsi/sg.h>

namespace {

using namespace platform::kernel;
using smarttest::identify12;
using smarttest::record;

// A driver over a transport and one open connection, the caller's buffer sentinel-filled.
struct NodeDriver {
    // Brings the pieces up in dependency order: the driver is initialised and started before the
    // client is started on it, and the connection is made over the finished client. The checks are
    // non-fatal, so a failed step is reported and the next one still runs.
    explicit NodeDriver(std::shared_ptr<ScsiTransport> transport)
        : driver(std::make_shared<com_tavo_memory_apps_GLDSMARTDriver>(std::move(transport))),
          client(std::make_shared<com_tavo_memory_apps_GLDSMARTUserClient>()) {
        EXPECT_TRUE(driver->init() && driver->start());
        EXPECT_TRUE(client->initWithTask(&task, nullptr, 0));
        EXPECT_TRUE(client->start(driver.get()));
        connection = std::make_unique<KernelConnection>(client);
    }
    // Refills the buffer with 0xA5 on every call, so bytes left by an earlier answer can't pass
    // for new ones and an untouched buffer can be recognised. The record is built from the
    // buffer's address, so the buffer must not be resized while a call runs.
    int send(const std::vector<std::uint8_t>& cdb) {
        std::fill(buffer.begin(), buffer.end(), 0xA5);
        auto rec = record(cdb, buffer.data());
        return connection->callStruct(0, &rec, sizeof rec, nullptr, nullptr);
    }
    // Members are destroyed in reverse order: the connection, the client, the driver, then this
    // task. The raw task and driver pointers handed to the client in the constructor therefore
    // outlast the members that use them.
    Task task{1};
    std::shared_ptr<com_tavo_memory_apps_GLDSMARTDriver> driver;
    std::shared_ptr<com_tavo_memory_apps_GLDSMARTUserClient> client;
    std::unique_ptr<KernelConnection> connection;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(512, 0xA5);
};

using sgiotest::pattern;

// The one driver service the user clients list, checked to sit above bsd, and a connection
// opened on it (null when either fails).
std::unique_ptr<platform::UserClientConnection> connectToTheDriver(platform::UserClients& clients,
                                                                   const std::string& bsd,
                                                                   platform::ServiceHandle& service) {
    const auto services = clients.services(kGLDSMARTDriverClass);
    EXPECT_EQ(services.size(), 1U);
    // The check above doesn't stop the function, and the fatal ASSERT forms can't be used where a
    // value is returned, so this guards the index below.
    if (services.size() != 1) return nullptr;
    // Set before the open, so the caller keeps the handle and can try it again later, as the Linux
    // test does once the disk has gone.
    service = services[0];
    EXPECT_EQ(clients.className(service), kGLDSMARTDriverClass);
    EXPECT_EQ(clients.stringProperty(service, "BSD Name"), std::optional<std::string>(bsd));
    std::unique_ptr<platform::UserClientConnection> connection;
    EXPECT_EQ(clients.open(service, 0, connection), platform::kReturnSuccess);
    return connection;
}

// Method 0 with the record of cdb reading into buffer.
int sendRecord(platform::UserClientConnection& connection, const std::vector<std::uint8_t>& cdb,
               std::vector<std::uint8_t>& buffer) {
    // Unlike NodeDriver::send, this doesn't refill the buffer: a second call starts with whatever
    // the first one left there.
    auto rec = record(cdb, buffer.data());
    return connection.callStruct(0, &rec, sizeof rec, nullptr, nullptr);
}

std::vector<std::uint8_t> securityErase() {
    // Starts from the accepted IDENTIFY command and changes only the ATA command byte, so a
    // different result can come only from that byte.
    auto cdb = identify12();
    cdb[9] = 0xF4;  // SECURITY ERASE UNIT
    return cdb;
}

TEST(SmartDriverOnSim, TheSimulatedDiskAnswersTheDriversTasks) {
    // Declared before the machine so that the directory holding the disk image outlives it.
    platformtest::TempDir dir;
    platform::sim::SimMachine m;
    platform::sim::DiskSpec spec;
    spec.name = "sdb";
    spec.image = dir.file("sdb.img");
    spec.sizeBytes = 1 << 20;
    spec.model = "QTR-S512";
    platform::sim::SimDevice& disk = m.addDisk(spec);
    // The responder captures this and moved by reference, so assigning to them between sends
    // changes the next answer without installing a new responder.
    std::uint8_t retsts = platform::SCCMD_OK;
    std::uint32_t moved = 512;
    disk.setScsiResponder([&](platform::scsireq_t& req, std::uint8_t* data) {
        const auto p = pattern(req.datalen);
        // The smaller of the two lengths bounds the copy to what was requested: with moved at 64
        // and a 512-byte request, 64 bytes are copied and 64 are reported as used.
        std::memcpy(data, p.data(), std::min<std::uint32_t>(moved, req.datalen));
        req.datalen_used = std::min<std::uint32_t>(moved, req.datalen);
        req.retsts = retsts;
    });
    NodeDriver d(deviceNodeTransport("/dev/sdb", &m.nodes()));

    ASSERT_EQ(d.send(identify12()), 0);
    EXPECT_EQ(d.buffer, pattern(512));
    // Keeps only the SCSI entries, so other operations in the disk's log don't affect the count.
    // One entry for one send also shows that the command wasn't repeated.
    std::vector<platform::sim::LogEntry> scsi;
    for (const auto& e : disk.log())
        if (e.op == "scsi") scsi.push_back(e);
    ASSERT_EQ(scsi.size(), 1U);
    EXPECT_EQ(scsi[0].cdb, identify12());
    EXPECT_EQ(scsi[0].length, 512U);

    // Bytes 0 to 63 carry the pattern and bytes 64 to 511 must be zero, not 0xA5: a short answer
    // still overwrites the caller's whole buffer.
    moved = 64;  // a short transfer: zeros after it
    ASSERT_EQ(d.send(identify12()), 0);
    auto expected = pattern(512);
    std::fill(expected.begin() + 64, expected.end(), 0);
    EXPECT_EQ(d.buffer, expected);

    // The responder still copies 64 bytes and reports them as used, so the status alone must keep
    // them from the caller.
    retsts = platform::SCCMD_TIMEOUT;  // the caller's buffer stays as it was
    EXPECT_EQ(d.send(identify12()), returnCode(kIOReturnInternalError));
    EXPECT_EQ(d.buffer, std::vector<std::uint8_t>(512, 0xA5));
    // No task stays outstanding, even after the failed command.
    EXPECT_EQ(d.driver->tasksOut(), 0U);
}

// The driver as callers reach it: a service of platform's user clients above each of the maker's
// disks that the tree shows it above; the connection's method 0 is the driver's.
TEST(SmartDriverOnSim, CallersReachTheDriverThroughTheUserClients) {
    registerGLDSMARTDriver();
    platformtest::TempDir dir;
    platform::sim::SimMachine m;
    // Attaches the driver's entry with a drive entry below it and returns the lower one. A disk
    // given that entry as its parent has the driver among its ancestors.
    auto driveBelowDriver = [&m](const std::string& location) {
        platform::EntrySpec drive{"IOBlockStorageServices", "", {"IOBlockStorageServices"}, {}, {}};
        platform::EntrySpec smart{kGLDSMARTDriverClass, location, {kGLDSMARTDriverClass}, {}, {std::move(drive)}};
        const platform::DeviceEntry top = m.deviceTree().attach(m.deviceTree().root(), std::move(smart));
        std::vector<platform::DeviceEntry> children;
        EXPECT_EQ(m.deviceTree().children(top, children), platform::kReturnSuccess);
        // An empty list gives a default entry, the same parent sdd gets below, so the disk would
        // then not count as being under the driver.
        return children.empty() ? platform::DeviceEntry() : children.front();
    };
    auto add = [&](const std::string& name, const std::string& vendor, platform::DeviceEntry parent) -> platform::sim::SimDevice& {
        platform::sim::DiskSpec spec;
        spec.name = name;
        spec.image = dir.file(name + ".img");
        spec.sizeBytes = 1 << 20;
        spec.vendor = vendor;
        spec.model = "QTR-S512";
        spec.treeParent = std::move(parent);
        return m.addDisk(spec);
    };
    // The three disks separate the two conditions: sdb has the right vendor and place, sdc only
    // the place, and sdd only the vendor. Just one service may be listed.
    platform::sim::SimDevice& sdb = add("sdb", "Tavo", driveBelowDriver("1"));
    add("sdc", "ACME", driveBelowDriver("2"));  // another maker's disk: no driver
    add("sdd", "Tavo", platform::DeviceEntry());  // not below the driver's entry: no driver
    sdb.setScsiResponder([](platform::scsireq_t& req, std::uint8_t* data) {
        const auto p = pattern(req.datalen);
        std::memcpy(data, p.data(), req.datalen);
        req.datalen_used = req.datalen;
    });

    platform::UserClients& clients = m.userClients();
    platform::ServiceHandle service = 0;
    auto connection = connectToTheDriver(clients, "sdb", service);
    ASSERT_NE(connection, nullptr);
    std::vector<std::uint8_t> buffer(512, 0xA5);
    ASSERT_EQ(sendRecord(*connection, identify12(), buffer), platform::kReturnSuccess);
    EXPECT_EQ(buffer, pattern(512));
    EXPECT_EQ(sendRecord(*connection, securityErase(), buffer), platform::kReturnBadArgument);
    // Two commands were sent on the connection, but the disk's log may hold only the first: the
    // erase is refused before it reaches the disk.
    std::size_t sent = 0;
    for (const auto& e : sdb.log())
        if (e.op == "scsi") ++sent;
    EXPECT_EQ(sent, 1U);

    // The disk goes: the connection still open answers no device and sends nothing.
    std::vector<std::string> logs;
    const LogSink previous = setLogSink([&logs](const std::string& line) { logs.push_back(line); });
    m.removeDisk("sdb");
    EXPECT_EQ(sendRecord(*connection, identify12(), buffer), platform::kReturnNoDevice);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs[0], "*** com_tavo_memory_apps_GLDSMARTDriver is Inactive ***\n");
    // Closed while the sink is still installed, so anything logged on closing is collected too.
    connection.reset();
    // The sink refers to the local logs vector, so the previous one goes back before that vector
    // is destroyed.
    setLogSink(previous);
    // sdc and sdd are still attached, and neither qualifies for the driver.
    EXPECT_TRUE(clients.services(kGLDSMARTDriverClass).empty());
}

// SG_IO's outcome as the kernel reports it, and the driver's answer to it.
struct SgRow {
    const char* name;
    sgiotest::SgOutcome outcome;
    IOReturn result;
    // Read only for rows that succeed; for the others the test expects the buffer to keep its
    // sentinel, so their 0 is not checked.
    std::size_t dataBytes;    // bytes of the answer in the caller's buffer, zeros after them
};

TEST(SmartDriverOnLinux, SgIoOutcomesMapToTheDriversResults) {
    // The outcome's numbers are errno, SCSI status, host status, driver status and residue. A
    // residue of 412 from 512 leaves 100 valid bytes. The check condition still counts as success,
    // but its residue of 512 leaves none, so the buffer is all zeros.
    const std::vector<SgRow> rows = {
        {"good", {0, 0, 0, 0, 0}, kIOReturnSuccess, 512},
        {"residue", {0, 0, 0, 0, 412}, kIOReturnSuccess, 100},
        {"check condition", {0, 2, 0, 0x08, 512}, kIOReturnSuccess, 0},
        {"host time-out", {0, 0, 0x03, 0, 0}, kIOReturnInternalError, 0},
        {"driver time-out", {0, 0, 0, 0x06, 0}, kIOReturnInternalError, 0},
        {"host error", {0, 0, 0x07, 0, 0}, kIOReturnInternalError, 0},
        {"ioctl failed", {EIO, 0, 0, 0, 0}, kIOReturnInternalError, 0},
    };
    platformtest::RuntimeDir runtime;
    platform::linuxhost::LinuxTopology topology(platform::linuxhost::LinuxPaths{});
    platform::linuxhost::LinuxDeviceNodes nodes(topology);
    // Fixes the probe's answer, so the result doesn't depend on the privileges of the process
    // running the tests.
    nodes.setRawIoProbe([] { return true; });
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh recorder for each row, so the count of one call below belongs to that row alone.
        sgiotest::RecordingSgIo sg;
        sg.outcome = r.outcome;
        sg.install(nodes);
        auto& seen = sg.seen;
        auto& cdbs = sg.cdbs;
        // /dev/null can be opened without a disk, and the installed recorder answers in place of a
        // real ioctl.
        NodeDriver d(deviceNodeTransport("/dev/null", &nodes));
        EXPECT_EQ(d.send(identify12()), returnCode(r.result));
        // Fatal, because the checks below index the first recorded call.
        ASSERT_EQ(seen.size(), 1U);
        EXPECT_EQ(seen[0].dxfer_direction, SG_DXFER_FROM_DEV);
        EXPECT_EQ(seen[0].dxfer_len, 512U);
        // SG_IO counts its time-out in milliseconds, so this is ten seconds.
        EXPECT_EQ(seen[0].timeout, 10000U);
        EXPECT_EQ(seen[0].mx_sb_len, 18U);
        EXPECT_EQ(cdbs[0], identify12());
        if (r.result == kIOReturnSuccess) {
            auto expected = pattern(512);
            std::fill(expected.begin() + static_cast<std::ptrdiff_t>(r.dataBytes), expected.end(), 0);
            EXPECT_EQ(d.buffer, expected);
        } else {
            EXPECT_EQ(d.buffer, std::vector<std::uint8_t>(512, 0xA5));
        }
        EXPECT_EQ(d.driver->tasksOut(), 0U);
    }
    // The nodes outlive the recorders made in the loop, so the last installed call is taken out.
    nodes.setSgIoCall(nullptr);
}

// On Linux the driver is a service of the machine's user clients above each of the maker's
// disks behind a USB bridge that sysfs shows; its tasks go over SG_IO on the disk's node.
TEST(SmartDriverOnLinux, CallersReachTheDriverThroughTheUserClients) {
    registerGLDSMARTDriver();
    platformtest::TempDir tmp;
    sysfstest::FakeMachine m(tmp);
    const auto hub = m.root / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1";
    // Lays out the sysfs chain from USB device to SCSI device. Port "1" gives 1-1, 1-1:1.0, host1,
    // target1:0:0 and 1:0:0:0.
    auto usbDisk = [&](const std::string& port, const std::string& vendor, const std::string& name,
                       const std::string& dev) {
        // Both disks get the same USB ids, so only the vendor string on the SCSI device tells the
        // maker's disk from the other.
        const auto usb = m.device(hub / ("1-" + port), "usb",
                                  {{"idVendor", "f0c7"}, {"idProduct", "0100"}, {"busnum", "2"}, {"devpath", port}});
        const auto nub = m.device(usb / ("1-" + port + ":1.0") / ("host" + port) / ("target" + port + ":0:0") /
                                      (port + ":0:0:0"),
                                  "scsi", {{"type", "0"}, {"vendor", vendor}, {"model", "QTR-S512"}});
        sysfstest::symlink(nub, m.disk(nub, name, 4096, dev) / "device");
        std::filesystem::create_directories(m.paths.devRoot);
        // The disk's node is a link to /dev/null, so opening it works without hardware.
        std::filesystem::create_symlink("/dev/null", std::filesystem::path(m.paths.devRoot) / name);
    };
    usbDisk("1", "Tavo", "sdb", "8:16");
    usbDisk("2", "ACME", "sdc", "8:32");  // another maker's disk: no driver

    platform::linuxhost::LinuxTopology topology(m.paths);
    platform::linuxhost::LinuxDeviceNodes nodes(topology);
    nodes.setRawIoProbe([] { return true; });
    sgiotest::RecordingSgIo sg;
    sg.install(nodes);
    const auto& seen = sg.seen;
    const auto& cdbs = sg.cdbs;
    // Takes a pointer to the nodes, so it is declared after them and destroyed first.
    platform::linuxhost::LinuxUserClients clients(m.paths, &nodes);

    platform::ServiceHandle service = 0;
    auto connection = connectToTheDriver(clients, "sdb", service);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(clients.services(kGLDSMARTDriverClass), std::vector<platform::ServiceHandle>{service})
        << "listing again attaches nothing new";
    std::vector<std::uint8_t> buffer(512, 0xA5);
    ASSERT_EQ(sendRecord(*connection, identify12(), buffer), platform::kReturnSuccess);
    EXPECT_EQ(buffer, pattern(512));
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(cdbs[0], identify12());
    EXPECT_EQ(seen[0].dxfer_direction, SG_DXFER_FROM_DEV);
    EXPECT_EQ(seen[0].dxfer_len, 512U);
    EXPECT_EQ(seen[0].timeout, 10000U);
    EXPECT_EQ(seen[0].mx_sb_len, 18U);

    EXPECT_EQ(sendRecord(*connection, securityErase(), buffer), platform::kReturnBadArgument);
    EXPECT_EQ(seen.size(), 1U) << "a refused command is never sent";

    // The disk goes: its service with it, and the connection still open answers no device.
    std::filesystem::remove(m.root / "class" / "block" / "sdb");
    std::vector<std::string> logs;
    // The collected lines aren't examined here; the sink just takes them while the disk is gone.
    const LogSink previous = setLogSink([&logs](const std::string& line) { logs.push_back(line); });
    // Only the block class entry was removed. The node's link to /dev/null is still there, so the
    // no-device answers below don't depend on the node being missing.
    EXPECT_TRUE(clients.services(kGLDSMARTDriverClass).empty());
    EXPECT_EQ(sendRecord(*connection, identify12(), buffer), platform::kReturnNoDevice);
    EXPECT_EQ(seen.size(), 1U);
    std::unique_ptr<platform::UserClientConnection> again;
    // The handle obtained before the removal is stale and can't be used for a new connection.
    EXPECT_EQ(clients.open(service, 0, again), platform::kReturnNoDevice);
    connection.reset();
    setLogSink(previous);
    nodes.setSgIoCall(nullptr);
}

TEST(SmartDriverOnLinux, ACommandTheKernelRefusesRunsInTheHelpersSession) {
    platformtest::RuntimeDir runtime;
    platform::linuxhost::LinuxTopology topology(platform::linuxhost::LinuxPaths{});
    platform::linuxhost::LinuxDeviceNodes nodes(topology);
    // With this answer and the EPERM below, the command moves to the helper's session; an EIO in
    // the table above is simply reported as an error.
    nodes.setRawIoProbe([] { return false; });
    int sgCalls = 0;
    nodes.setSgIoCall([&](int, sg_io_hdr_t&) {
        ++sgCalls;
        // Fails the way ioctl does, returning -1 with the reason in errno.
        errno = EPERM;
        return -1;
    });
    std::mutex seenMutex;  // the helper answers on a thread of its own
    std::vector<std::vector<std::uint8_t>> helperCdbs;
    // Plays the helper's side: it connects back, receives the open request, accepts it with 0,
    // then answers commands until receiving fails, which ends the session. The reply to the
    // request has to precede the first command.
    platformtest::ScriptedLauncher launcher([&](const platformtest::HelperRun& run) {
        const int sock = platformtest::connectToEngine(run.socketPath);
        if (sock < 0) return;
        std::string path;
        std::uint32_t flags = 0;
        if (platform::helperReceiveRequest(sock, path, flags) == 0) {
            platform::helperSendSessionReply(sock, 0);
            platform::HelperCommand cmd{};
            std::vector<std::uint8_t> dataOut;
            while (platform::helperReceiveCommand(sock, cmd, dataOut) == 0) {
                {
                    // Held only for the append, not during socket traffic. The command is stored
                    // before its reply is sent, so it is in the list by the time the driver's send
                    // returns.
                    std::lock_guard<std::mutex> lock(seenMutex);
                    helperCdbs.emplace_back(cmd.cdb, cmd.cdb + cmd.cdbLength);
                }
                platform::HelperCommandReply reply{};
                const auto dataIn = pattern(cmd.dataInLength);
                // Announces as many bytes as were asked for, matching the pattern built above; the
                // rest of the reply stays zero.
                reply.dataInLength = cmd.dataInLength;
                if (platform::helperSendCommandReply(sock, reply, nullptr, dataIn.data()) != 0) break;
            }
        }
        ::close(sock);
    });
    nodes.setSessionLauncher(&launcher);
    {
        NodeDriver d(deviceNodeTransport("/dev/null", &nodes));
        ASSERT_EQ(d.send(identify12()), 0);
        EXPECT_EQ(d.buffer, pattern(512));
        // The kernel is tried exactly once before the helper takes over.
        EXPECT_EQ(sgCalls, 1);
        // Declared after the driver, so the lock is released before the driver and its connection
        // are torn down.
        std::lock_guard<std::mutex> lock(seenMutex);
        ASSERT_EQ(helperCdbs.size(), 1U);
        EXPECT_EQ(helperCdbs[0], identify12());
    }
    // The nodes were declared before the launcher and outlive it, so their pointer to it is
    // cleared, after the inner scope has ended the driver.
    nodes.setSessionLauncher(nullptr);
}

} // namespace
