/*
 * Tests a simulated storage card by sending it raw SCSI requests and checking status, sense,
 * transfer count, payload and the sparse image file behind it. The fixture builds a card over a
 * temporary image and attaches it to a simulated machine as sdb. Requests then go either through
 * the device node's ioctl or straight to the card under a chosen transport profile, and both ways
 * end in one common reply record. A derived fixture reaches the same card through driver extension
 * and PCIe user clients, so state such as ejection, faults and format progress is shared by these
 * routes. Faults are set on the card before the command they should affect.
 */
#include "platform/KivControllerRecords.h"
#include "platform/KivDextRecords.h"
#include "platform/Records.h"
#include "platform/Sense.h"
#include "platform/sim/SimKivCard.h"
#include "platform/sim/SimMachine.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace platformtest;
using platform::sim::KivCardFaults;
using platform::sim::KivCardSpec;
using platform::sim::KivCommandFault;
using platform::sim::KivCommandMatch;
using platform::sim::KivFaultKind;
using platform::sim::KivTransportProfile;
using platform::sim::SimKivCard;
using platform::sim::SimMachine;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kCapacity = 64000000000ULL;  // as sold: 64 GB
// 64000000000 / 2048 = 31250000 sectors exactly, so the highest valid address is 31249999.
constexpr std::uint64_t kSectors = kCapacity / 2048;

// Base spec for the tests, which change single fields of the copy they get. The expectations below
// repeat these values as literals, so a change here has to be carried into them.
KivCardSpec cardSpec(const std::string& image) {
    KivCardSpec s;
    s.id = "card-a";
    s.product = "Kiv-PRO 64GB";
    s.revision = "2.12";
    s.capacityBytes = kCapacity;
    s.pageGroupPages = 64;
    s.eraseBlockPages = 4096;
    // All eight bytes differ, so a layout that swaps the halves or reverses the order shows up in
    // a comparison.
    s.serial = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    s.life = 12;
    s.spareRate = 3;
    s.mediaFormatVersion = 16;
    s.series = "Kiv PRO";
    s.model = "KIV-S64";
    // Year, month, day, hour, minute, second. The six values are distinct, because one reader
    // profile stores them in another order and equal values would hide a mix-up.
    s.manufactured = {2024, 5, 17, 10, 20, 30};
    s.vendorWord = 0x1234;
    s.vendorByte = 0x5A;
    s.image = image;
    return s;
}

// Result of one request, whichever route it took. status is the SCSI status and retsts the host's
// verdict on the transport; a test may need both, since a host error can come with status 0.
struct Reply {
    std::uint8_t status = 0xFF;
    std::uint8_t retsts = 0xFF;
    platform::SenseSummary sense;
    std::uint32_t moved = 0;
    Bytes data;
};

// Takes ints so that tests can write plain literals without narrowing errors; values are cut to
// their low 8 bits.
Bytes cdbOf(std::initializer_list<int> bytes) {
    Bytes c;
    for (int b : bytes) c.push_back(static_cast<std::uint8_t>(b));
    return c;
}

// Stores the low n bytes of v with the most significant first, the order SCSI uses in a CDB. With
// at = 9, v = 4096 and n = 2 it sets c[9] = 0x10 and c[10] = 0x00. The vector must already reach
// at + n.
void putBe(Bytes& c, std::size_t at, std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) c[at + i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
}

// Builds the 12-byte vendor command: opcode 0xFB, sub-code in bytes 2-3, flag in 4, address in
// 5-8, count in 9-10 and a last byte in 11. Byte 1 stays zero.
Bytes vendorCdb(std::uint16_t sub, std::uint8_t flag, std::uint32_t address, std::uint16_t count, std::uint8_t last) {
    Bytes c(12, 0);
    c[0] = 0xFB;
    putBe(c, 2, sub, 2);
    c[4] = flag;
    putBe(c, 5, address, 4);
    putBe(c, 9, count, 2);
    c[11] = last;
    return c;
}

// READ(10) is 0x28 and WRITE(10) is 0x2A; both carry the address in bytes 2-5 and the sector count
// in bytes 7-8.
Bytes rw10(std::uint8_t op, std::uint32_t lba, std::uint16_t count) {
    Bytes c(10, 0);
    c[0] = op;
    putBe(c, 2, lba, 4);
    putBe(c, 7, count, 2);
    return c;
}

// MODE SENSE(10) with the page code in byte 2 and the allocation length in bytes 7-8. The length
// argument only pads the CDB with zeros, as the transports differ in the CDB size they use: 12
// bytes for the node, 16 for the PCIe client.
Bytes modeSense(std::uint8_t page, std::uint16_t alloc, std::size_t length = 12) {
    Bytes c(length, 0);
    c[0] = 0x5A;
    c[2] = page;
    putBe(c, 7, alloc, 2);
    return c;
}

// Page and register payloads are little-endian, unlike the CDBs: the bytes 00 08 read as 2048. The
// caller makes sure that the reply is long enough, as indexing does no range check.
std::uint16_t le16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)); }
std::uint32_t le32(const Bytes& b, std::size_t at) {
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
           (std::uint32_t{b[at + 3]} << 24);
}
// For READ CAPACITY, whose two reply fields are big-endian.
std::uint32_t be32(const Bytes& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}
// Keeps the padding blanks, so expected strings must be written at the full field width.
std::string text(const Bytes& b, std::size_t at, std::size_t n) {
    return std::string(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// A 64 GB card behind the device node of /dev/sdb; further profiles are reached through
// SimKivCard::execute or the services.
class KivCard : public ::testing::Test {
protected:
    void SetUp() override { attach(cardSpec(dir.file("card.img"))); }

    // The card supplies both the disk description and the code that answers its SCSI requests, so
    // the node and the direct route act on one card object.
    void attach(const KivCardSpec& spec) {
        card = SimKivCard::create(spec);
        disk = &sim.addDisk(card->diskSpec("sdb"));
        disk->setScsiResponder(card->responder(KivTransportProfile::DeviceNode));
    }

    // One pass-through request over the node, as the engine sends it.
    Reply node(const Bytes& cdb, std::uint32_t length, std::uint32_t flags = platform::SCCMD_READ,
               const Bytes* out = nullptr) {
        // The 0xEE filling makes bytes that the card did not write stand out from zeros it did
        // write. A caller's out buffer replaces it and must hold at least length bytes; it may be
        // longer, since datalen limits the transfer.
        Bytes buf(length, 0xEE);
        if (out) buf = *out;
        platform::scsireq_t req{};
        req.flags = flags;
        req.timeout = 10;
        std::memcpy(req.cmd, cdb.data(), cdb.size());
        req.cmdlen = static_cast<std::uint8_t>(cdb.size());
        req.databuf = reinterpret_cast<std::uintptr_t>(buf.data());
        req.datalen = length;
        // Starts at the full length, so a smaller count in the reply must have been set while the
        // request was handled.
        req.datalen_used = length;
        req.senselen = 24;
        const int fd = sim.nodes().open("/dev/sdb", O_RDWR);
        EXPECT_GE(fd, 0);
        // The ioctl is expected to return 0 even when the command fails: a CHECK CONDITION or a
        // transport fault is reported inside req, which is why the tests look at status and retsts
        // instead.
        EXPECT_EQ(sim.nodes().ioctl(fd, platform::SCIOCCOMMAND, &req), 0);
        sim.nodes().close(fd);
        return finish(req, buf);
    }

    // One request in the forms of another transport, straight to the card.
    Reply as(KivTransportProfile p, const Bytes& cdb, std::uint32_t length) {
        // Skips the node, so no device is opened and the disk's responder is not involved.
        // Profiles other than the node's can be tried this way without a service for them.
        Bytes buf(length, 0xEE);
        platform::scsireq_t req{};
        req.flags = length ? platform::SCCMD_READ : platform::SCCMD_NONE;
        std::memcpy(req.cmd, cdb.data(), cdb.size());
        req.cmdlen = static_cast<std::uint8_t>(cdb.size());
        req.datalen = length;
        req.senselen = 24;
        card->execute(p, {}, req, length ? buf.data() : nullptr);
        return finish(req, buf);
    }

    // Turns the completed request into a Reply and cuts the buffer to the bytes moved. The min
    // keeps resize from growing the buffer when the count exceeds it; moved itself keeps the
    // reported count.
    static Reply finish(const platform::scsireq_t& req, Bytes& buf) {
        Reply r;
        r.status = req.status;
        r.retsts = req.retsts;
        r.sense = platform::summarizeSense(req.sense, req.senselen_used);
        r.moved = req.datalen_used;
        buf.resize(std::min<std::size_t>(buf.size(), req.datalen_used));
        r.data = buf;
        return r;
    }

    // Reads the backing file directly, so a test can tell what really reached the image from what
    // the card claims. It uses EXPECT because the ASSERT macros need a function that returns void.
    Bytes imageBytes(std::uint64_t offset, std::size_t n) {
        Bytes b(n, 0xEE);
        const int fd = ::open(dir.file("card.img").c_str(), O_RDONLY);
        EXPECT_EQ(::pread(fd, b.data(), n, static_cast<off_t>(offset)), static_cast<ssize_t>(n));
        ::close(fd);
        return b;
    }

    // Changes the image behind the card's back, without a SCSI command. The ASSERT ends only this
    // helper, not the test that called it.
    void writeImage(std::uint64_t offset, const Bytes& b) {
        const int fd = ::open(dir.file("card.img").c_str(), O_WRONLY);
        ASSERT_EQ(::pwrite(fd, b.data(), b.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(b.size()));
        ::close(fd);
    }

    // Members are destroyed in reverse order, so the directory holding the image outlives the card
    // and the machine.
    TempDir dir;
    SimMachine sim;
    std::shared_ptr<SimKivCard> card;
    // Points at the disk that addDisk returned by reference; the fixture does not own it and must
    // not delete it.
    platform::sim::SimDevice* disk = nullptr;
};

// st_blocks counts 512-byte units, so fewer than 64 means less than 32 KiB on disk for a file
// whose size reads as 64 GB.
TEST_F(KivCard, ImageIsSparseAndSizedAsTheCard) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("card.img").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kCapacity);
    EXPECT_LT(st.st_blocks, 64);
    EXPECT_EQ(disk->sizeBytes(), kCapacity);
    EXPECT_EQ(disk->blockSize(), 2048U);
}

// INQUIRY pads its text fields with blanks: vendor in bytes 8-15, product in 16-31, revision in
// 32-35. The transfer count follows what the card has to say, bounded by the allocation length in
// the CDB, and not the size of the buffer offered.
TEST_F(KivCard, InquiryTestUnitReadyAndReadCapacity) {
    Reply inq = node(cdbOf({0x12, 0, 0, 0, 0x24, 0, 0, 0, 0, 0, 0, 0}), 36);
    ASSERT_EQ(inq.status, 0);
    ASSERT_EQ(inq.moved, 36U);
    EXPECT_EQ(inq.data[0], 0x00);
    EXPECT_EQ(text(inq.data, 8, 8), "Tavo    ");
    EXPECT_EQ(text(inq.data, 16, 16), "Kiv-PRO 64GB    ");
    EXPECT_EQ(text(inq.data, 32, 4), "2.12");

    // The readers' form: allocation 40 in a 2048-byte buffer.
    EXPECT_EQ(node(cdbOf({0x12, 0, 0, 0, 0x28, 0, 0, 0, 0, 0, 0, 0}), 2048).moved, 40U);

    // TEST UNIT READY, also with the 100-byte data-in some transports offer.
    Reply tur = node(Bytes(6, 0), 0, platform::SCCMD_NONE);
    EXPECT_EQ(tur.status, 0);
    Reply tur100 = node(Bytes(12, 0), 100);
    EXPECT_EQ(tur100.status, 0);
    EXPECT_EQ(tur100.moved, 0U);

    // READ CAPACITY(10) has 8 bytes to give, whether the buffer has room for 8 or 50. The first
    // word is the last address, 31249999, not the number of sectors.
    for (std::uint32_t buffer : {8U, 50U}) {
        Reply cap = node(cdbOf({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), buffer);
        ASSERT_EQ(cap.status, 0);
        ASSERT_EQ(cap.moved, 8U) << buffer;
        EXPECT_EQ(be32(cap.data, 0), kSectors - 1);
        EXPECT_EQ(be32(cap.data, 4), 2048U);
    }
}

// Page 0x20 in the node shape: each field at its absolute offset.
TEST_F(KivCard, ModePage20NodeShape) {
    // 0x0109 is 265, the full size of the node shape: an 8-byte header, 2 bytes of page code and
    // page length, and the 255 bytes that p[9] announces.
    Reply r = node(modeSense(0x20, 0x0109), 2048);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.moved, 265U);
    const Bytes& p = r.data;
    // The length field does not count its own two bytes, hence 265 - 2 = 263.
    EXPECT_EQ((p[0] << 8) | p[1], 263);
    EXPECT_EQ(p[2], 0x80);
    // Bit 7 of this byte is the write-protect flag; it reads 0x80 once setWriteProtected(true) is
    // called.
    EXPECT_EQ(p[3], 0x00);
    EXPECT_EQ(p[6], 0);
    EXPECT_EQ(p[7], 0);
    EXPECT_EQ(p[8], 0x20);
    EXPECT_EQ(p[9], 0xFF);
    // The serial is stored as two 4-byte halves in swapped places: its first half is at 22 and its
    // second at 18. A reader has to put them together again.
    EXPECT_EQ(Bytes(p.begin() + 22, p.begin() + 26), (Bytes{0x01, 0x23, 0x45, 0x67}));
    EXPECT_EQ(Bytes(p.begin() + 18, p.begin() + 22), (Bytes{0x89, 0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(le16(p, 28), 2024);
    EXPECT_EQ((Bytes{p[30], p[31], p[32], p[33], p[34]}), (Bytes{5, 17, 10, 20, 30}));
    EXPECT_EQ(le16(p, 38), 0x1234);
    EXPECT_EQ(le16(p, 42), 2048);
    EXPECT_EQ(le16(p, 44), 64);
    EXPECT_EQ(le32(p, 46), 4096U);
    // 31250000 / 4096 gives 7629; the 1616 sectors that do not fill an erase block are dropped.
    // The upper half of the value, at 54, is therefore zero.
    EXPECT_EQ(le32(p, 50), kSectors / 4096);  // capacity in erase blocks, u64
    EXPECT_EQ(le32(p, 54), 0U);
    // The spec sets no deviceName, so this is the text used without one; a name given in the spec
    // appears at the same offset.
    EXPECT_EQ(text(p, 74, 16), "Kiv             ");
    EXPECT_EQ(text(p, 90, 10), "  64GB    ");
    // The vendor byte occurs twice. The first copy at 122 is the last byte that a 123-byte request
    // still delivers.
    EXPECT_EQ(p[122], 0x5A);
    EXPECT_EQ(p[137], 0x5A);

    // Truncated to the allocation length: kind 1 asks 123 bytes.
    EXPECT_EQ(node(modeSense(0x20, 123), 123).moved, 123U);
    // Asking for more than the page holds returns the 265 bytes there are, without padding.
    EXPECT_EQ(node(modeSense(0x20, 267), 267).moved, 265U);
}

// The driver extension and the PCIe controller deliver the same page with two bytes more at
// 10-11; the first reader generation lays the date and the capacity out its own way.
TEST_F(KivCard, ModePage20ShapesByProfile) {
    // The node shape is the reference for the other profiles, all asked of the same card, so a
    // difference can only come from the profile.
    const Bytes nodeShape = as(KivTransportProfile::DeviceNode, modeSense(0x20, 0x0109), 2048).data;
    ASSERT_EQ(nodeShape.size(), 265U);
    for (auto p : {KivTransportProfile::DriverExtension, KivTransportProfile::PciController}) {
        // The allocation of 269 is more than the 267 bytes of this shape, so the reply is complete
        // and its real size can be checked.
        const Bytes dk = as(p, modeSense(0x20, 269, 16), 2048).data;
        ASSERT_EQ(dk.size(), 267U) << kivTransportProfileName(p);
        EXPECT_EQ((dk[0] << 8) | dk[1], 265);
        // Bytes 2-9 agree with the node shape, then 00 FF is inserted, and everything from node
        // offset 10 on moves up by two. The page size thus goes from 42 to 44 and the year from 28
        // to 30.
        EXPECT_TRUE(std::equal(dk.begin() + 2, dk.begin() + 10, nodeShape.begin() + 2));
        EXPECT_EQ(dk[10], 0x00);
        EXPECT_EQ(dk[11], 0xFF);
        EXPECT_TRUE(std::equal(dk.begin() + 12, dk.end(), nodeShape.begin() + 10));
        EXPECT_EQ(le16(dk, 44), 2048);  // the PCI page's offsets: page byte 36 = absolute 44
        EXPECT_EQ(le16(dk, 30), 2024);  // year at page byte 22
    }
    for (auto p : {KivTransportProfile::ReaderKR42}) EXPECT_EQ(as(p, modeSense(0x20, 0x0109), 2048).data, nodeShape);

    const Bytes kr41 = as(KivTransportProfile::ReaderKR41, modeSense(0x20, 0x0109), 2048).data;
    ASSERT_EQ(kr41.size(), 265U);
    EXPECT_EQ(le16(kr41, 26), 2024);
    // This profile puts the minute at 30, hour at 31, day at 32, month at 33 and second at 37,
    // with the year at 26. Read with the node's offsets the date would come out wrong.
    EXPECT_EQ((Bytes{kr41[30], kr41[31], kr41[32], kr41[33], kr41[37]}), (Bytes{20, 10, 17, 5, 30}));
    // The two 32-bit halves of the capacity are exchanged compared with the node shape, so the
    // 7629 erase blocks appear at 54 and the zero upper half at 50.
    EXPECT_EQ(le32(kr41, 50), 0U);                // bits 32-63
    EXPECT_EQ(le32(kr41, 54), kSectors / 4096);   // low 32 bits
    EXPECT_EQ(le16(kr41, 42), 2048);
}

// The protection must show in the mode header for whatever page is asked and must also stop the
// commands that change the medium, with sense key 7 and code 0x27.
TEST_F(KivCard, WriteProtectionInPagesAndCommands) {
    card->setWriteProtected(true);
    EXPECT_EQ(node(modeSense(0x20, 123), 123).data[3], 0x80);
    // Page 0x08 with an allocation of 0x13 = 19 bytes; the flag sits in the header, so it is at
    // offset 3 here as well.
    Reply cam = node(cdbOf({0x5A, 0, 0x08, 0, 0, 0, 0, 0, 0x13, 0, 0, 0}), 19);
    ASSERT_EQ(cam.status, 0);
    EXPECT_EQ(cam.moved, 19U);
    EXPECT_EQ(cam.data[3], 0x80);
    EXPECT_EQ(cam.data[8], 0x08);

    const Bytes before = imageBytes(0, 2048);
    const Bytes data(2048, 0x42);
    // WRITE(10), BLANK and ERASE in turn. Only the first carries data, so the length and the
    // direction flag are chosen by opcode; the data buffer is passed for the others too but with
    // length 0.
    for (const Bytes& cdb : {rw10(0x2A, 0, 1), vendorCdb(0x0004, 0, 0, 0, 0), vendorCdb(0x0019, 0, 0, 4096, 0)}) {
        Reply r = node(cdb, cdb[0] == 0x2A ? 2048 : 0, cdb[0] == 0x2A ? platform::SCCMD_WRITE : platform::SCCMD_NONE,
                       &data);
        EXPECT_EQ(r.status, 0x02);
        EXPECT_EQ(r.sense.key, 0x07);
        EXPECT_EQ(r.sense.asc, 0x27);
    }
    // A WRITE(10) that got through in spite of its error status would leave 0x42 here.
    EXPECT_EQ(imageBytes(0, 2048), before);

    card->setWriteProtected(false);
    EXPECT_EQ(node(cdbOf({0x5A, 0, 0x08, 0, 0, 0, 0, 0, 0x13, 0, 0, 0}), 19).data[3], 0x00);
}

TEST_F(KivCard, ReadWrite10SharesTheImageWithTheNode) {
    Bytes data(3 * 2048);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    // Address 31249997 with a count of 3 ends exactly on the last sector, 31249999, so the largest
    // allowed range is covered.
    const std::uint32_t lba = static_cast<std::uint32_t>(kSectors - 3);  // the card's last sectors
    Reply w = node(rw10(0x2A, lba, 3), static_cast<std::uint32_t>(data.size()), platform::SCCMD_WRITE, &data);
    ASSERT_EQ(w.status, 0);
    EXPECT_EQ(w.moved, data.size());

    Bytes viaNode(data.size());
    const int fd = sim.nodes().open("/dev/sdb", O_RDONLY);
    // The byte offset is 63999993856, beyond 32 bits; without widening lba first the product would
    // wrap and read another place.
    ASSERT_EQ(sim.nodes().pread(fd, viaNode.data(), viaNode.size(), std::uint64_t{lba} * 2048),
              static_cast<ssize_t>(viaNode.size()));
    sim.nodes().close(fd);
    EXPECT_EQ(viaNode, data);

    // The sector is changed in the file itself, so the READ(10) that follows succeeds only if the
    // card takes its data from the image at that moment.
    writeImage(4096 * 2048ULL, Bytes(2048, 0x77));
    Reply r = node(rw10(0x28, 4096, 1), 2048);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.data, Bytes(2048, 0x77));

    // Past the end: LOGICAL BLOCK ADDRESS OUT OF RANGE; count 0 moves nothing.
    Reply past = node(rw10(0x28, lba, 4), 4 * 2048);
    EXPECT_EQ(past.status, 0x02);
    EXPECT_EQ(past.sense.key, 0x05);
    EXPECT_EQ(past.sense.asc, 0x21);
    EXPECT_EQ(node(rw10(0x28, 0, 0), 0, platform::SCCMD_NONE).status, 0);
}

TEST_F(KivCard, EjectInsertAndUnitAttention) {
    // START STOP UNIT with 0x02 in byte 4 sets the load/eject bit and leaves the start bit clear,
    // which ejects the medium.
    EXPECT_EQ(node(cdbOf({0x1B, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0}), 0, platform::SCCMD_NONE).status, 0);
    EXPECT_FALSE(card->mediumPresent());
    Reply absent = node(Bytes(6, 0), 0, platform::SCCMD_NONE);
    EXPECT_EQ(absent.status, 0x02);
    EXPECT_EQ(absent.sense.key, 0x02);
    EXPECT_EQ(absent.sense.asc, 0x3A);
    EXPECT_EQ(node(cdbOf({0x12, 0, 0, 0, 0x24, 0}), 36).status, 0) << "the reader still answers INQUIRY";

    KivCardFaults f;
    // Has to be set before insert(), as the insertion is what raises the unit attention. The next
    // command other than INQUIRY then gets sense 6/28, and the one after it succeeds.
    f.unitAttentionOnInsert = true;
    card->setFaults(f);
    card->insert();
    EXPECT_EQ(node(cdbOf({0x12, 0, 0, 0, 0x24, 0}), 36).status, 0) << "INQUIRY does not consume it";
    Reply ua = node(Bytes(6, 0), 0, platform::SCCMD_NONE);
    EXPECT_EQ(ua.status, 0x02);
    EXPECT_EQ(ua.sense.key, 0x06);
    EXPECT_EQ(ua.sense.asc, 0x28);
    EXPECT_EQ(node(Bytes(6, 0), 0, platform::SCCMD_NONE).status, 0);  // one-shot
}

// Physical format: the state code is 1 at once, each GET PROGRESS advances, the last poll
// ends with done == total and state 0.
TEST_F(KivCard, BlankProgressSequence) {
    KivCardFaults f;
    // The number of polls until completion. With a total of 1000, four polls advance the count by
    // 1000 / 4 = 250 each.
    f.formatPolls = 4;
    card->setFaults(f);
    // Reads the response register: done at offset 4, total at 6 and the state at 12. Reading it
    // does not advance the format; only GET PROGRESS, sub-code 0x0020, does, so the two must be
    // sent in that order to see a new value.
    auto reg = [&] {
        Reply r = node(vendorCdb(0x000F, 1, 0, 1, 0), 2048);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.moved, 2048U);
        return std::make_tuple(le16(r.data, 4), le16(r.data, 6), le32(r.data, 12));
    };
    ASSERT_EQ(node(vendorCdb(0x0004, 0, 0, 0, 0), 0).status, 0);
    // Before the first poll the format is already running, with nothing done.
    EXPECT_EQ(reg(), std::make_tuple(0, 1000, 1U));
    const std::vector<std::tuple<int, int, unsigned>> expected = {
        {250, 1000, 1U}, {500, 1000, 1U}, {750, 1000, 1U}, {1000, 1000, 0U}};
    for (const auto& e : expected) {
        // GET PROGRESS itself returns no data here; it only makes the card refresh the register
        // that reg() then reads.
        ASSERT_EQ(node(vendorCdb(0x0020, 1, 0, 0, 0), 0).status, 0);
        EXPECT_EQ(reg(), e);
    }
    ASSERT_EQ(node(vendorCdb(0x0020, 1, 0, 0, 0), 0).status, 0);
    EXPECT_EQ(reg(), std::make_tuple(1000, 1000, 0U)) << "stays finished";
}

// The PCIe progress command, sub-code 0x0012, returns 16 bytes in the same command instead of
// going through the register. It counts as a poll as well, so 50 requests give polls == 50 while
// the state stays 1.
TEST_F(KivCard, FormatThatNeverFinishesAndPciProgressForm) {
    KivCardFaults f;
    f.formatNeverFinishes = true;
    card->setFaults(f);
    ASSERT_EQ(as(KivTransportProfile::PciController, vendorCdb(0x0004, 0, 0, 0, 0), 0).status, 0);
    for (int i = 0; i < 50; ++i) {
        Reply p = as(KivTransportProfile::PciController, vendorCdb(0x0012, 1, 0, 0, 0), 16);
        ASSERT_EQ(p.status, 0);
        EXPECT_EQ(p.moved, 16U);
    }
    const auto s = card->formatState();
    EXPECT_EQ(s.state, 1U);
    EXPECT_LT(s.done, s.total);
    EXPECT_EQ(s.polls, 50);
}

TEST_F(KivCard, BlankErasesTheImageAndEraseItsRange) {
    const Bytes pattern(2048, 0xA5);
    // Address 0 lies in the first erase block, 4096 is the first sector after it, and the others
    // are spread up to the last sector, so an erase that is too long or a blank that stops short
    // is noticed.
    for (std::uint64_t lba : {std::uint64_t{0}, std::uint64_t{4096}, std::uint64_t{5000}, kSectors / 2, kSectors - 1}) writeImage(lba * 2048, pattern);

    // ERASE of the first erase block (pages 0..4095): only that range.
    ASSERT_EQ(node(vendorCdb(0x0019, 0, 0, 4096, 0), 0, platform::SCCMD_NONE).status, 0);
    EXPECT_EQ(imageBytes(0, 2048), Bytes(2048, 0));
    EXPECT_EQ(imageBytes(4096 * 2048ULL, 2048), pattern);
    // An ERASE starts the progress state just as a BLANK does, so a client has to poll after
    // either.
    EXPECT_EQ(card->formatState().state, 1U);

    // BLANK: everything reads zero afterwards, through READ(10) and through the node.
    ASSERT_EQ(node(vendorCdb(0x0004, 0, 0, 0, 0), 0).status, 0);
    // Address 0 is left out because the ERASE above has already cleared it and it would prove
    // nothing about BLANK.
    for (std::uint64_t lba : {std::uint64_t{4096}, std::uint64_t{5000}, kSectors / 2, kSectors - 1}) {
        EXPECT_EQ(node(rw10(0x28, static_cast<std::uint32_t>(lba), 1), 2048).data, Bytes(2048, 0)) << lba;
        EXPECT_EQ(imageBytes(lba * 2048, 2048), Bytes(2048, 0)) << lba;
    }
    struct stat st {};
    // Blanking must not store 64 GB of zeros: the file keeps its full size while its allocated
    // blocks stay under the limit.
    ASSERT_EQ(::stat(dir.file("card.img").c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kCapacity);
    EXPECT_LT(st.st_blocks, 64) << "still sparse";

    // An ERASE that reaches past the card.
    Reply past = node(vendorCdb(0x0019, 0, static_cast<std::uint32_t>(kSectors - 10), 4096, 0), 0);
    EXPECT_EQ(past.sense.key, 0x05);
    EXPECT_EQ(past.sense.asc, 0x21);
}

// Each knob drives its answer.
TEST_F(KivCard, FaultKnobs) {
    // Builds a fault that answers a command with the given sense. The command text must be well
    // formed, since the result of parse is dereferenced at once.
    auto sense = [](const char* cmd, int key, int asc, int ascq, int times = 0) {
        KivCommandFault f;
        f.match = *KivCommandMatch::parse(cmd);
        f.key = static_cast<std::uint8_t>(key);
        f.asc = static_cast<std::uint8_t>(asc);
        f.ascq = static_cast<std::uint8_t>(ascq);
        f.times = times;
        return f;
    };
    KivCommandFault shortInquiry;
    shortInquiry.match = *KivCommandMatch::parse("0x12");
    shortInquiry.kind = KivFaultKind::ShortData;
    shortInquiry.moved = 35;
    // Copied to take over the ShortData kind; only the command and the byte count change. The
    // time-out fault below is derived from the host error in the same way.
    KivCommandFault shortCapacity = shortInquiry;
    shortCapacity.match = *KivCommandMatch::parse("0x25");
    shortCapacity.moved = 7;
    KivCommandFault hostError;
    // The part after the slash narrows the match: for MODE SENSE it is the page code, for the
    // vendor opcode 0xFB the sub-code.
    hostError.match = *KivCommandMatch::parse("0x5A/0x20");
    hostError.kind = KivFaultKind::Transport;
    hostError.retsts = platform::SCCMD_UNKNOWN;
    KivCommandFault timeout = hostError;
    timeout.match = *KivCommandMatch::parse("0x28");
    timeout.retsts = platform::SCCMD_TIMEOUT;
    // Sense data together with status 0. It shows that sense can be filled in without a CHECK
    // CONDITION, so a caller cannot infer one from the other.
    KivCommandFault goodWithSense = sense("0x00", 2, 4, 1);
    goodWithSense.status = 0;

    // One row of the table: the faults to set, the request to send and the complete expected
    // answer. The rows are positional, so the member order matters: several neighbours share a
    // type and a swap would still compile.
    struct Case {
        const char* name;
        KivCardFaults faults;
        Bytes cdb;
        std::uint32_t length;
        std::uint8_t status, retsts, key, asc, ascq;
        std::uint32_t moved;
    };
    KivCardFaults noMedium;
    noMedium.noMedium = true;
    KivCardFaults ua;
    ua.unitAttention = true;
    auto with = [](std::vector<KivCommandFault> c) {
        KivCardFaults f;
        f.commands = std::move(c);
        return f;
    };
    const Bytes tur(12, 0);
    const Bytes inq = cdbOf({0x12, 0, 0, 0, 0x24, 0, 0, 0, 0, 0, 0, 0});
    const Bytes cap = cdbOf({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    const Bytes blank = vendorCdb(0x0004, 0, 0, 0, 0);
    // Failures of the device have status 2 with SCCMD_SENSE, while the host error and the time-out
    // keep status 0 and show only in retsts. Short replies look successful apart from moved. The
    // last row proves that a fault set for BLANK leaves TEST UNIT READY alone.
    const std::vector<Case> cases = {
        {"no medium", noMedium, tur, 0, 2, platform::SCCMD_SENSE, 2, 0x3A, 0, 0},
        {"no medium, READ CAPACITY", noMedium, cap, 8, 2, platform::SCCMD_SENSE, 2, 0x3A, 0, 0},
        {"unit attention", ua, tur, 0, 2, platform::SCCMD_SENSE, 6, 0x28, 0, 0},
        {"INQUIRY short", with({shortInquiry}), inq, 36, 0, platform::SCCMD_OK, 0, 0, 0, 35},
        {"READ CAPACITY short", with({shortCapacity}), cap, 8, 0, platform::SCCMD_OK, 0, 0, 0, 7},
        {"READ CAPACITY error", with({sense("0x25", 3, 0x11, 0)}), cap, 8, 2, platform::SCCMD_SENSE, 3, 0x11, 0, 0},
        {"MODE SENSE error", with({sense("0x5A", 5, 0x24, 0)}), modeSense(0x20, 123), 123, 2, platform::SCCMD_SENSE,
         5, 0x24, 0, 0},
        {"host error, status 0", with({hostError}), modeSense(0x20, 123), 123, 0, platform::SCCMD_UNKNOWN, 0, 0, 0, 0},
        {"time-out, status 0", with({timeout}), rw10(0x28, 0, 1), 2048, 0, platform::SCCMD_TIMEOUT, 0, 0, 0, 0},
        {"READ(10) check condition", with({sense("0x28", 3, 0x11, 0)}), rw10(0x28, 0, 1), 2048, 2,
         platform::SCCMD_SENSE, 3, 0x11, 0, 0},
        {"BLANK refused", with({sense("0xFB/0x0004", 3, 0x0C, 0)}), blank, 0, 2, platform::SCCMD_SENSE, 3, 0x0C, 0, 0},
        {"GET PROGRESS failing", with({sense("0xFB/0x0020", 4, 0x44, 0)}), vendorCdb(0x0020, 1, 0, 0, 0), 0, 2,
         platform::SCCMD_SENSE, 4, 0x44, 0, 0},
        {"READ RESPONSE REGISTER failing", with({sense("0xFB/0x000F", 4, 0x44, 0)}), vendorCdb(0x000F, 1, 0, 1, 0),
         2048, 2, platform::SCCMD_SENSE, 4, 0x44, 0, 0},
        {"status 0 with sense", with({goodWithSense}), tur, 0, 0, platform::SCCMD_OK, 2, 4, 1, 0},
        {"a fault on another command", with({sense("0xFB/0x0004", 3, 0x0C, 0)}), tur, 0, 0, platform::SCCMD_OK, 0, 0,
         0, 0},
    };
    for (const Case& c : cases) {
        // Replaces the whole fault set, so nothing from the previous row carries over; the row
        // after a missing medium already sees the card as present.
        card->setFaults(c.faults);
        Reply r = node(c.cdb, c.length, c.length ? platform::SCCMD_READ : platform::SCCMD_NONE);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.retsts, c.retsts) << c.name;
        EXPECT_EQ(r.sense.key, c.key) << c.name;
        EXPECT_EQ(r.sense.asc, c.asc) << c.name;
        EXPECT_EQ(r.sense.ascq, c.ascq) << c.name;
        EXPECT_EQ(r.moved, c.moved) << c.name;
    }
    EXPECT_FALSE(card->faults().unitAttention) << "the unit attention fired once";

    // A fault for the next n commands only.
    card->setFaults(with({sense("0x00", 2, 4, 0, 2)}));
    EXPECT_EQ(node(tur, 0, platform::SCCMD_NONE).status, 2);
    EXPECT_EQ(node(tur, 0, platform::SCCMD_NONE).status, 2);
    EXPECT_EQ(node(tur, 0, platform::SCCMD_NONE).status, 0);
}

// The reported capacity can be overridden without touching the image. 1000000 sectors give 999999
// as last address; for 2^32 + 5 the last address does not fit in the 32-bit field, so it is held
// at 0xFFFFFFFF instead of wrapping to 4.
TEST_F(KivCard, CapacityOutsideTheLimitsAndOddGeometry) {
    const struct {
        std::uint64_t sectors;
        std::uint32_t lastLba;
    } caps[] = {{1000000, 999999}, {(1ULL << 32) + 5, 0xFFFFFFFFU}};
    for (const auto& c : caps) {
        KivCardFaults f;
        f.reportedSectors = c.sectors;
        card->setFaults(f);
        EXPECT_EQ(be32(node(cdbOf({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 8).data, 0), c.lastLba);
    }

    TempDir other;
    // A second card on its own image, called directly and not attached to the machine. Its sizes
    // differ from those of the base spec, which shows that the page is built from the spec and not
    // from constants.
    KivCardSpec odd = cardSpec(other.file("odd.img"));
    odd.pageBytes = 512;
    odd.pageGroupPages = 48;
    odd.eraseBlockPages = 1000;
    odd.deviceName = "XYZ";
    auto oddCard = SimKivCard::create(odd);
    platform::scsireq_t req{};
    const Bytes cdb = modeSense(0x20, 123);
    std::memcpy(req.cmd, cdb.data(), cdb.size());
    req.cmdlen = 12;
    req.datalen = 123;
    Bytes page(123);
    oddCard->execute(KivTransportProfile::ReaderKR42, {}, req, page.data());
    ASSERT_EQ(req.status, 0);
    EXPECT_EQ(le16(page, 42), 512);
    EXPECT_EQ(le16(page, 44), 48);
    EXPECT_EQ(le32(page, 46), 1000U);
    EXPECT_EQ(text(page, 74, 3), "XYZ");
}

// A bad spec has to fail in create, before any command is sent. 1000 bytes is less than one
// 2048-byte page, and the long product name has 23 characters where the INQUIRY field has 16.
TEST(KivCardSpecTest, BadSpecsAreRefused) {
    TempDir dir;
    KivCardSpec noImage = cardSpec("");
    EXPECT_THROW(SimKivCard::create(noImage), std::invalid_argument);
    KivCardSpec odd = cardSpec(dir.file("a.img"));
    odd.capacityBytes = 1000;
    EXPECT_THROW(SimKivCard::create(odd), std::invalid_argument);
    KivCardSpec longProduct = cardSpec(dir.file("b.img"));
    longProduct.product = "Kiv-PRO 64GB extra long";
    EXPECT_THROW(SimKivCard::create(longProduct), std::invalid_argument);
    // Not hexadecimal, larger than the one-byte opcode, and a slash with no sub-code after it: for
    // each of these parse yields an empty result.
    EXPECT_FALSE(KivCommandMatch::parse("0xZZ"));
    EXPECT_FALSE(KivCommandMatch::parse("0x100"));
    EXPECT_FALSE(KivCommandMatch::parse("0xFB/"));
    auto m = KivCommandMatch::parse("0xFB/0x0004");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->opcode, 0xFB);
    EXPECT_EQ(m->subCode, 0x0004);
}

// Media information, the expire bit and the reader-wrapped forms, by profile.
TEST_F(KivCard, VendorFormsByProfile) {
    // The address field selects the block of information: 0 for the main one, 0xFFFFF800, which is
    // 2^32 - 2048, for the extra one. Another address, such as 7 below, is refused with sense key
    // 5.
    const Bytes info0 = vendorCdb(0x0008, 0, 0, 1, 0);
    const Bytes extra = vendorCdb(0x0008, 0, 0xFFFFF800U, 1, 0);
    Reply i = as(KivTransportProfile::DriverExtension, info0, 2048);
    ASSERT_EQ(i.status, 0);
    ASSERT_EQ(i.moved, 2048U);
    // Here the serial is in its natural order, unlike in mode page 0x20, where the halves are
    // swapped.
    EXPECT_EQ(Bytes(i.data.begin() + 8, i.data.begin() + 16), (Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(le16(i.data, 28), 12);
    EXPECT_EQ(i.data[127], 3);
    Reply x = as(KivTransportProfile::PciController, extra, 2048);
    ASSERT_EQ(x.status, 0);
    EXPECT_EQ(le16(x.data, 6), 64);
    // Series and model fill 16 bytes each from 2012, so the format version starts at 2044 and ends
    // with the 2048-byte block.
    EXPECT_EQ(text(x.data, 2012, 16), "Kiv PRO         ");
    EXPECT_EQ(text(x.data, 2028, 16), "KIV-S64         ");
    EXPECT_EQ(le32(x.data, 2044), 16U);
    EXPECT_EQ(as(KivTransportProfile::DeviceNode, vendorCdb(0x0008, 0, 7, 1, 0), 2048).sense.key, 5);

    card->setExpired(true);
    // The last CDB byte may be 0 or 1; the expired card reports 0x81 at offset 68 in both cases.
    for (int last : {0, 1})
        EXPECT_EQ(node(vendorCdb(0xCC04, 0, 0, 1, static_cast<std::uint8_t>(last)), 2048).data[68], 0x81);

    // The wrapped form has the sub-code in byte 4, with 0xF1 in byte 2; address and count stay in
    // bytes 5-8 and 9-10 as in the vendor form. This one asks for the extra block and the next for
    // the main one.
    const Bytes fcInfo = cdbOf({0xFC, 0, 0xF1, 0, 0x08, 0xFF, 0xFF, 0xF8, 0x00, 0, 1, 1});
    const Bytes f7Info = cdbOf({0xF7, 0, 0xF1, 0, 0x08, 0, 0, 0, 0, 0, 1, 1});
    EXPECT_EQ(le32(as(KivTransportProfile::ReaderKR41, fcInfo, 2048).data, 2044), 16U);
    EXPECT_EQ(le16(as(KivTransportProfile::ReaderKR42, f7Info, 2048).data, 28), 12);
    // Each wrapper opcode belongs to one reader: 0xFC to KR41 and 0xF7 to KR42. The other reader
    // answers with code 0x20, an invalid opcode, and so does the node for 0xF7.
    EXPECT_EQ(as(KivTransportProfile::ReaderKR42, fcInfo, 2048).sense.asc, 0x20) << "not a KR42 command";
    EXPECT_EQ(as(KivTransportProfile::ReaderKR41, f7Info, 2048).sense.asc, 0x20);
    EXPECT_EQ(as(KivTransportProfile::DeviceNode, f7Info, 2048).sense.asc, 0x20);

    writeImage(0, Bytes(2048, 0x99));
    // The wrapped ERASE has 0xF2 in byte 2; its count 0x1000 covers the 4096 pages of the first
    // erase block.
    const Bytes fcErase = cdbOf({0xFC, 0, 0xF2, 0, 0x19, 0, 0, 0, 0, 0x10, 0x00, 0});
    ASSERT_EQ(as(KivTransportProfile::ReaderKR41, fcErase, 0).status, 0);
    EXPECT_EQ(imageBytes(0, 2048), Bytes(2048, 0));
    EXPECT_EQ(card->formatState().state, 1U);

    EXPECT_EQ(as(KivTransportProfile::DeviceNode, cdbOf({0x4D, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 0).sense.asc, 0x20);
    // An unknown sub-code under the known opcode 0xFB is an invalid field, 0x24, whereas the
    // unknown opcode above gives 0x20.
    EXPECT_EQ(as(KivTransportProfile::DeviceNode, vendorCdb(0x0777, 0, 0, 0, 0), 0).sense.asc, 0x24);
}

TEST_F(KivCard, LogsEveryCommandWithItsAnswer) {
    // Both logs are emptied first so that the counts below cover just the two requests of this
    // test.
    card->clearLog();
    disk->clearLog();
    node(Bytes(6, 0), 0, platform::SCCMD_NONE);
    node(modeSense(0x20, 123), 123);
    const auto log = card->log();
    ASSERT_EQ(log.size(), 2U);
    EXPECT_EQ(log[0].cdb, Bytes(6, 0));
    EXPECT_EQ(log[1].cdb[0], 0x5A);
    EXPECT_EQ(log[1].moved, 123U);
    EXPECT_EQ(log[1].profile, KivTransportProfile::DeviceNode);
    std::size_t scsi = 0;
    // Counts only the scsi entries, so other entries in the disk's log do not disturb the result;
    // the comparison adds 1 or 0.
    for (const auto& e : disk->log()) scsi += e.op == "scsi";
    EXPECT_EQ(scsi, 2U);
}

// The driver extension's method 2 and method 4.
class KivCardServices : public KivCard {
protected:
    // Opens a user client on the service. After a failed open the pointer can be empty, so callers
    // check it before use.
    std::unique_ptr<platform::UserClientConnection> connect(platform::ServiceHandle s) {
        std::unique_ptr<platform::UserClientConnection> c;
        EXPECT_EQ(sim.userClients().open(s, 0, c), platform::kReturnSuccess);
        return c;
    }

    // Sends one request through the driver extension and returns the result of the call, while the
    // SCSI outcome is in the reply. Direction 1 reads and 2 moves no data. With room left at 0 the
    // reply gets the size the request needs; another value lets a test offer too little.
    static int dext(platform::UserClientConnection& c, const Bytes& cdb, std::uint32_t direction,
                    std::uint32_t length, Bytes& reply, std::size_t room = 0) {
        platform::KivDextRequest r{};
        r.direction = direction;
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes; the request without a CDB relies on this check.
        if (!cdb.empty()) std::memcpy(r.cdb, cdb.data(), cdb.size());
        r.cdbLength = static_cast<std::uint8_t>(cdb.size());
        r.dataLength = length;
        reply.assign(room ? room : platform::dextReplySize(direction, length), 0xEE);
        std::size_t size = reply.size();
        const int rc = c.callStruct(platform::kDextMethodScsi, &r, sizeof(r), reply.data(), &size);
        reply.resize(std::min(size, reply.size()));
        return rc;
    }
};

TEST_F(KivCardServices, DriverExtensionMethods) {
    // One service is listed under two class names, and its BSD Name property leads back to the
    // disk.
    const auto service = sim.addDriverExtensionService("sdb", card->responder(KivTransportProfile::DriverExtension));
    auto& uc = sim.userClients();
    EXPECT_EQ(uc.services("kivDKStorage"), std::vector<platform::ServiceHandle>{service});
    EXPECT_EQ(uc.services("IOUserBlockStorageDevice"), std::vector<platform::ServiceHandle>{service});
    EXPECT_EQ(uc.stringProperty(service, "BSD Name"), "sdb");
    auto c = connect(service);
    ASSERT_TRUE(c);

    Bytes reply;
    // MODE SENSE(10) of 125 bytes as the client sends it: 10-byte CDB, 185-byte reply.
    ASSERT_EQ(dext(*c, cdbOf({0x5A, 0, 0x20, 0, 0, 0, 0, 0, 0x7D, 0}), 1, 125, reply), platform::kReturnSuccess);
    // The reply is a 60-byte header followed by the data: 60 + 125 = 185. In the same way 100
    // bytes of data give 160, and BLANK without data gives 60.
    ASSERT_EQ(reply.size(), 185U);
    EXPECT_EQ(reply[platform::kDextReplyStatusOffset], 0);
    EXPECT_EQ(le32(reply, platform::kDextReplyMovedOffset), 125U);
    const Bytes dk = card->modePage20(KivTransportProfile::DriverExtension);
    // The range is set by the reply, so just the first 125 bytes of the longer page are compared.
    EXPECT_TRUE(std::equal(reply.begin() + 60, reply.end(), dk.begin()));

    // TEST UNIT READY with 100 bytes in, INQUIRY with a 6-byte CDB, BLANK with no data.
    ASSERT_EQ(dext(*c, Bytes(12, 0), 1, 100, reply), platform::kReturnSuccess);
    EXPECT_EQ(reply.size(), 160U);
    EXPECT_EQ(reply[2], 0);
    ASSERT_EQ(dext(*c, cdbOf({0x12, 0, 0, 0, 0x24, 0}), 1, 36, reply), platform::kReturnSuccess);
    EXPECT_EQ(text(reply, 60 + 16, 12), "Kiv-PRO 64GB");
    ASSERT_EQ(dext(*c, vendorCdb(0x0004, 0, 0, 0, 0), 2, 0, reply), platform::kReturnSuccess);
    EXPECT_EQ(reply.size(), 60U);
    EXPECT_EQ(card->formatState().state, 1U);

    // CHECK CONDITION: the call succeeds, the header carries the status and the sense.
    card->eject();
    ASSERT_EQ(dext(*c, cdbOf({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 1, 8, reply), platform::kReturnSuccess);
    EXPECT_EQ(reply[2], 0x02);
    // In fixed-format sense the key is in byte 2, the code in byte 12 and its qualifier in byte
    // 13, so 14 bytes are needed to carry them all.
    EXPECT_GE(reply[platform::kDextReplySenseLengthOffset], 14);
    EXPECT_EQ(reply[platform::kDextReplySenseOffset + 2], 0x02);
    EXPECT_EQ(reply[platform::kDextReplySenseOffset + 12], 0x3A);
    // The reply was filled with 0xEE before the call, so zeros here mean that the data area was
    // cleared although the command failed.
    EXPECT_EQ(Bytes(reply.begin() + 60, reply.end()), Bytes(8, 0)) << "no stale data";
    card->insert();

    // A transport failure fails the call.
    KivCommandFault t;
    t.match = *KivCommandMatch::parse("0x25");
    t.kind = KivFaultKind::Transport;
    KivCardFaults f;
    f.commands = {t};
    card->setFaults(f);
    // A CHECK CONDITION came back above as a successful call with a status in the header; a
    // transport fault has no SCSI status to give and makes the call itself fail.
    EXPECT_EQ(dext(*c, cdbOf({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 1, 8, reply), platform::kReturnError);

    // Bad requests.
    EXPECT_EQ(dext(*c, Bytes(12, 0), 1, 100, reply, 100), platform::kReturnBadArgument) << "reply room too small";
    EXPECT_EQ(dext(*c, Bytes(12, 0), 3, 0, reply), platform::kReturnBadArgument) << "direction";
    EXPECT_EQ(dext(*c, Bytes(), 2, 0, reply), platform::kReturnBadArgument) << "no CDB";
    std::size_t size = 8;
    EXPECT_EQ(c->callStruct(7, nullptr, 0, reply.data(), &size), platform::kReturnUnsupported);

    // Method 4: the disk's mount information, or unsupported without a card file system.
    platform::mountinfo_t info{};
    size = sizeof(info);
    EXPECT_EQ(c->callStruct(platform::kDextMethodMountInfo, nullptr, 0, &info, &size), platform::kReturnUnsupported);
    // Until a responder is set the disk has no mount information to give, so the same call made
    // before this point is unsupported.
    disk->setMountInfoResponder([](platform::mountinfo_t& m) {
        m.MountStatus = platform::MOUNT_STATUS_INCONSISTED_VOLUME;
        m.MasterVDSExtentLocation = 32;
        return 0;
    });
    ASSERT_EQ(c->callStruct(platform::kDextMethodMountInfo, nullptr, 0, &info, &size), platform::kReturnSuccess);
    // size goes in as the room available and comes back as the bytes written.
    EXPECT_EQ(size, 24U);
    EXPECT_EQ(info.MountStatus, platform::MOUNT_STATUS_INCONSISTED_VOLUME);
    EXPECT_EQ(info.MasterVDSExtentLocation, 32U);

    std::size_t dextLines = 0;
    for (const auto& e : disk->log()) dextLines += e.op == "dext";
    // Four successful commands, the CHECK CONDITION and the transport fault make six. The three
    // badly formed requests are refused before they are logged.
    EXPECT_EQ(dextLines, 6U);

    // The connection is still open when its disk disappears: the service is no longer found, and a
    // request on the old connection reports a missing device. The log is read before this step.
    sim.removeDisk("sdb");
    EXPECT_TRUE(uc.services("kivDKStorage").empty());
    EXPECT_EQ(dext(*c, Bytes(12, 0), 1, 100, reply), platform::kReturnNoDevice);
}

TEST_F(KivCardServices, PciControllerSelectors) {
    const auto service = sim.addPciControllerService("sdb", card->responder(KivTransportProfile::PciController));
    EXPECT_EQ(sim.userClients().services("com_tavo_pci_WqController"), std::vector<platform::ServiceHandle>{service});
    auto c = connect(service);
    ASSERT_TRUE(c);

    Bytes buffer(265, 0xEE);
    // Data comes back through the address in the record and not through the call's output
    // arguments. The lambda refers to buffer itself, so its current storage is used each time and
    // must hold length bytes.
    auto send = [&](const Bytes& cdb, std::uint8_t direction, std::uint32_t length, bool withBuffer = true) {
        platform::kiv_controller_command_t k{};
        k.size = 48;
        k.cdbLength = static_cast<std::uint8_t>(cdb.size());
        k.direction = direction;
        k.transferLength = length;
        k.buffer = withBuffer ? reinterpret_cast<std::uintptr_t>(buffer.data()) : 0;
        std::memcpy(k.cdb, cdb.data(), cdb.size());
        return c->callStruct(platform::kKivControllerUserClientSendCommand, &k, sizeof(k), nullptr, nullptr);
    };
    const Bytes ms = modeSense(0x20, 0x0109, 16);
    // A connection is not enough for this service: commands are refused until the open selector
    // has been called, and again after the close selector.
    EXPECT_EQ(send(ms, 1, 265), platform::kReturnNotOpen) << "the user client is not open yet";
    ASSERT_EQ(c->callScalar(platform::kKivControllerUserClientOpen, nullptr, 0, nullptr, nullptr),
              platform::kReturnSuccess);

    ASSERT_EQ(send(ms, 1, 265), platform::kReturnSuccess);
    const Bytes dk = card->modePage20(KivTransportProfile::PciController);
    // The page is 267 bytes long in this profile; the 265 requested are compared with its
    // beginning.
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), dk.begin()));
    EXPECT_EQ(le16(buffer, 8 + 36), 2048) << "page size at page byte 36";

    buffer.assign(100, 0xEE);
    EXPECT_EQ(send(Bytes(12, 0), 1, 100), platform::kReturnSuccess);
    // An ERASE of 0x1000 = 4096 pages from address 0. Direction 2 moves no data, so a null buffer
    // is accepted here, while direction 1 without a buffer is refused further down.
    EXPECT_EQ(send(cdbOf({0xFB, 0, 0, 0x19, 0, 0, 0, 0, 0, 0x10, 0, 0}), 2, 0, false), platform::kReturnSuccess);
    card->eject();
    // Unlike the driver extension, which reports success and puts the status in its reply, this
    // route has no reply header, so the call fails.
    EXPECT_EQ(send(Bytes(12, 0), 1, 100), platform::kReturnError) << "a CHECK CONDITION fails the call";
    card->insert();

    EXPECT_EQ(send(Bytes(10, 0), 1, 100), platform::kReturnBadArgument) << "CDB length 10";
    EXPECT_EQ(send(Bytes(12, 0), 3, 100), platform::kReturnBadArgument) << "direction";
    EXPECT_EQ(send(Bytes(12, 0), 1, 100, false), platform::kReturnBadArgument) << "no buffer";
    platform::kiv_controller_command_t k{};
    // The size field must match the record that send fills in with 48; CDB length 12 and direction
    // 2 are values accepted above.
    k.size = 40;
    k.cdbLength = 12;
    k.direction = 2;
    EXPECT_EQ(c->callStruct(4, &k, sizeof(k), nullptr, nullptr), platform::kReturnBadArgument) << "size field";

    ASSERT_EQ(c->callScalar(platform::kKivControllerUserClientClose, nullptr, 0, nullptr, nullptr),
              platform::kReturnSuccess);
    EXPECT_EQ(send(Bytes(12, 0), 1, 100), platform::kReturnNotOpen);
    std::size_t pciLines = 0;
    for (const auto& e : disk->log()) pciLines += e.op == "pcictl";
    // MODE SENSE, TEST UNIT READY, ERASE and the failed TEST UNIT READY make four. Requests
    // refused for a closed client or bad arguments leave no entry.
    EXPECT_EQ(pciLines, 4U);
}

// Only sdb was added to the machine, so both kinds of service refuse sdz when they are added and
// not at the first request.
TEST_F(KivCardServices, ServicesNeedAKnownDisk) {
    EXPECT_THROW(sim.addDriverExtensionService("sdz", card->responder(KivTransportProfile::DriverExtension)),
                 std::invalid_argument);
    EXPECT_THROW(sim.addPciControllerService("sdz", card->responder(KivTransportProfile::PciController)),
                 std::invalid_argument);
}

} // namespace
