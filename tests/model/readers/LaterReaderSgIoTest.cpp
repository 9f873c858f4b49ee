// The later readers' and their cards' commands on the Linux backend: each reaches SG_IO on the
// card's block node "/dev/sdX" with the table's bytes, direction, length and time-out in
// milliseconds; the vendor opcodes (0xF7, 0xFB, 0xFC), which the kernel's command filter refuses
// with EPERM to a process without CAP_SYS_RAWIO, run in the privileged helper's session and
// their answers come back from there.
//
// The SG_IO call and the helper are stand-ins that answer from the simulated lab (the same
// readers and cards), so every answer can be compared with the one the lab gives directly; the
// helper stand-in refuses what the installed helper's opcode allow-list refuses, so every command
// of these classes is shown to be on it.
// The node descriptors are /dev/null ones adopted under the card's node path.
#include "model/support/CardLabSupport.h"  // first: see there

#include "model/readers/DeviceMOLAKR42.h"
#include "model/readers/DeviceMOLAKR43.h"
#include "model/readers/DeviceMOLAKW500.h"

#include "helper/HelperServer.h"

#include "platform/Records.h"
#include "platform/linux/LinuxDeviceNodes.h"
#include "platform/linux/LinuxMachine.h"
#include "platform/linux/LinuxTopology.h"
#include "platform/support/ForwardingMachine.h"
#include "platform/support/HelperTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace cardlab;
using platform::linuxhost::LinuxDeviceNodes;

bool vendorOpcode(std::uint8_t op) { return op == 0xF7 || op == 0xFB || op == 0xFC; }

// One command as it reached SG_IO (or the helper's session).
struct Sent {
    std::string node;
    Bytes cdb;
    // An SG_DXFER_ value in both lists: the helper's own direction codes are translated before
    // they are stored, so one table row can be compared with either.
    int direction;
    unsigned length;
    unsigned timeoutMs;
};

// Runs one command on the lab's node simFd; the answer in the SG_IO header's terms.
struct LabAnswer {
    unsigned char status = 0;
    unsigned short hostStatus = 0;
    unsigned short driverStatus = 0;
    // Bytes asked for but not transferred.
    int resid = 0;
    Bytes sense;
};

LabAnswer runOnLab(platform::DeviceNodes& lab, int simFd, const std::uint8_t* cdb, std::uint8_t cdbLength,
                   int direction, void* data, std::uint32_t length, std::uint32_t timeoutMs) {
    platform::scsireq_t req{};
    // The lab takes BSD style requests, so the SG_IO direction is mapped to its read, write or
    // no-data flag.
    req.flags = direction == SG_DXFER_FROM_DEV ? platform::SCCMD_READ
                : direction == SG_DXFER_TO_DEV ? platform::SCCMD_WRITE
                                               : platform::SCCMD_NONE;
    // The request counts seconds, SG_IO milliseconds: 10000 becomes 10 and 30000 becomes 30. The
    // division drops any part of a second, which is why time-outs are compared on the recorded
    // commands and not here.
    req.timeout = timeoutMs / 1000;
    // The copy has no bound of its own: cdbLength must fit the request's command field. The
    // tables' commands are 12 bytes long.
    std::memcpy(req.cmd, cdb, cdbLength);
    req.cmdlen = cdbLength;
    req.databuf = reinterpret_cast<std::uintptr_t>(data);
    req.datalen = length;
    // Starts at the full length, so a request whose count is left alone gives a residue of 0.
    req.datalen_used = length;
    req.senselen = 24;
    LabAnswer answer;
    // A failed call may leave a return status that tells of no transport failure. It is then set
    // to unknown, since the ioctl's own result is not passed on.
    if (lab.ioctl(simFd, platform::SCIOCCOMMAND, &req) != 0 && !platform::isTransportFailure(req.retsts))
        req.retsts = platform::SCCMD_UNKNOWN;
    answer.status = req.status;
    // A 2048-byte request that moved 36 bytes leaves 2012. The minimum keeps the unsigned
    // subtraction from wrapping if more than the length is reported.
    answer.resid = static_cast<int>(length - std::min(req.datalen_used, length));
    if (platform::isTransportFailure(req.retsts)) answer.hostStatus = 0x07;  // DID_ERROR
    // The reported sense length is capped at the size of the array it is copied from.
    answer.sense.assign(req.sense, req.sense + std::min<std::size_t>(req.senselen_used, sizeof req.sense));
    if (!answer.sense.empty()) answer.driverStatus = 0x08;  // DRIVER_SENSE
    return answer;
}

// The machine's nodes on Linux: the backend's LinuxDeviceNodes, whose descriptors are /dev/null
// ones adopted under the path asked for; each keeps a descriptor of the same node of the lab,
// which takes the byte I/O and the stand-ins' commands.
class LinuxNodesOverLab final : public platform::DeviceNodes {
public:
    // Both node sets are held by reference and must outlive this object.
    LinuxNodesOverLab(LinuxDeviceNodes& linuxNodes, platform::DeviceNodes& lab) : m_linux(linuxNodes), m_lab(lab) {}

    int open(const char* path, int flags) override {
        // The lab's node is opened first, so a path the lab does not have fails before any real
        // descriptor exists.
        const int simFd = m_lab.open(path, flags);
        if (simFd < 0) return -1;
        const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        // When either step fails, both descriptors are given back here, the real one only if it
        // was opened. A failed adoption is taken to leave the descriptor with the caller.
        if (fd < 0 || m_linux.adopt(fd, path) < 0) {
            m_lab.close(simFd);
            if (fd >= 0) ::close(fd);
            return -1;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_opened.push_back(path);
        // The real descriptor's number is the key by which every later call finds the lab's
        // descriptor and the path.
        m_nodes[fd] = {path, simFd};
        return fd;
    }
    int adopt(int, const char*) override {
        // Descriptors enter only through open(), which knows the lab's counterpart; one adopted
        // from elsewhere would have none.
        errno = EINVAL;
        return -1;
    }
    int close(int fd) override {
        // The lab's descriptor is looked up before the entry goes, as it cannot be found
        // afterwards.
        const int simFd = labFd(fd);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The entry must go before the real descriptor is closed: the system may hand out the
            // same number to another thread's open at once, and a later erase would remove that
            // new entry.
            m_nodes.erase(fd);
        }
        if (simFd >= 0) m_lab.close(simFd);
        return m_linux.close(fd);
    }
    // Byte I/O goes past the Linux backend to the lab, since /dev/null has no contents. An unknown
    // descriptor reaches the lab as -1.
    std::int64_t seek(int fd, std::int64_t offset, int whence) override { return m_lab.seek(labFd(fd), offset, whence); }
    ssize_t read(int fd, void* buf, std::size_t len) override { return m_lab.read(labFd(fd), buf, len); }
    ssize_t write(int fd, const void* buf, std::size_t len) override { return m_lab.write(labFd(fd), buf, len); }
    ssize_t pread(int fd, void* buf, std::size_t len, std::uint64_t offset) override {
        return m_lab.pread(labFd(fd), buf, len, offset);
    }
    ssize_t pwrite(int fd, const void* buf, std::size_t len, std::uint64_t offset) override {
        return m_lab.pwrite(labFd(fd), buf, len, offset);
    }
    ssize_t zeroRange(int fd, std::uint64_t offset, std::size_t len) override {
        return m_lab.zeroRange(labFd(fd), offset, len);
    }
    // Unlike the byte I/O this keeps the real descriptor and goes through the Linux backend:
    // turning the request into an SG_IO call is what the test is about.
    int ioctl(int fd, std::uint64_t request, void* arg) override { return m_linux.ioctl(fd, request, arg); }
    // The size is the lab's too, as /dev/null has none to report.
    int getSize(int fd, std::uint64_t& bytes, std::uint32_t& blockSize) override {
        return m_lab.getSize(labFd(fd), bytes, blockSize);
    }
    int flush(int fd) override { return m_lab.flush(labFd(fd)); }

    int labFd(int fd) {
        // Takes the mutex itself, and std::mutex is not recursive, so no method may call this
        // while holding it.
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_nodes.find(fd);
        return it == m_nodes.end() ? -1 : it->second.second;
    }
    std::string path(int fd) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_nodes.find(fd);
        // An unknown or closed descriptor gives an empty path, which no expected node equals.
        return it == m_nodes.end() ? std::string() : it->second.first;
    }
    std::vector<std::string> opened() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns a copy, and close() takes nothing out of the list, so the paths of nodes long
        // closed can still be checked.
        return m_opened;
    }

private:
    LinuxDeviceNodes& m_linux;
    platform::DeviceNodes& m_lab;
    std::mutex m_mutex;
    // From the real descriptor to the path it was opened under and the lab's descriptor.
    std::map<int, std::pair<std::string, int>> m_nodes;
    std::vector<std::string> m_opened;
};

// A lab's machine whose nodes are the Linux backend's, installed while it lives.
class LinuxNodesMachine final : public platformtest::ForwardingMachine {
public:
    // The members are built in the order of their declaration: the backend needs the topology, the
    // nodes need the backend, and the scope that installs this machine comes last. The lab's nodes
    // are taken from the parameter, not from this machine, which would lead back to itself.
    explicit LinuxNodesMachine(platform::Machine& lab)
        : ForwardingMachine(lab), m_lab(lab), m_topology(platform::linuxhost::LinuxPaths{}), m_linux(m_topology),
          m_nodes(m_linux, lab.nodes()), m_scope(*this) {
        // Answers that raw I/O is not permitted, whatever rights the test process has, so a run as
        // root takes the same path through the helper.
        m_linux.setRawIoProbe([] { return false; });
        m_linux.setSgIoCall([this](int fd, sg_io_hdr_t& hdr) { return sgIo(fd, hdr); });
        // Each launch of the helper becomes a call of helper(), which plays the whole session.
        m_launcher = std::make_unique<platformtest::ScriptedLauncher>(
            [this](const platformtest::HelperRun& run) { helper(run); });
        m_linux.setSessionLauncher(m_launcher.get());
    }
    // The launcher is declared after the backend and so destroyed before it; the backend must drop
    // its pointer first.
    ~LinuxNodesMachine() override { m_linux.setSessionLauncher(nullptr); }

    const char* backendName() const override { return "linux"; }
    platform::DeviceNodes& nodes() override { return m_nodes; }

    // What reached SG_IO, and what the helper's sessions ran (node: the session's).
    std::vector<Sent> takeSgIo() {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Hands over the list and leaves an empty one, so that each table row sees only its own
        // commands.
        return std::exchange(m_sgIo, {});
    }
    std::vector<Sent> takeHelper() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::exchange(m_helper, {});
    }
    std::vector<std::string> opened() { return m_nodes.opened(); }
    int helperLaunches() const { return m_launcher->launches(); }

private:
    // The kernel: vendor opcodes need CAP_SYS_RAWIO; the rest reach the device.
    int sgIo(int fd, sg_io_hdr_t& hdr) {
        {
            // Recorded before the refusal below, so the vendor commands show up here as well as in
            // the helper's list. The nodes' mutex is taken inside this one; the nodes know nothing
            // of this mutex, so the reverse order cannot occur.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sgIo.push_back({m_nodes.path(fd), Bytes(hdr.cmdp, hdr.cmdp + hdr.cmd_len), hdr.dxfer_direction,
                              hdr.dxfer_len, hdr.timeout});
        }
        if (vendorOpcode(hdr.cmdp[0])) {
            // A refused ioctl gives -1 and errno, and the header stays as it was. This is the sign
            // on which the backend turns to the helper.
            errno = EPERM;
            return -1;
        }
        const LabAnswer a = runOnLab(m_lab.nodes(), m_nodes.labFd(fd), hdr.cmdp, hdr.cmd_len, hdr.dxfer_direction,
                                     hdr.dxferp, hdr.dxfer_len, hdr.timeout);
        hdr.status = a.status;
        hdr.host_status = a.hostStatus;
        hdr.driver_status = a.driverStatus;
        hdr.resid = a.resid;
        // No more sense than the caller's buffer holds, and the count written is the count copied
        // on the next line.
        hdr.sb_len_wr = static_cast<unsigned char>(std::min<std::size_t>(a.sense.size(), hdr.mx_sb_len));
        std::copy_n(a.sense.begin(), hdr.sb_len_wr, hdr.sbp);
        // As with the real SG_IO, 0 means only that the command was carried out; a device or
        // transport error is in the header's status fields.
        return 0;
    }

    // The privileged helper's pass-through session on the lab's node of the same path.
    void helper(const platformtest::HelperRun& run) {
        // The session goes connect, request, reply, then commands one by one until receiving or
        // sending fails, which is also how it ends when the other side closes the socket.
        const int sock = platformtest::connectToEngine(run.socketPath);
        if (sock < 0) return;
        std::string path;
        std::uint32_t flags = 0;
        if (platform::helperReceiveRequest(sock, path, flags) == 0) {
            // The session has a lab descriptor of its own, apart from the one behind the engine's
            // node.
            const int simFd = m_lab.nodes().open(path.c_str(), O_RDWR | O_CLOEXEC);
            // The reply is sent for a failed open too, so the other side gets an error to act on;
            // the loop below is then skipped.
            platform::helperSendSessionReply(sock, simFd < 0 ? ENOENT : 0);
            platform::HelperCommand cmd{};
            Bytes dataOut;
            while (simFd >= 0 && platform::helperReceiveCommand(sock, cmd, dataOut) == 0) {
                const int direction = cmd.direction == platform::kHelperDataIn    ? SG_DXFER_FROM_DEV
                                      : cmd.direction == platform::kHelperDataOut ? SG_DXFER_TO_DEV
                                                                                  : SG_DXFER_NONE;
                // The protocol has a length for each direction, SG_IO a single one: the data-in
                // length for a read, the data-out length otherwise.
                const unsigned length = cmd.direction == platform::kHelperDataIn ? cmd.dataInLength : cmd.dataOutLength;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    // Recorded before the allow-list is asked, so a refused command still counts
                    // as having arrived.
                    m_helper.push_back({path, Bytes(cmd.cdb, cmd.cdb + cmd.cdbLength), direction, length, cmd.timeoutMs});
                }
                platform::HelperCommandReply reply{};
                // A refusal answers this one command with EPERM and the session goes on. The name
                // before :: is looked up among namespaces and types only, so this member function
                // does not hide the namespace helper.
                if (!helper::isAllowedOpcode(cmd.cdb[0])) {  // the installed helper's allow-list
                    reply.err = EPERM;
                    if (platform::helperSendCommandReply(sock, reply, nullptr, nullptr) != 0) break;
                    continue;
                }
                // Data to be read lands in a zero-filled buffer of the length asked for; data to
                // be written is the bytes that came over the socket.
                Bytes data = cmd.direction == platform::kHelperDataOut ? dataOut : Bytes(cmd.dataInLength, 0);
                const LabAnswer a = runOnLab(m_lab.nodes(), simFd, cmd.cdb, cmd.cdbLength, direction,
                                             data.empty() ? nullptr : data.data(), length, cmd.timeoutMs);
                reply.status = a.status;
                reply.hostStatus = a.hostStatus;
                reply.driverStatus = a.driverStatus;
                reply.resid = a.resid;
                // Capped at what the caller asked for, so the reply never announces more sense
                // than there is room for.
                reply.senseLength = static_cast<std::uint8_t>(std::min<std::size_t>(a.sense.size(), cmd.senseLength));
                // The full length asked for is sent back even after a short transfer; the residue
                // tells how much of it counts. For the other directions no data follows.
                reply.dataInLength = cmd.direction == platform::kHelperDataIn ? cmd.dataInLength : 0;
                if (platform::helperSendCommandReply(sock, reply, a.sense.data(), data.data()) != 0) break;
            }
            if (simFd >= 0) m_lab.nodes().close(simFd);
        }
        ::close(sock);
    }

    platform::Machine& m_lab;
    platform::linuxhost::LinuxTopology m_topology;
    LinuxDeviceNodes m_linux;
    LinuxNodesOverLab m_nodes;
    std::unique_ptr<platformtest::ScriptedLauncher> m_launcher;
    std::mutex m_mutex;
    std::vector<Sent> m_sgIo;
    std::vector<Sent> m_helper;
    // Declared last and so destroyed first: the machine is taken out of use before the nodes and
    // the backend behind it go.
    platform::ScopedMachine m_scope;
};

// ---- the commands ----

// The objects of one reader of the lab: its card and the reader itself.
struct Unit {
    // Points into the kTransports table and is not owned.
    const TransportCase* transport;
    std::shared_ptr<CardCommandMedia> card;
    // Held as the KR42 class, from which the KR43 and KW500 classes derive, so one table of rows
    // serves the three models.
    std::shared_ptr<DeviceMOLAKR42> reader;
};

std::shared_ptr<DeviceMOLAKR42> makeReader(CardLab& lab, Transport t, const char* node) {
    const char* name = t == Transport::KR42 ? "MOLA-KR42" : t == Transport::KR43 ? "MOLA-KR43" : "MOLA-KW500";
    std::vector<platform::DeviceEntry> found;
    // The search is by model name, which several readers may share; the BSD name checked in the
    // loop picks the one on the wanted node. No match gives null, which the test asserts against.
    lab.lab->machine().deviceTree().matching(platform::EntryMatch::byName(name), found);
    for (const auto& entry : found) {
        std::shared_ptr<DeviceMOLAKR42> reader;
        if (t == Transport::KR42) reader = DeviceMOLAKR42::initWithService(entry);
        if (t == Transport::KR43) reader = DeviceMOLAKR43::initWithService(entry);
        if (t == Transport::KW500) reader = DeviceMOLAKW500::initWithService(entry);
        if (reader && reader->BSDName() == QLatin1String(node)) return reader;
    }
    return nullptr;
}

Bytes answerOf(bool ok, const void* data = nullptr, std::size_t length = 0) {
    // The first byte is the success flag and the data follow it; the test reads the flag back with
    // at(0). Without data the length is 0 and nothing is appended.
    Bytes out{static_cast<std::uint8_t>(ok)};
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + length);
    return out;
}

template <typename T>
Bytes valuesOf(bool ok, std::initializer_list<T> values) {
    Bytes out{static_cast<std::uint8_t>(ok)};
    for (T v : values) {
        // The values go in as they lie in memory. That is enough here, since both answers being
        // compared come from the same process.
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        out.insert(out.end(), p, p + sizeof v);
    }
    return out;
}

const Bytes kRomPattern = [] {
    Bytes b(2048);
    // Gives 3, 10, 17 and so on modulo 256. As 7 is odd, 256 bytes in a row are all different, so
    // data shifted by a few bytes would not compare equal.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}();

// One command: what the object is asked, and the form it must reach the device in.
struct Row {
    const char* name;
    // The channel is null for the card rows, which must not use it; the reader rows get an open
    // one.
    std::function<Bytes(Unit&, DeviceMOLAKR42::Channel*)> run;  // the answer the object got
    // All 12 bytes are compared, the zero padding included.
    Bytes cdb;
    int direction;
    unsigned length;
    unsigned timeoutMs;
};

const std::vector<Row>& cardRows() {
    // Built once and returned by reference. The order matters: the same sequence runs on two labs,
    // and the erasing rows come last so that they cannot change what the rows before them read.
    static const std::vector<Row> rows{
        {"MODE SENSE",
         [](Unit& u, DeviceMOLAKR42::Channel*) {
             CardCommandMedia::ModeHeader h;
             CardCommandMedia::PageBytes p;
             const bool ok = u.card->SendSCSI_MODE_SENSE10_GetHeader(h, p);
             Bytes out = answerOf(ok, h.data(), h.size());
             out.insert(out.end(), p.begin(), p.end());
             return out;
         },
         {0x5A, 0, 0x20, 0, 0, 0, 0, 0x01, 0x09, 0, 0, 0}, SG_DXFER_FROM_DEV, 2048, 10000},
        {"READ MEDIAINFO",
         [](Unit& u, DeviceMOLAKR42::Channel*) {
             // The next row sends the same command with other values in bytes 5 to 7 (FF FF F8 in
             // place of zeros), so it shows that the two queries are kept apart.
             CardCommandMedia::InfoBytes info;
             const bool ok = u.card->SendSCSI_READ_MEDIAINFO_GetInfo(info);
             return answerOf(ok, info.data(), info.size());
         },
         {0xF7, 0, 0xF1, 0, 0x08, 0, 0, 0, 0, 0, 0x01, 0x01}, SG_DXFER_FROM_DEV, 2048, 10000},
        {"READ MEDIAINFO extra",
         [](Unit& u, DeviceMOLAKR42::Channel*) {
             CardCommandMedia::InfoBytes info;
             const bool ok = u.card->SendSCSI_READ_MEDIAINFO_GetInfoExtra(info);
             return answerOf(ok, info.data(), info.size());
         },
         {0xF7, 0, 0xF1, 0, 0x08, 0xFF, 0xFF, 0xF8, 0, 0, 0x01, 0x01}, SG_DXFER_FROM_DEV, 2048, 10000},
        {"TEST UNIT READY", [](Unit& u, DeviceMOLAKR42::Channel*) { return answerOf(u.card->SendSCSI_TEST_UNIT_READY()); },
         Bytes(12, 0), SG_DXFER_NONE, 0, 10000},
        {"READ CAPACITY",
         [](Unit& u, DeviceMOLAKR42::Channel*) {
             // Set to 0 so that a failed call still gives a definite answer to compare.
             std::uint32_t last = 0, size = 0;
             const bool ok = u.card->SendSCSI_READ_CAPACITY_LastLBA(&last, &size);
             return valuesOf<std::uint32_t>(ok, {last, size});
         },
         {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SG_DXFER_FROM_DEV, 50, 10000},
        {"READ RESPONSE REGISTER",
         [](Unit& u, DeviceMOLAKR42::Channel*) {
             std::uint16_t target = 0, current = 0;
             std::uint32_t status = 0;
             const bool ok = u.card->SendKiv_READ_RESPONSE_REGISTER(&target, &current, &status);
             // The two 16-bit values are widened to 32 bits, as the list needs one type.
             return valuesOf<std::uint32_t>(ok, {target, current, status});
         },
         {0xFB, 0, 0, 0x0F, 0, 0, 0, 0, 0, 0, 0x01, 0}, SG_DXFER_FROM_DEV, 2048, 10000},
        {"expire bit", [](Unit& u, DeviceMOLAKR42::Channel*) { return valuesOf<int>(true, {u.card->CheckExpirebit()}); },
         {0xFB, 0, 0xCC, 0x04, 0, 0, 0, 0, 0, 0, 0x01, 0x01}, SG_DXFER_FROM_DEV, 2048, 10000},
        {"GET PROGRESS", [](Unit& u, DeviceMOLAKR42::Channel*) { return answerOf(u.card->SendKiv_GET_PROGRESS()); },
         {0xFB, 0, 0, 0x20, 0x01, 0, 0, 0, 0, 0, 0, 0}, SG_DXFER_NONE, 0, 10000},
        // Erase blocks [1, 2) of 4096 pages: start 0x1000, count 0x1000.
        {"ERASE", [](Unit& u, DeviceMOLAKR42::Channel*) { return answerOf(u.card->SendKiv_ERASEFrom(1, 2)); },
         {0xF7, 0, 0xF2, 0, 0x19, 0, 0, 0x10, 0, 0x10, 0, 0}, SG_DXFER_NONE, 0, 10000},
        {"BLANK", [](Unit& u, DeviceMOLAKR42::Channel*) { return answerOf(u.card->SendKiv_BLANK()); },
         {0xFB, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}, SG_DXFER_NONE, 0, 10000},
    };
    return rows;
}

const std::vector<Row>& readerRows() {
    // The order is part of the test. Vendor mode goes on before the ROM rows and off after them
    // (byte 8 of the command is 1, then 0), the write comes before its read back, and the eject is
    // last because it takes the medium away.
    static const std::vector<Row> rows{
        {"INQUIRY",
         [](Unit& u, DeviceMOLAKR42::Channel*) {
             const bool ok = u.reader->InquiryCommand();
             // The answer is put together from what the reader object parsed and stored, so the
             // parsing is compared along with the transfer.
             Bytes out = answerOf(ok, u.reader->vendorID().data(), u.reader->vendorID().size());
             out.insert(out.end(), u.reader->productID().begin(), u.reader->productID().end());
             out.push_back(static_cast<std::uint8_t>(u.reader->versionMajor()));
             out.push_back(u.reader->versionMinor());
             return out;
         },
         {0x12, 0, 0, 0, 0x28, 0, 0, 0, 0, 0, 0, 0}, SG_DXFER_FROM_DEV, 2048, 10000},
        {"vendor mode on",
         [](Unit& u, DeviceMOLAKR42::Channel* c) { return answerOf(u.reader->EnableVendor(*c, true)); },
         {0xFC, 0xFF, 'R', 'A', 'R', 'U', 'D', 'A', 0x01, 0, 0, 0}, SG_DXFER_NONE, 0, 10000},
        {"ROM read",
         [](Unit& u, DeviceMOLAKR42::Channel* c) {
             // Filled with 0xEE beforehand, so bytes the read never delivered are not mistaken for
             // zeros from the ROM.
             Bytes rom(2048, 0xEE);
             const bool ok = u.reader->SROMRead(*c, rom.data(), 2048, 0x0000);
             return answerOf(ok, rom.data(), rom.size());
         },
         {0xFC, 0xFC, 0, 0, 0x00, 0x00, 0, 0x08, 0x00, 0, 0x01, 0x01}, SG_DXFER_FROM_DEV, 2048, 10000},
        {"ROM write",
         [](Unit& u, DeviceMOLAKR42::Channel* c) {
             // Address 0x0800 goes into bytes 4 and 5 of the command and the length 2048, also
             // 0x0800, into bytes 7 and 8, high byte first. It starts where the block of the first
             // ROM read ends.
             return answerOf(u.reader->SROMWrite(*c, kRomPattern.data(), 2048, 0x0800));
         },
         {0xFC, 0xFD, 0, 0, 0x08, 0x00, 0, 0x08, 0x00, 0, 0x01, 0x01}, SG_DXFER_TO_DEV, 2048, 10000},
        {"ROM read back",
         [](Unit& u, DeviceMOLAKR42::Channel* c) {
             Bytes rom(2048, 0xEE);
             const bool ok = u.reader->SROMRead(*c, rom.data(), 2048, 0x0800);
             EXPECT_EQ(rom, kRomPattern) << "the written bytes went out through the helper";
             return answerOf(ok, rom.data(), rom.size());
         },
         {0xFC, 0xFC, 0, 0, 0x08, 0x00, 0, 0x08, 0x00, 0, 0x01, 0x01}, SG_DXFER_FROM_DEV, 2048, 10000},
        {"vendor mode off",
         [](Unit& u, DeviceMOLAKR42::Channel* c) { return answerOf(u.reader->EnableVendor(*c, false)); },
         {0xFC, 0xFF, 'R', 'A', 'R', 'U', 'D', 'A', 0x00, 0, 0, 0}, SG_DXFER_NONE, 0, 10000},
        {"eject", [](Unit& u, DeviceMOLAKR42::Channel* c) { return answerOf(u.reader->MediaEject(*c)); },
         {0x1B, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0}, SG_DXFER_NONE, 0, 30000},
    };
    return rows;
}

std::vector<Unit> makeUnits(CardLab& lab) {
    std::vector<Unit> units;
    for (const TransportCase& c : kTransports) {
        if (!inLaterReader(c.transport)) continue;
        // The card or the reader may be null here; the test asserts both on its first lab before
        // any row runs.
        units.push_back({&c, lab.make(c.transport), makeReader(lab, c.transport, c.node)});
    }
    return units;
}

// Every row on every unit, card rows first (the eject ends the reader rows); the answers in order.
// after(unit, row) runs after each row.
std::vector<Bytes> runAll(std::vector<Unit>& units, const std::function<void(const Unit&, const Row&)>& after) {
    std::vector<Bytes> answers;
    for (Unit& u : units) {
        for (const Row& row : cardRows()) {
            answers.push_back(row.run(u, nullptr));
            after(u, row);
        }
        // Opened only after the card rows and closed at the end of this unit's turn, before the
        // next unit starts.
        std::unique_ptr<DeviceMOLAKR42::Channel> channel = u.reader->openChannel();
        if (!channel) {
            // ASSERT macros need a function returning void, so the failure is added by hand. The
            // unit's reader rows are then skipped, which leaves fewer answers.
            ADD_FAILURE() << u.transport->name << ": no channel";
            continue;
        }
        for (const Row& row : readerRows()) {
            answers.push_back(row.run(u, channel.get()));
            after(u, row);
        }
    }
    return answers;
}

TEST(LaterReaderSgIoTest, CommandsReachSgIoOnTheBlockNodeAndVendorOnesRunInTheHelper) {
    // The answers of the lab itself, for the same commands in the same order.
    std::vector<Bytes> expected;
    {
        // The block ends this lab before the second is made. The rows write the ROM, erase the
        // card and eject it, so a second run on the same lab would not give the same answers.
        CardLab lab;
        std::vector<Unit> units = makeUnits(lab);
        for (const Unit& u : units) {
            ASSERT_NE(u.card, nullptr) << u.transport->name;
            ASSERT_NE(u.reader, nullptr) << u.transport->name;
        }
        expected = runAll(units, [](const Unit&, const Row&) {});
    }

    CardLab lab;
    // The units are found on the lab's own machine; the Linux one is installed afterwards, so it
    // is their commands that go through it, not the search for them.
    std::vector<Unit> units = makeUnits(lab);
    LinuxNodesMachine linuxMachine(lab.lab->machine());
    std::vector<std::string> sessions;
    // The ASSERTs in this callback leave only the callback, so a failing row does not stop the
    // rows after it.
    const std::vector<Bytes> answers = runAll(units, [&](const Unit& u, const Row& row) {
        SCOPED_TRACE(std::string(u.transport->name) + " " + row.name);
        const std::string node = std::string("/dev/") + u.transport->node;
        // Both lists are taken before anything can return early, or this row's commands would be
        // counted with the next one's.
        const std::vector<Sent> sgIo = linuxMachine.takeSgIo();
        const std::vector<Sent> helper = linuxMachine.takeHelper();
        ASSERT_FALSE(sgIo.empty());
        // A row may send its command more than once; each one sent must have the same form.
        for (const Sent& s : sgIo) {
            EXPECT_EQ(s.node, node);
            EXPECT_EQ(s.cdb, row.cdb);
            EXPECT_EQ(s.direction, row.direction);
            EXPECT_EQ(s.length, row.length);
            EXPECT_EQ(s.timeoutMs, row.timeoutMs);
        }
        if (!vendorOpcode(row.cdb[0])) {
            EXPECT_TRUE(helper.empty()) << "a command the kernel lets through stays out of the helper";
            return;
        }
        ASSERT_EQ(helper.size(), sgIo.size()) << "each refused command runs once in the helper";
        for (const Sent& s : helper) {
            EXPECT_EQ(s.node, node) << "the session is on the block node";
            EXPECT_EQ(s.cdb, row.cdb);
            EXPECT_EQ(s.direction, row.direction);
            EXPECT_EQ(s.length, row.length);
            EXPECT_EQ(s.timeoutMs, row.timeoutMs);
        }
    });

    // Must hold before the loop, which uses the same index for both lists.
    ASSERT_EQ(answers.size(), expected.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE(i);
        // Checked apart from the comparison below, which two equal failures would pass.
        EXPECT_EQ(answers[i].at(0), 1) << "the command succeeded";
        EXPECT_EQ(answers[i], expected[i]) << "the answer is the device's";
    }
    for (const std::string& path : linuxMachine.opened()) {
        // With start position 0, rfind tests only the beginning of the path, so this is a prefix
        // check.
        EXPECT_EQ(path.rfind("/dev/sd", 0), 0U) << path << ": the block node, never a raw one";
    }
    // Three units, one node each: card and reader commands of a unit share the session, and no
    // vendor command starts another.
    EXPECT_EQ(linuxMachine.helperLaunches(), 3) << "one session per node, for all its vendor commands";
}

} // namespace
