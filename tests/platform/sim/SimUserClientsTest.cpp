/*
 * Drives the simulated card driver the way a client would: find its service, open a connection,
 * then call numbered selectors. The tests use selector 0 to open, 1 to close, 2 for SCSI commands,
 * 3 to read sectors, 4 to write them and 5 for mount information. Selectors 1 to 5 are refused
 * until selector 0 has succeeded on that connection. The fixture shares one machine with two
 * disks, of which only sdb has the driver, and the tests use the disk's log, faults and image to
 * check what the calls really did.
 */
#include "platform/Records.h"
#include "platform/sim/SimMachine.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace platformtest;
using platform::sim::DiskSpec;
using platform::sim::SimMachine;

namespace {

constexpr std::uint32_t kSector = 2048;
// 64 sectors of 2048 bytes, so the valid sectors are 0 to 63; the end-of-medium checks depend on
// this number.
constexpr std::uint64_t kDiskBytes = 64 * kSector;

class SimUserClients : public ::testing::Test {
protected:
    void SetUp() override {
        DiskSpec card;
        card.name = "sdb";
        card.image = dir.file("card.img");
        card.sizeBytes = kDiskBytes;
        card.blockSize = kSector;
        card.cardDriverClient = true;
        card.model = "Kiv-PRO";
        // Not owned here: the machine holds the device, and the tests use the pointer to set
        // faults and read the log.
        disk = &sim.addDisk(card);
        DiskSpec plain;
        plain.name = "sdc";
        plain.image = dir.file("plain.img");
        plain.sizeBytes = kDiskBytes;
        sim.addDisk(plain);
    }

    // The BSD client of a disk, found the way the engine finds it.
    platform::ServiceHandle clientOf(const std::string& bsdName) {
        auto& uc = sim.userClients();
        // Walks from each client service up to its parent and compares the parent's BSD name. A
        // missing property is an empty optional and never equals the name. The result 0 means not
        // found, the same value parent() gives at the top of the tree.
        for (auto s : uc.services("IOMediaBSDClient")) {
            const auto media = uc.parent(s);
            if (uc.className(media) == "IOMedia" && uc.stringProperty(media, "BSD Name") == bsdName) return s;
        }
        return 0;
    }

    // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. A
    // failed open is therefore recorded here, but the caller still gets the connection as open()
    // left it, possibly null.
    std::unique_ptr<platform::UserClientConnection> connect() {
        std::unique_ptr<platform::UserClientConnection> c;
        EXPECT_EQ(sim.userClients().open(clientOf("sdb"), 0, c), platform::kReturnSuccess);
        return c;
    }

    // The single scalar is the write flag: 1 permits writes through this connection, 0 only reads.
    static int openSelector(platform::UserClientConnection& c, bool write) {
        const std::uint64_t w = write ? 1 : 0;
        return c.callScalar(0, &w, 1, nullptr, nullptr);
    }

    // Sends one read (3) or write (4) record and returns the driver's status. The buffer must hold
    // count * 2048 bytes, as that length is what the record claims. The answer goes into a
    // separate zeroed record, so done is 0 if the call fills nothing in. A success status does not
    // mean that everything was transferred; done has to be compared as well.
    static int transfer(platform::UserClientConnection& c, std::uint32_t selector, std::uint32_t start,
                        std::uint32_t count, std::uint8_t* buf, std::uint64_t& done) {
        platform::kiv_read_sector_t rec{};
        rec.startSector = start;
        rec.sectorCount = count;
        rec.sectorSize = kSector;
        rec.bufferLength = count * kSector;
        rec.buffer = reinterpret_cast<std::uintptr_t>(buf);
        platform::kiv_read_sector_t out{};
        std::size_t outSize = sizeof(out);
        const int rc = c.callStruct(selector, &rec, sizeof(rec), &out, &outSize);
        done = out.bytesDone;
        return rc;
    }

    // Members are destroyed in reverse order, so the machine goes before the folder that holds its
    // images.
    TempDir dir;
    SimMachine sim;
    platform::sim::SimDevice* disk = nullptr;
};

} // namespace

TEST_F(SimUserClients, ServiceTreeOfTheCardDriver) {
    auto& uc = sim.userClients();
    const auto clients = uc.services("IOMediaBSDClient");
    ASSERT_EQ(clients.size(), 1U);  // sdc has no card driver
    EXPECT_EQ(uc.className(clients[0]), "IOBSDClient4KR41");
    // The service is found under IOMediaBSDClient as well as under its own class name, and both
    // lookups give the same list.
    EXPECT_EQ(uc.services("IOBSDClient4KR41"), clients);
    const auto media = uc.parent(clients[0]);
    EXPECT_EQ(uc.className(media), "IOMedia");
    EXPECT_EQ(uc.stringProperty(media, "BSD Name"), std::optional<std::string>("sdb"));
    EXPECT_FALSE(uc.stringProperty(media, "Nope"));
    EXPECT_EQ(uc.parent(media), 0U);
    EXPECT_EQ(clientOf("sdc"), 0U);
    EXPECT_EQ(uc.className(9999), "");

    std::unique_ptr<platform::UserClientConnection> c;
    // Three different refusals: a wrong connection type on the right service, a service that is no
    // client, and an unknown handle. None of them may leave a connection in c.
    EXPECT_EQ(uc.open(clients[0], 1, c), platform::kReturnBadArgument);
    EXPECT_EQ(uc.open(media, 0, c), platform::kReturnUnsupported);
    EXPECT_EQ(uc.open(9999, 0, c), platform::kReturnNoDevice);
    EXPECT_FALSE(c);
}

TEST_F(SimUserClients, SelectorsNeedTheOpenSelectorFirst) {
    auto c = connect();
    ASSERT_TRUE(c);
    std::uint8_t buf[kSector];
    std::uint64_t done = 0;
    EXPECT_EQ(c->callScalar(1, nullptr, 0, nullptr, nullptr), platform::kReturnNotOpen);
    EXPECT_EQ(transfer(*c, 3, 0, 1, buf, done), platform::kReturnNotOpen);
    EXPECT_EQ(transfer(*c, 4, 0, 1, buf, done), platform::kReturnNotOpen);
    platform::scsireq_t req{};
    std::size_t size = sizeof(req);
    EXPECT_EQ(c->callStruct(2, &req, sizeof(req), &req, &size), platform::kReturnNotOpen);
    platform::mountinfo_t mi{};
    size = sizeof(mi);
    EXPECT_EQ(c->callStruct(5, nullptr, 0, &mi, &size), platform::kReturnNotOpen);
    EXPECT_EQ(c->callScalar(0, nullptr, 0, nullptr, nullptr), platform::kReturnBadArgument);  // no write flag
    // The refused call without a flag has not spoiled the connection. After this open one close
    // succeeds, and a second one finds the connection closed again.
    EXPECT_EQ(openSelector(*c, false), platform::kReturnSuccess);
    EXPECT_EQ(c->callScalar(1, nullptr, 0, nullptr, nullptr), platform::kReturnSuccess);
    EXPECT_EQ(c->callScalar(1, nullptr, 0, nullptr, nullptr), platform::kReturnNotOpen);
    // The connection is closed here, yet the answer is "unsupported" and not "not open", so an
    // unknown selector is told apart before the open state counts.
    EXPECT_EQ(c->callScalar(9, nullptr, 0, nullptr, nullptr), platform::kReturnUnsupported);

    // Refused calls are counted too. Selector 0 has one call without a flag and one good call,
    // making 2; selector 1 has one before the open, the close and the second close, making 3.
    const auto calls = sim.userClientCalls();
    EXPECT_EQ(calls.at(0), 2);
    EXPECT_EQ(calls.at(1), 3);
    EXPECT_EQ(calls.at(2), 1);
    EXPECT_EQ(calls.at(3), 1);
    EXPECT_EQ(calls.at(4), 1);
    EXPECT_EQ(calls.at(5), 1);
    EXPECT_EQ(calls.at(9), 1);
}

TEST_F(SimUserClients, SectorTransfersGoThroughTheImage) {
    auto c = connect();
    ASSERT_EQ(openSelector(*c, true), platform::kReturnSuccess);
    std::vector<std::uint8_t> out(4 * kSector), in(4 * kSector);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7);
    std::uint64_t done = 0;
    ASSERT_EQ(transfer(*c, 4, 10, 4, out.data(), done), platform::kReturnSuccess);
    EXPECT_EQ(done, 4U * kSector);
    ASSERT_EQ(transfer(*c, 3, 10, 4, in.data(), done), platform::kReturnSuccess);
    EXPECT_EQ(done, 4U * kSector);
    EXPECT_EQ(in, out);
    // The bytes are on the image where sector 10 lies.
    std::uint8_t raw[4];
    const int fd = ::open(disk->imagePath().c_str(), O_RDONLY | O_CLOEXEC);
    // Reads the file directly at byte 10 * 2048 = 20480, past the driver, so a read and write that
    // shared the same wrong offset would be caught.
    ASSERT_EQ(::pread(fd, raw, 4, 10 * kSector), 4);
    ::close(fd);
    EXPECT_EQ(std::memcmp(raw, out.data(), 4), 0);

    // At and across the end of the medium.
    ASSERT_EQ(transfer(*c, 3, 62, 4, in.data(), done), platform::kReturnSuccess);
    // Of sectors 62 to 65 only 62 and 63 exist, so the read succeeds with 4096 bytes. Starting
    // exactly at 64 is still a success with 0 bytes, like reading at end of file, but a write
    // there is an error.
    EXPECT_EQ(done, 2U * kSector);
    ASSERT_EQ(transfer(*c, 3, 64, 1, in.data(), done), platform::kReturnSuccess);
    EXPECT_EQ(done, 0U);
    EXPECT_EQ(transfer(*c, 4, 64, 1, out.data(), done), platform::kReturnError);

    // Records that do not fit their buffer are refused.
    platform::kiv_read_sector_t rec{};
    // Two sectors need 4096 bytes while the buffer length says 2048. Below, the length is
    // corrected first, so that the zero sector size is the only reason left for a refusal.
    rec.sectorCount = 2;
    rec.sectorSize = kSector;
    rec.bufferLength = kSector;
    rec.buffer = reinterpret_cast<std::uintptr_t>(in.data());
    std::size_t size = sizeof(rec);
    EXPECT_EQ(c->callStruct(3, &rec, sizeof(rec), &rec, &size), platform::kReturnBadArgument);
    rec.bufferLength = 2 * kSector;
    rec.sectorSize = 0;
    EXPECT_EQ(c->callStruct(3, &rec, sizeof(rec), &rec, &size), platform::kReturnBadArgument);

    const auto log = disk->log();
    ASSERT_FALSE(log.empty());
    // The first entry is the write, so opening the connection logged nothing on the disk before
    // it.
    EXPECT_EQ(log.front().op, "write");
    EXPECT_EQ(log.front().offset, 10U * kSector);
}

TEST_F(SimUserClients, TransfersHonourTheDiskFaultsAndTheWriteFlag) {
    auto c = connect();
    std::vector<std::uint8_t> buf(2 * kSector);
    std::uint64_t done = 0;
    ASSERT_EQ(openSelector(*c, false), platform::kReturnSuccess);
    EXPECT_EQ(transfer(*c, 4, 0, 1, buf.data(), done), platform::kReturnNotPermitted);
    // Opening again without closing is accepted and raises the connection from read-only to
    // writable.
    ASSERT_EQ(openSelector(*c, true), platform::kReturnSuccess);

    disk->setFaults({.shortReads = 1, .shortWrites = 1});
    ASSERT_EQ(transfer(*c, 3, 0, 2, buf.data(), done), platform::kReturnSuccess);
    // One of two sectors was moved and the status is still success; a short transfer shows only in
    // the byte count.
    EXPECT_EQ(done, kSector);
    ASSERT_EQ(transfer(*c, 4, 0, 2, buf.data(), done), platform::kReturnSuccess);
    EXPECT_EQ(done, kSector);
    // Replaces the whole set of faults, so the short-transfer knobs are back at their defaults.
    // The failure hits the next write only, and the same write repeated succeeds.
    disk->setFaults({.failWriteAt = 1});
    EXPECT_EQ(transfer(*c, 4, 0, 2, buf.data(), done), platform::kReturnError);
    EXPECT_EQ(transfer(*c, 4, 0, 2, buf.data(), done), platform::kReturnSuccess);
}

TEST_F(SimUserClients, ScsiAndMountInfoSelectors) {
    auto c = connect();
    ASSERT_EQ(openSelector(*c, false), platform::kReturnSuccess);
    std::uint8_t data[36] = {};
    platform::scsireq_t req{};
    req.flags = platform::SCCMD_READ;
    // 0x12 is the SCSI INQUIRY command, six bytes long. Its standard data carries the product name
    // from byte 16, which is why the model set in SetUp is looked for there.
    req.cmd[0] = 0x12;
    req.cmdlen = 6;
    req.databuf = reinterpret_cast<std::uintptr_t>(data);
    req.datalen = sizeof(data);
    req.senselen = 24;
    platform::scsireq_t out{};
    std::size_t size = sizeof(out);
    ASSERT_EQ(c->callStruct(2, &req, sizeof(req), &out, &size), platform::kReturnSuccess);
    EXPECT_EQ(size, sizeof(platform::scsireq_t));
    EXPECT_EQ(out.datalen_used, 36U);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data) + 16, 7), "Kiv-PRO");
    EXPECT_EQ(disk->log().back().op, "scsi");
    EXPECT_EQ(disk->log().back().cdb.size(), 6U);

    platform::mountinfo_t mi{};
    size = sizeof(mi);
    // The connection is open, but the disk has no responder yet, so the selector has nothing to
    // answer with.
    EXPECT_EQ(c->callStruct(5, nullptr, 0, &mi, &size), platform::kReturnUnsupported);
    disk->setMountInfoResponder([](platform::mountinfo_t& info) {
        info.MountFlags = 3;
        info.MasterVDSExtentLength = 16 * 2048;
        return 0;
    });
    // The size is the room available on the way in and the bytes filled on the way out. It comes
    // back as 24, so it has to be set again before each call; 8 is less than the 24 needed and is
    // refused.
    size = sizeof(mi);
    ASSERT_EQ(c->callStruct(5, nullptr, 0, &mi, &size), platform::kReturnSuccess);
    EXPECT_EQ(size, 24U);
    EXPECT_EQ(mi.MountFlags, 3U);
    EXPECT_EQ(mi.MasterVDSExtentLength, 16U * 2048);
    size = 8;
    EXPECT_EQ(c->callStruct(5, nullptr, 0, &mi, &size), platform::kReturnBadArgument);
}

TEST_F(SimUserClients, RemovedDiskLeavesConnectionsWithoutDevice) {
    auto c = connect();
    ASSERT_EQ(openSelector(*c, true), platform::kReturnSuccess);
    // The open connection object outlives the disk: its calls then report a missing device, and
    // the service disappears from the lookup as well.
    sim.removeDisk("sdb");
    std::uint8_t buf[kSector];
    std::uint64_t done = 0;
    EXPECT_EQ(transfer(*c, 3, 0, 1, buf, done), platform::kReturnNoDevice);
    EXPECT_TRUE(sim.userClients().services("IOMediaBSDClient").empty());
}
