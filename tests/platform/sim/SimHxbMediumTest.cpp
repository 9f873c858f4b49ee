// The simulated HXB medium, driven sector by sector through the simulated machine's nodes.
#include "platform/ByteOrder.h"
#include "platform/sim/SimHxbMedium.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <vector>

using namespace platformtest;
using namespace platform::sim;
using namespace platform::sim::hxb;

namespace {

constexpr std::uint64_t kDiskBytes = 1 << 20;  // 2048 sectors
// 1048576 / 512 = 2048, the total that a format reports its progress against.
constexpr std::uint32_t kAllSectors = kDiskBytes / 512;
using Sector = std::vector<std::uint8_t>;

// The signature fills bytes 0 to 15, the code is byte 16 and the count is little-endian at 24; the
// rest stays zero. Code 0 with count 0 makes the end sector that end() writes.
Sector commandSector(std::uint8_t code, std::uint16_t count) {
    Sector s(512, 0);
    std::memcpy(s.data(), kCommandSignature, 16);
    s[16] = code;
    platform::putLe16(s.data() + 24, count);
    return s;
}

// The mode is little-endian at 0 and the password starts at 16, cut to 16 bytes. A shorter one is
// padded with zeros; one of 16 bytes or more has no terminator.
Sector modeSector(std::uint32_t mode, const std::string& password = {}) {
    Sector s(512, 0);
    platform::putLe32(s.data(), mode);
    std::memcpy(s.data() + 16, password.data(), std::min<std::size_t>(password.size(), 16));
    return s;
}

// For the unlock command the password starts at byte 0, not at 16 as in modeSector().
Sector passwordSector(const std::string& password) {
    Sector s(512, 0);
    std::memcpy(s.data(), password.data(), std::min<std::size_t>(password.size(), 16));
    return s;
}

// Speaks the medium's protocol in one-sector transfers on the open disk. A command sector goes to
// LBA 1, its start status is read from LBA 2, then each data sector moves through LBA 1 and is
// followed by a status read, and an end sector to LBA 1 closes the command. Idle, LBA 1 holds the
// media information instead. The helpers below really do this I/O, so each call moves the protocol
// on and can't be repeated just to look again.
class SimHxbMediumTest : public ::testing::Test {
public:  // the case tables drive the fixture
    void SetUp() override {
        DiskSpec d;
        d.name = "sdb";
        d.image = dir.file("hxb.img");
        d.sizeBytes = kDiskBytes;
        d.partitions = {{64 * 1024, kDiskBytes - 64 * 1024}};
        d.removable = true;
        disk = &sim.addDisk(d);
        HxbMediumSpec spec;
        spec.sizeBytes = kDiskBytes;
        spec.density = 32;
        spec.unit = "GB";
        // Three polls make a format deliver three progress sectors, and three wrong passwords in a
        // row expire the password; both counts are built into the expected values of the tests.
        spec.formatPolls = 3;
        spec.maxPasswordTries = 3;
        spec.initial.lifeStatus = 2;
        // Four different bytes, so a swapped byte order can't pass unnoticed.
        spec.initial.mediaActivityRatio = 0x01020304;
        // The first callback loads: it answers "loaded", which is empty unless a test fills it.
        // The second saves: it appends, so saved.back() is the latest state. Both capture the
        // fixture, so the medium must not call them after it is gone.
        medium = std::make_shared<SimHxbMedium>(spec, HxbStateStore{[this]() { return loaded; },
                                                                    [this](const HxbMediumState& s) { saved.push_back(s); }});
        disk->setSectorResponder(medium);
        // The descriptor holds an exclusive claim on the disk for the whole test; a test that
        // opens the disk again exclusively has to close it first.
        fd = sim.nodes().open("/dev/sdb", O_RDWR | O_NONBLOCK | O_EXCL);
        ASSERT_GE(fd, 0) << std::strerror(errno);
    }
    void TearDown() override {
        // A test that closes the descriptor itself sets it to -1, and a failed open leaves it
        // negative; neither is closed here.
        if (fd >= 0) sim.nodes().close(fd);
    }

    // One sector I/O: the bytes moved, or -errno.
    int readLba(std::uint64_t lba, Sector& out) {
        out.assign(512, 0);
        const ssize_t n = sim.nodes().pread(fd, out.data(), 512, lba * 512);
        return n < 0 ? -errno : static_cast<int>(n);
    }
    int writeLba(std::uint64_t lba, const Sector& s) {
        const ssize_t n = sim.nodes().pwrite(fd, s.data(), s.size(), lba * 512);
        return n < 0 ? -errno : static_cast<int>(n);
    }
    int command(std::uint8_t code, std::uint16_t count) { return writeLba(1, commandSector(code, count)); }
    int end() { return writeLba(1, commandSector(0, 0)); }
    // The status bits, or -errno.
    int status() {
        Sector s;
        const int n = readLba(2, s);
        if (n < 0) return n;
        // 15 characters and the zero make up the 16 signature bytes; the status byte comes right
        // after them.
        EXPECT_EQ(std::memcmp(s.data(), "HXB LBA2 Status\0", 16), 0);
        return s[16];
    }
    Sector data() {
        Sector s;
        EXPECT_EQ(readLba(1, s), 512);
        return s;
    }
    // A whole reading command: start, every data sector while 0x20 holds, end. The statuses.
    std::vector<int> run(std::uint8_t code, std::uint16_t count, std::vector<Sector>* sectors = nullptr) {
        // The result has one entry more than there are data sectors, because the start status
        // comes first: 16 sectors give 17 statuses.
        EXPECT_EQ(command(code, count), 512);
        std::vector<int> out{status()};
        // The sign is tested before the bit, since a negative errno could have that bit set too.
        // The limit of 64 ends the loop when a fault keeps the bit from ever clearing.
        while (out.back() >= 0 && (out.back() & kStatusMore) && out.size() < 64) {
            Sector s = data();
            if (sectors) sectors->push_back(s);
            out.push_back(status());
        }
        EXPECT_EQ(end(), 512);
        return out;
    }
    // A whole writing command with one data sector. The statuses.
    std::vector<int> runWrite(std::uint8_t code, const Sector& payload) {
        // The payload is sent only if the start status asks for data, so a refused command gives a
        // single status. The end sector follows in both cases and leaves the medium idle.
        EXPECT_EQ(command(code, 1), 512);
        std::vector<int> out{status()};
        if (out.back() >= 0 && (out.back() & kStatusMore)) {
            EXPECT_EQ(writeLba(1, payload), 512);
            out.push_back(status());
        }
        EXPECT_EQ(end(), 512);
        return out;
    }

    TempDir dir;
    SimMachine sim;
    // Borrowed from the machine; invalid once a test has removed the disk.
    SimDevice* disk = nullptr;
    std::shared_ptr<SimHxbMedium> medium;
    // Empty by default, so the medium keeps the state it has; see the test that fills it.
    std::optional<HxbMediumState> loaded;
    std::vector<HxbMediumState> saved;
    int fd = -1;
};

TEST_F(SimHxbMediumTest, IdleLba1IsTheMediaInformationSectorAndOtherSectorsComeFromTheImage) {
    Sector s;
    ASSERT_EQ(readLba(1, s), 512);
    // 16 signature bytes, the density 32 as four digits "0032" and the unit "GB" give 22 bytes;
    // everything after them is zero.
    EXPECT_EQ(std::memcmp(s.data(), "HXB for DELVO 01" "0032" "GB", 22), 0);
    EXPECT_TRUE(std::all_of(s.begin() + 22, s.end(), [](std::uint8_t b) { return b == 0; }));

    const Sector pattern(512, 0xA5);
    ASSERT_EQ(writeLba(40, pattern), 512);
    // These three sectors come from the image like LBA 40, but the medium logs them as probe
    // reads. The write and read of LBA 40 leave no line in the log checked below.
    for (std::uint64_t lba : {12u, 18u, 25u}) ASSERT_EQ(readLba(lba, s), 512);
    ASSERT_EQ(readLba(40, s), 512);
    EXPECT_EQ(s, pattern);

    // The fault spoils the signature only in what is delivered; the read itself succeeds and is
    // logged as before.
    medium->setFaults(HxbFaults{.badMediaInfoSignature = true});
    ASSERT_EQ(readLba(1, s), 512);
    EXPECT_NE(std::memcmp(s.data(), kMediaInfoSignature, 16), 0);
    EXPECT_EQ(medium->logLines(), (std::vector<std::string>{"media information read", "probe read of LBA 12",
                                                             "probe read of LBA 18", "probe read of LBA 25",
                                                             "media information read"}));
}

TEST_F(SimHxbMediumTest, AttributeReadDeliversTheAreaWithTheVendorBlock) {
    // Taken from the current state, so the life status and activity ratio from SetUp() stay and
    // can be checked in the block as well.
    HxbMediumState st = medium->state();
    st.reliabilityMode = 1;
    st.accessLockMode = 1;
    st.accessLockState = 1;
    st.passwordExpiration = 0;
    medium->setState(st);
    std::vector<Sector> sectors;
    const std::vector<int> statuses = run(kReadAttribute, 16, &sectors);
    ASSERT_EQ(sectors.size(), 16u);
    EXPECT_EQ(statuses.front(), 0x20);
    EXPECT_EQ(statuses.back(), 0x00);
    std::vector<std::uint8_t> area;
    // 16 sectors of 512 bytes join up to the area's 8192 bytes.
    for (const Sector& s : sectors) area.insert(area.end(), s.begin(), s.end());
    EXPECT_EQ(area, medium->attributeArea());
    // Find the identifier-17 entry as a host would: entries big-endian, vendor words little-endian.
    const std::uint8_t* block = nullptr;
    // Byte 4 holds the number of entries. They are 12 bytes each from byte 16 on, so entry 2
    // starts at 16 + 24 = 40; in each, the block's offset is at 0, its length at 4 and its
    // identifier at 8.
    for (int i = 0; i < area[4]; ++i) {
        const std::uint8_t* e = area.data() + 16 + 12 * i;
        if (e[8] == kVendorBlockId) {
            // The block has to end within the area and be at least 64 bytes long before anything
            // is read through the pointer; the last word read below ends at byte 56.
            ASSERT_LE(platform::be32(e) + platform::be32(e + 4), area.size());
            ASSERT_GE(platform::be32(e + 4), 64u);
            block = area.data() + platform::be32(e);
        }
    }
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::memcmp(block, kMediaInfoSignature, 16), 0);
    EXPECT_EQ(platform::le32(block + 16), 1u);
    EXPECT_EQ(platform::le32(block + 32), 1u);
    EXPECT_EQ(platform::le32(block + 36), 1u);
    EXPECT_EQ(platform::le32(block + 40), 0u);
    // The life status and, in the next word, the activity ratio, both as SetUp() gave them.
    EXPECT_EQ(platform::le32(block + 48), 2u);
    EXPECT_EQ(platform::le32(block + 52), 0x01020304u);
    const auto lines = medium->logLines();
    ASSERT_EQ(lines.size(), 1u);
    // The log folds a whole command into one line with its 17 statuses: the start status and 15
    // more are 20, and the one after the last data sector is 00.
    std::string expected = "command 0x24 count 16: accepted, 16 data sectors, status 20";
    for (int i = 0; i < 15; ++i) expected += " 20";
    EXPECT_EQ(lines[0], expected + " 00, end");
    EXPECT_TRUE(medium->violations().empty());
    EXPECT_FALSE(medium->busy());
}

// Every way of breaking the order is refused with EIO, logged, and leaves the command where it
// was: the legitimate next step still works.
TEST_F(SimHxbMediumTest, OutOfOrderIoIsRefusedAndLogged) {
    // "before" brings the medium to the point in question, "offending" does the one forbidden
    // transfer and returns its result, and "text" is the exact violation it has to log.
    struct Case {
        const char* name;
        std::function<void(SimHxbMediumTest&)> before;
        std::function<int(SimHxbMediumTest&)> offending;
        const char* text;
        std::function<void(SimHxbMediumTest&)> after;  // the legitimate continuation
    };
    // Leaves the start status unread, so a status read is the one transfer due next.
    auto startAttr = [](SimHxbMediumTest& t) {
        ASSERT_EQ(t.command(kReadAttribute, 16), 512);
    };
    // Reads the start status too, so a data sector is due next.
    auto acceptedAttr = [&](SimHxbMediumTest& t) {
        startAttr(t);
        ASSERT_EQ(t.status(), 0x20);
    };
    // A writing command in the same position: the medium now waits for a sector to be written.
    auto acceptedLock = [](SimHxbMediumTest& t) {
        ASSERT_EQ(t.command(kAccessLock, 1), 512);
        ASSERT_EQ(t.status(), 0x20);
    };
    // Goes to readLba() directly, because data() expects 512 bytes and would itself fail the test
    // on a refusal.
    auto readData = [](SimHxbMediumTest& t) { Sector s; return t.readLba(1, s); };
    auto readStatus = [](SimHxbMediumTest& t) { Sector s; return t.readLba(2, s); };
    // An end sector is accepted in the middle of the data phase as well, so it closes a command
    // that still has sectors to move.
    auto endOk = [](SimHxbMediumTest& t) { EXPECT_EQ(t.end(), 512); };
    // The larger transfers are refused for what they cover: 1024 bytes at offset 512 are LBA 1 and
    // 2, and 4096 bytes at offset 0 are LBA 0 to 7. Merging sector reads into larger ones
    // therefore breaks the protocol even when no command is open. Cases that start idle and stay
    // idle need no continuation.
    const std::vector<Case> cases = {
        {"status while idle", [](SimHxbMediumTest&) {}, readStatus, "status read with no status pending",
         [](SimHxbMediumTest& t) { Sector s; EXPECT_EQ(t.readLba(1, s), 512); }},
        {"data before start status", startAttr, readData, "data read before the start status was read",
         [](SimHxbMediumTest& t) { EXPECT_EQ(t.status(), 0x20); EXPECT_EQ(t.end(), 512); }},
        {"data before its status", [&](SimHxbMediumTest& t) { acceptedAttr(t); t.data(); }, readData,
         "data read before the previous status was read",
         [](SimHxbMediumTest& t) { EXPECT_EQ(t.status(), 0x20); EXPECT_EQ(t.end(), 512); }},
        {"status before data", acceptedAttr, readStatus, "status read before the data sector moved",
         [](SimHxbMediumTest& t) { t.data(); EXPECT_EQ(t.status(), 0x20); EXPECT_EQ(t.end(), 512); }},
        {"second command", acceptedAttr, [](SimHxbMediumTest& t) { return t.command(kReadAttribute, 16); },
         "second command before the end sector", endOk},
        {"write to status", [](SimHxbMediumTest&) {}, [](SimHxbMediumTest& t) { return t.writeLba(2, Sector(512, 0)); },
         "write to the status sector", [](SimHxbMediumTest& t) { EXPECT_EQ(t.run(kReadAttribute, 16).size(), 17u); }},
        {"read-ahead over both", acceptedAttr,
         [](SimHxbMediumTest& t) { Sector b(1024); return static_cast<int>(t.sim.nodes().pread(t.fd, b.data(), 1024, 512)) < 0 ? -errno : 0; },
         "1024 bytes at offset 512 cover the command sectors",
         [](SimHxbMediumTest& t) { t.data(); EXPECT_EQ(t.status(), 0x20); EXPECT_EQ(t.end(), 512); }},
        {"a whole page from 0", [](SimHxbMediumTest&) {},
         [](SimHxbMediumTest& t) { Sector b(4096); return static_cast<int>(t.sim.nodes().pread(t.fd, b.data(), 4096, 0)) < 0 ? -errno : 0; },
         "4096 bytes at offset 0 cover the command sectors", [](SimHxbMediumTest&) {}},
        {"zero range", [](SimHxbMediumTest&) {},
         [](SimHxbMediumTest& t) { return static_cast<int>(t.sim.nodes().zeroRange(t.fd, 0, 4096)) < 0 ? -errno : 0; },
         "zero range: 4096 bytes at offset 0 cover the command sectors", [](SimHxbMediumTest&) {}},
        {"read in a writing command", acceptedLock, readData, "data read during a writing command",
         [](SimHxbMediumTest& t) { EXPECT_EQ(t.writeLba(1, modeSector(0)), 512); EXPECT_EQ(t.status(), 0); EXPECT_EQ(t.end(), 512); }},
        {"write in a reading command", acceptedAttr, [](SimHxbMediumTest& t) { return t.writeLba(1, Sector(512, 7)); },
         "data write during a reading command", endOk},
        {"read after the data phase",
         [&](SimHxbMediumTest& t) { acceptedLock(t); ASSERT_EQ(t.writeLba(1, modeSector(0)), 512); ASSERT_EQ(t.status(), 0); },
         readData, "data read after the data phase ended", endOk},
        {"end with no command", [](SimHxbMediumTest&) {}, [](SimHxbMediumTest& t) { return t.end(); },
         "end sector with no command open", [](SimHxbMediumTest&) {}},
        {"no command sector", [](SimHxbMediumTest&) {}, [](SimHxbMediumTest& t) { return t.writeLba(1, Sector(512, 1)); },
         "write to LBA 1 that is no command sector", [](SimHxbMediumTest&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both counts of violations below start from zero for each case.
        medium->clearLog();
        // An ASSERT in one of these functions leaves only that function, not the loop, so the
        // checks after it still run.
        c.before(*this);
        EXPECT_EQ(c.offending(*this), -EIO);
        const auto v = medium->violations();
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0].text, c.text);
        c.after(*this);
        // The continuation must add no violation of its own and has to leave the medium idle,
        // because the next case starts from there.
        EXPECT_EQ(medium->violations().size(), 1u);
        EXPECT_FALSE(medium->busy());
    }
}

TEST_F(SimHxbMediumTest, FormatReportsProgressBigEndianAndAReliabilityChangeTakesEffectWhenItFinishes) {
    std::vector<Sector> progress;
    // Three polls give three progress sectors and four statuses; only the status after the last
    // sector drops the 0x20 bit.
    EXPECT_EQ(run(kFormat, 1, &progress), (std::vector<int>{0x20, 0x20, 0x20, 0x00}));
    ASSERT_EQ(progress.size(), 3u);
    // Integer division of the 2048 sectors: 682, then 4096 / 3 = 1365, then all 2048.
    const std::uint32_t expected[] = {kAllSectors / 3, kAllSectors * 2 / 3, kAllSectors};
    for (std::size_t i = 0; i < 3; ++i) {
        // The total is at byte 0 and the sectors done at byte 4, both big-endian, whereas command
        // and mode sectors are little-endian.
        EXPECT_EQ(platform::be32(progress[i].data()), kAllSectors);
        EXPECT_EQ(platform::be32(progress[i].data() + 4), expected[i]);
    }

    // 0xF1 then 0x10 in one frame with one end sector.
    ASSERT_EQ(command(kReliabilityMode, 1), 512);
    // No end sector follows the mode sector: once its data phase is over, run() may send the
    // format straight after it. In the middle of a data phase the same step counts as a second
    // command and is refused.
    ASSERT_EQ(status(), 0x20);
    ASSERT_EQ(writeLba(1, modeSector(2)), 512);
    ASSERT_EQ(status(), 0x00);
    EXPECT_EQ(medium->state().reliabilityMode, 0u);  // not before the format
    EXPECT_EQ(run(kFormat, 1), (std::vector<int>{0x20, 0x20, 0x20, 0x00}));
    EXPECT_EQ(medium->state().reliabilityMode, 2u);
    ASSERT_FALSE(saved.empty());
    // The new mode also reached the store, not just the medium's own copy.
    EXPECT_EQ(saved.back().reliabilityMode, 2u);
    const auto lines = medium->logLines();
    // The first format, the mode change that was chained on, and the format that ended the frame.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "command 0xf1 count 1: accepted, 1 data sectors, status 20 00, chained");
    EXPECT_EQ(lines[2], "command 0x10 count 1: accepted, 3 data sectors, status 20 20 20 00, end");

    // A format ended early (cancelled) applies nothing.
    ASSERT_EQ(command(kReliabilityMode, 1), 512);
    ASSERT_EQ(status(), 0x20);
    ASSERT_EQ(writeLba(1, modeSector(1)), 512);
    ASSERT_EQ(status(), 0x00);
    // Only one of the three progress sectors is taken before the end sector, so the pending mode 1
    // is dropped and mode 2 stays. The early end is a legal step and logs no violation.
    ASSERT_EQ(command(kFormat, 1), 512);
    ASSERT_EQ(status(), 0x20);
    data();
    ASSERT_EQ(status(), 0x20);
    ASSERT_EQ(end(), 512);
    EXPECT_EQ(medium->state().reliabilityMode, 2u);
    EXPECT_TRUE(medium->violations().empty());
}

TEST_F(SimHxbMediumTest, AccessLockUnlockAndPasswordExpiry) {
    EXPECT_EQ(runWrite(kAccessLock, modeSector(1, "secret")), (std::vector<int>{0x20, 0x00}));
    HxbMediumState st = medium->state();
    EXPECT_EQ(st.accessLockMode, 1u);
    // The text is read up to the first zero, which works because "secret" is shorter than the
    // password field.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(st.password.data())), "secret");
    st.accessLockState = 1;  // as when the medium comes back
    medium->setState(st);
    // Locked: no change of the lock before an unlock.
    EXPECT_EQ(runWrite(kAccessLock, modeSector(0)), (std::vector<int>{0x20, 0x01}));

    // What is sent, the status that comes after it, and the state expected once the command has
    // ended.
    struct Try {
        const char* password;
        int status;
        std::uint32_t lockState, tries, expiration;
    };
    // With the limit at 3, the first wrong try counts 1 and "secret" then opens the lock and sets
    // the count to 0. Three more wrong ones count 1, 2, 3, and the third sets the expiration.
    // Wrong tries don't close an open lock, so the lock state stays 0.
    const Try tries[] = {
        {"wrong", 0x01, 1, 1, 0},   {"secret", 0x00, 0, 0, 0},  // a right one clears the count
        {"wrong", 0x01, 0, 1, 0},   {"wrong2", 0x01, 0, 2, 0},  {"wrong3", 0x01, 0, 3, 1},
        {"secret", 0x01, 0, 3, 1},  // expired: even the right one fails
    };
    for (const Try& t : tries) {
        SCOPED_TRACE(t.password);
        // The start status is 0x20 even for a wrong password; the verdict comes only after the
        // password sector was written.
        EXPECT_EQ(runWrite(kUnlock, passwordSector(t.password)), (std::vector<int>{0x20, t.status}));
        st = medium->state();
        EXPECT_EQ(st.accessLockState, t.lockState);
        EXPECT_EQ(st.wrongPasswordTries, t.tries);
        EXPECT_EQ(st.passwordExpiration, t.expiration);
    }

    // The super format clears the lock and the password.
    EXPECT_EQ(run(kSuperFormat, 0).back(), 0x00);
    // Comparing the whole state shows that the expiration and the count of tries are gone too,
    // while the life status and activity ratio survive.
    EXPECT_EQ(medium->state(), (HxbMediumState{.lifeStatus = 2, .mediaActivityRatio = 0x01020304}));
    EXPECT_TRUE(medium->violations().empty());
}

TEST_F(SimHxbMediumTest, StatusKnobsAndRefusedCommands) {
    struct Case {
        const char* name;
        HxbFaults faults;
        std::uint8_t code;
        std::vector<int> statuses;
    };
    // A status fault names a command code, a position and the status to give. Code -1 fits any
    // command; position 0 is the start status, 2 the one after the second data sector, and -1
    // every one after a data sector but not the start. So {-1, 2, 0x41} on a format gives 0x20,
    // 0x20, 0x41, and run() stops there because 0x41 lacks the 0x20 bit.
    const std::vector<Case> cases = {
        {"refused 0xF1", HxbFaults{.refusedCommands = {kReliabilityMode}}, kReliabilityMode, {0x01}},
        {"unknown code", HxbFaults{}, 0x77, {0x01}},
        {"start bits", HxbFaults{.status = {{kReadAttribute, 0, 0x21}}}, kReadAttribute, {0x21, 0x20, 0x20, 0x20}},
        {"second data sector", HxbFaults{.status = {{-1, 2, 0x41}}}, kFormat, {0x20, 0x20, 0x41}},
        {"every data sector", HxbFaults{.status = {{kFormat, -1, 0x60}}}, kFormat, {0x20, 0x60, 0x60, 0x60}},
        {"more cleared after 3", HxbFaults{.moreClearedAfter = 3}, kReadAttribute, {0x20, 0x20, 0x20, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        medium->setFaults(c.faults);
        medium->clearLog();
        std::vector<int> got;
        // The mode change is a writing command, so it needs runWrite(); run() would try to read
        // its data.
        if (c.code == kReliabilityMode) {
            got = runWrite(c.code, modeSector(1));
        } else {
            got = run(c.code, 16);
        }
        // Only the leading statuses are compared, as a command may go on for longer than the case
        // lists. Taking the smaller size never fills up a short result, so missing statuses still
        // fail.
        got.resize(std::min(got.size(), c.statuses.size()));
        EXPECT_EQ(got, c.statuses);
        EXPECT_TRUE(medium->violations().empty());
    }
    // Failure bits keep a finished format from taking effect.
    medium->setFaults(HxbFaults{.status = {{kFormat, 3, 0x01}}});
    // Sets up a pending mode 1 for the format below, whose last status, at position 3, is turned
    // into a failure.
    ASSERT_EQ(command(kReliabilityMode, 1), 512);
    ASSERT_EQ(status(), 0x20);
    ASSERT_EQ(writeLba(1, modeSector(1)), 512);
    ASSERT_EQ(status(), 0x00);
    EXPECT_EQ(run(kFormat, 1), (std::vector<int>{0x20, 0x20, 0x20, 0x01}));
    // All progress sectors were delivered, but the failure bit in the final status drops the
    // pending mode.
    EXPECT_EQ(medium->state().reliabilityMode, 0u);

    // A bad status signature; a format that never finishes.
    medium->setFaults(HxbFaults{.badStatusSignature = true, .formatNeverFinishes = true});
    ASSERT_EQ(command(kFormat, 1), 512);
    Sector s;
    // Reads the sector directly, since status() checks the signature that this fault spoils. The
    // status byte behind it is still valid.
    ASSERT_EQ(readLba(2, s), 512);
    EXPECT_NE(std::memcmp(s.data(), "HXB LBA2 Status\0", 16), 0);
    EXPECT_EQ(s[16], 0x20);
    // Ten polls go well past the three that normally finish a format; the count of sectors done
    // has to stay below the total throughout.
    for (int i = 0; i < 10; ++i) {
        const Sector p = data();
        EXPECT_LT(platform::be32(p.data() + 4), kAllSectors);
        ASSERT_EQ(readLba(2, s), 512);
        EXPECT_EQ(s[16], 0x20);
    }
    EXPECT_EQ(end(), 512);
}

TEST_F(SimHxbMediumTest, FailingReadsAndACustomAttributeArea) {
    // The n-th read fails and changes nothing: the same read then succeeds.
    medium->setFaults(HxbFaults{.failReadAt = 2});
    // The status is the first read and the data sector the second, so the fault hits the data
    // read. The command write doesn't count as a read.
    ASSERT_EQ(command(kReadAttribute, 16), 512);
    EXPECT_EQ(status(), 0x20);
    Sector s;
    EXPECT_EQ(readLba(1, s), -EIO);
    EXPECT_EQ(readLba(1, s), 512);
    EXPECT_EQ(end(), 512);
    medium->setFaults(HxbFaults{.failReadAtLba = 2});
    ASSERT_EQ(command(kReadAttribute, 16), 512);
    // This fault goes by sector, not by count, and hits the start status. The end sector is
    // accepted although that status was never delivered.
    EXPECT_EQ(readLba(2, s), -EIO);
    EXPECT_EQ(end(), 512);

    // Raw bytes, cut or padded to the area's 8192.
    std::vector<std::uint8_t> raw(600, 0x5A);
    medium->setFaults(HxbFaults{.attributeArea = raw});
    std::vector<Sector> sectors;
    run(kReadAttribute, 16, &sectors);
    ASSERT_EQ(sectors.size(), 16u);
    EXPECT_EQ(sectors[0], Sector(512, 0x5A));
    // 600 raw bytes fill the first sector and 600 - 512 = 88 bytes of the second, so index 87 is
    // the last raw byte and index 88 the first of the padding.
    EXPECT_EQ(sectors[1][87], 0x5A);
    EXPECT_EQ(sectors[1][88], 0x00);
    EXPECT_TRUE(medium->violations().empty());
}

TEST_F(SimHxbMediumTest, StateComesFromTheStoreWhenACommandStarts) {
    HxbMediumState other;
    other.reliabilityMode = 1;
    // Filled only after the medium was built, so the mode can reach it only by a load when the
    // command starts.
    loaded = other;
    std::vector<Sector> sectors;
    run(kReadAttribute, 16, &sectors);
    EXPECT_EQ(medium->state().reliabilityMode, 1u);
    std::vector<std::uint8_t> area;
    for (const Sector& sector : sectors) area.insert(area.end(), sector.begin(), sector.end());
    EXPECT_EQ(area, medium->attributeArea());  // the loaded state went out
}

// The node hook keeps the machine's own rules: the log, removal, the size, exclusive opens.
TEST_F(SimHxbMediumTest, NodesKeepTheirRulesAroundTheResponder) {
    // The size comes from the disk and is the same with a responder in place.
    std::uint64_t bytes = 0;
    std::uint32_t block = 0;
    ASSERT_EQ(sim.nodes().getSize(fd, bytes, block), 0);
    EXPECT_EQ(bytes, kDiskBytes);
    EXPECT_EQ(block, 512u);
    Sector s;
    ASSERT_EQ(readLba(1, s), 512);
    const auto log = disk->log();
    // A read that the medium answers is entered in the disk's own log too, with its byte offset:
    // LBA 1 is 512.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().op, "read");
    EXPECT_EQ(log.back().offset, 512u);

    // Exclusive opens are refused while a volume of the disk is mounted.
    sim.nodes().close(fd);
    // Keeps TearDown() from closing the same number twice if the test ends before the disk is
    // opened again. The old claim had to go first, or the refusal below would not prove anything
    // about the mount.
    fd = -1;
    sim.addMount(MountSpec{"/dev/sdb1", dir.path(), "vfat", {}, false});
    errno = 0;
    EXPECT_EQ(sim.nodes().open("/dev/sdb", O_RDWR | O_NONBLOCK | O_EXCL), -1);
    EXPECT_EQ(errno, EBUSY);
    sim.removeMount(dir.path());
    fd = sim.nodes().open("/dev/sdb", O_RDWR | O_NONBLOCK | O_EXCL);
    ASSERT_GE(fd, 0);

    // The descriptor is still open when the disk goes, so the next read gets ENXIO and not the
    // medium's answer.
    sim.removeDisk("sdb");
    EXPECT_EQ(readLba(1, s), -ENXIO);
    // The read after the removal must not show up in the medium's log as another kind of entry; at
    // most the earlier information read is the last one.
    EXPECT_TRUE(medium->log().empty() || medium->log().back().kind == HxbLogEntry::Kind::InfoRead);
}

} // namespace
