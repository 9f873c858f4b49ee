// The second-generation reader object on a simulated lab: identity, the firmware-age table and
// the serial-ROM update against the reader emulator. After each update the emulator's ROM is
// compared byte for byte with the ROM this test derives from the reader's ROM map, and the
// reader's command log with the protocol's order. Fixed waits run on a manual clock.
// The lab's headers come before Qt's, whose keyword macros (slots) they would otherwise meet.
#include "platform/sim/Lab.h"

#include "model/readers/DeviceMOLAKR42.h"

#include "model/support/ModelTestSupport.h"
#include "model/support/ReaderUpdateSupport.h"

#include "platform/Clock.h"
#include "platform/Machine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <numeric>
#include <random>

using platform::sim::Lab;

namespace {

using Bytes = std::vector<std::uint8_t>;

// One reader holding one card, with firmware 2.12, the lowest revision in the table below that
// does not count as old. Tests that need other readings overlay them with fault() instead of
// editing this text.
constexpr char kLab[] = R"({
  "readers": [ { "id": "kr42", "model": "MOLA-KR42", "serial": "KR42000001", "firmware": "2.12",
                 "driverBound": true, "slots": [ { "card": "c42" } ] } ],
  "cards": [ { "id": "c42", "product": "Kiv 32GB", "capacityBytes": 1073741824, "pageBytes": 2048,
               "pageGroupPages": 64, "eraseBlockPages": 4096, "serial": "0123456789ABCDEF" } ]
})";

using RecordingDelegate = modeltest::RecordingUpdateDelegate;

// The tests pass different seeds for separate runs; UpdateRows takes prefixes of a single image so
// that its rows differ in length and faults alone.
QByteArray imageOf(std::size_t length, unsigned seed) { return modeltest::randomImage(length, seed); }

// The ROM after an update that went through, derived from the reader's ROM map: the image at
// 0x0004-0x000B, 0x0010-0x009F and 0x00C0-0x77FF, image 0x000C-0x000F at 0x7FF8, the marker
// 5A A5 AA 55 at 0x7FFC; everything else as it was.
Bytes romAfterUpdate(Bytes rom, const QByteArray& image) {
    // Copies n image bytes from one offset to a ROM offset. Neither side is bounds-checked, so the
    // image must hold at least 0x7800 bytes; callers use this only for updates that got past the
    // length check.
    const auto copy = [&](std::size_t from, std::size_t to, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) rom[to + i] = static_cast<std::uint8_t>(image[static_cast<qsizetype>(from + i)]);
    };
    copy(0x0004, 0x0004, 8);
    copy(0x0010, 0x0010, 0x90);
    // The image is used up to 0x7800 (30720), so a 32768-byte image yields the same ROM as its
    // first 30720 bytes. ROM 0x0000-0x0003, 0x00A0-0x00BF and 0x7800-0x7FF7 keep their old
    // content.
    copy(0x00C0, 0x00C0, 0x7800 - 0x00C0);
    // These four bytes are relocated, so ROM 0x000C-0x000F itself stays as it was.
    copy(0x000C, 0x7FF8, 4);
    const Bytes marker{0x5A, 0xA5, 0xAA, 0x55};
    std::copy(marker.begin(), marker.end(), rom.begin() + 0x7FFC);
    return rom;
}

// The commands of a run that went through with counts of 1 and no faults, in the log's words.
std::vector<std::string> goodRunCommands() {
    std::vector<std::string> out{"eject", "on"};
    char text[16];
    // The whole ROM is read before the first write: 0x8000 / 0x800 = 16 reads, from R0000+2048 to
    // R7800+2048.
    for (unsigned at = 0; at < 0x8000; at += 0x800) {
        std::snprintf(text, sizeof text, "R%04X+%u", at, 0x800);
        out.emplace_back(text);
    }
    // A write is followed at once by a read of the same range, which is how the update verifies
    // it. With no faults there is one such pair per block.
    const auto verified = [&](unsigned at, unsigned n) {
        std::snprintf(text, sizeof text, "W%04X+%u", at, n);
        out.emplace_back(text);
        std::snprintf(text, sizeof text, "R%04X+%u", at, n);
        out.emplace_back(text);
    };
    verified(0x0004, 8);
    // The first write to 0x7FFC clears the marker to FF before the main content changes; the write
    // to the same address at the end sets it. A run that breaks off in between therefore leaves
    // the ROM without a valid marker.
    verified(0x7FFC, 4);
    verified(0x0010, 0x90);
    // Fourteen full pieces and a shorter last one: the fifteenth starts at 0x00C0 + 14 * 0x800 =
    // 0x70C0, and 0x7800 - 0x70C0 = 0x740 = 1856 bytes remain.
    for (unsigned i = 0; i < 15; ++i) verified(0x00C0 + 0x800 * i, i < 14 ? 0x800 : 1856);
    verified(0x7FF8, 4);
    verified(0x7FFC, 4);
    out.emplace_back("off");
    return out;
}

class DeviceMOLAKR42Test : public ::testing::Test {
public:
    void SetUp() override {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before Lab::load reads the folder.
        std::ofstream(dir.file("lab.json")) << kLab;
        lab = Lab::load(dir.path());
        // The lab's machine has to be installed before a device object is made, since the tests
        // expect those objects to find the simulated nodes.
        machine.emplace(lab->machine());
        reader = lab->kr42Reader("kr42");
        ASSERT_NE(reader, nullptr);
        node = lab->placeOf("c42")->node;
        std::vector<platform::DeviceEntry> found;
        lab->machine().deviceTree().matching(platform::EntryMatch::byName("MOLA-KR42"), found);
        // The tests build their device from this one entry, so a missing or second match stops the
        // set-up here.
        ASSERT_EQ(found.size(), 1u);
        entry = found.front();
    }
    // Makes a fresh object per call, so faults and settings put in place beforehand apply to it.
    // Returns null when initialisation fails. The delegate is a fixture member passed by address
    // and must outlive the device's use.
    std::shared_ptr<DeviceMOLAKR42> device() {
        auto d = DeviceMOLAKR42::initWithService(entry);
        if (d) d->SetDelegate(&delegate);
        return d;
    }
    // The reader's own commands so far: "eject", "on", "off", "R<addr>+<size>", "W<addr>+<size>".
    std::vector<std::string> commands() const {
        // Translates raw command blocks into short words. Commands that match no branch, such as
        // INQUIRY, are dropped, so an empty result does not mean an empty reader log; tests that
        // need total silence look at reader->log() instead.
        std::vector<std::string> out;
        for (const auto& e : reader->log()) {
            char text[32];
            if (e.cdb[0] == 0x1B) {
                out.emplace_back("eject");
            } else if (e.cdb[0] == 0xFC && e.cdb[1] == 0xFF) {
                // Entering and leaving vendor mode share one command; byte 8 is non-zero for on
                // and zero for off.
                out.emplace_back(e.cdb[8] ? "on" : "off");
            } else if (e.cdb[0] == 0xFC && (e.cdb[1] == 0xFC || e.cdb[1] == 0xFD)) {
                // Address and length are big-endian pairs: bytes 4-5 of 7F FC give 7FFC, and bytes
                // 7-8 of 08 00 give 2048, so a read becomes R7FFC+2048.
                std::snprintf(text, sizeof text, "%c%04X+%u", e.cdb[1] == 0xFC ? 'R' : 'W', (e.cdb[4] << 8) | e.cdb[5],
                              static_cast<unsigned>((e.cdb[7] << 8) | e.cdb[8]));
                out.emplace_back(text);
            }
        }
        return out;
    }
    // Counts commands that start with the prefix. "W" takes in all ROM writes, while "W00C0+" pins
    // one address, the plus sign closing it off.
    std::size_t count(const std::string& prefix) const {
        const auto all = commands();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
    }
    void fault(const std::string& json) { lab->setFaults("kr42", json); }
    // Gives the three retry keys the same value. It is inserted as plain text, so a test can also
    // pass something that is not a number.
    void settings(const std::string& value) {
        resources.write("OrluneUtilitySettings.plist",
                        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                        "<key>KR42FWUpdateEnableVendorRetryCount</key><integer>" + value + "</integer>"
                        "<key>KR42FWUpdateWriteRetryCount</key><integer>" + value + "</integer>"
                        "<key>KR42FWUpdateVerifyRetryCount</key><integer>" + value + "</integer>"
                        "</dict></plist>");
    }

    platformtest::TempDir dir;
    platform::ManualClock clock;
    platform::ScopedClock clockScope{clock};
    modeltest::ResourceFolder resources;  // no settings file unless a test writes one
    std::unique_ptr<Lab> lab;
    // Declared after the lab so that it is destroyed first: the installed machine belongs to the
    // lab and must be uninstalled while the lab still exists.
    std::optional<platform::ScopedMachine> machine;
    std::shared_ptr<platform::sim::SimKR42Reader> reader;
    platform::DeviceEntry entry;
    std::string node;
    RecordingDelegate delegate;
    modeltest::LogCapture log;
};

TEST_F(DeviceMOLAKR42Test, FindsItsNodesAndReadsItsIdentity) {
    auto d = device();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->serialNumber(), QStringLiteral("KR42000001"));
    EXPECT_TRUE(d->IsExtensionLoaded());
    EXPECT_TRUE(d->IsMediaInserted());
    // The first five characters, the length of "/dev/", are cut off because a BSD name carries no
    // folder.
    EXPECT_EQ(d->BSDName(), QString::fromStdString(node.substr(5)));
    EXPECT_EQ(d->versionMajor(), 2);
    EXPECT_EQ(d->versionMinor(), 12);
    // INQUIRY's identity fields have fixed widths, 16 bytes for the product and 8 for the vendor,
    // and the padding spaces are kept.
    EXPECT_EQ(std::string(d->productID().begin(), d->productID().end()), "MOLA-KR42       ");
    EXPECT_EQ(std::string(d->vendorID().begin(), d->vendorID().end()), "Tavo    ");
    std::string nub;
    lab->machine().deviceTree().name(d->GetMedia(), nub);
    EXPECT_EQ(nub, "IOSCSIPeripheralDeviceType004KR41");

    // Without a card: no INQUIRY, version 0.0, no BSD name.
    lab->removeCard("c42");
    reader->clearLog();
    auto empty = device();
    ASSERT_NE(empty, nullptr);
    EXPECT_FALSE(empty->IsMediaInserted());
    EXPECT_TRUE(empty->BSDName().isNull());
    EXPECT_EQ(empty->versionMajor(), 0);
    // The unread version 0.0 falls below the limit, so a reader without a card reports old
    // firmware.
    EXPECT_TRUE(empty->IsFWOlderVersion());
    EXPECT_FALSE(empty->InquiryCommand());

    EXPECT_EQ(DeviceMOLAKR42::initWithService({}), nullptr);
    platform::EntrySpec bare;
    bare.name = "MOLA-KR42";
    const platform::DeviceEntry lone = lab->machine().deviceTree().attach({}, bare);
    // The right name alone is not enough: this entry has no parent and no nodes around it, and
    // initialisation must answer null.
    EXPECT_EQ(DeviceMOLAKR42::initWithService(lone), nullptr);
    lab->machine().deviceTree().detach(lone);
}

TEST_F(DeviceMOLAKR42Test, VersionTable) {
    struct Case {
        const char* revision;  // INQUIRY's revision bytes
        int major, minor;
        bool older;
    };
    // The limit is 2.12 and the major number decides first: 1.99 is old although 99 is above 12,
    // and 3.00 is not although 0 is below it.
    const std::vector<Case> cases{
        {"2.12", 2, 12, false}, {"2.11", 2, 11, true}, {"1.99", 1, 99, true},
        {"3.00", 3, 0, false},  {"2.15", 2, 15, false},
        {"212", 0, 0, true},    // no point: the version stays 0.0
        {"x.12", 0, 0, true},   // a major that is not a number: nothing read
        {"2.1x", 2, 1, true},   // each part read up to its first non-digit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.revision);
        fault(std::string(R"({"revisionText": ")") + c.revision + "\"}");
        auto d = device();
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->versionMajor(), c.major);
        EXPECT_EQ(d->versionMinor(), c.minor);
        EXPECT_EQ(d->IsFWOlderVersion(), c.older);
    }
    // Short INQUIRY data: the revision bytes are not there, the command still succeeded.
    fault(R"({"inquiryBytes": 32})");
    auto d = device();
    ASSERT_NE(d, nullptr);
    // INQUIRY keeps the revision in bytes 32-35, so 32 bytes of data end just before it. Success
    // of the command and a known firmware number are thus separate answers.
    EXPECT_TRUE(d->InquiryCommand());
    EXPECT_EQ(d->versionMajor(), 0);
    EXPECT_TRUE(d->IsFWOlderVersion());
}

// Runs the update through its endings on one reader. The finish text is the result digit followed
// by the caller's index, so success with index 3 gives "13" and failure with index 2 gives "02".
// Progress stops at 0 when the length is refused, at 40 when the run fails before the rewrite, and
// reaches 100 once the rewrite was entered, even if it then fails.
TEST_F(DeviceMOLAKR42Test, UpdateRows) {
    struct Row {
        const char* name;
        std::size_t imageBytes;
        const char* faults;
        int index;
        bool result;
        const char* finish;
        int total;
        bool romWritten;     // the ROM is the derived one (else: see clearedFrom)
        long clearedFrom;    // >= 0: written up to this address, marker FF FF FF FF, rest kept
        bool reachesReader;  // the reader saw commands
    };
    // The fault counts are matched to the default retries of one. Two refusals use up both
    // vendor-mode tries, while one leaves the second to succeed; four refused writes use up (1 +
    // 1) x (1 + 1) tries. Address 4288 is 0x10C0 = 0x00C0 + 2 * 0x800, the third piece, and 192 is
    // 0x00C0, the first.
    const std::vector<Row> rows{
        {"full image", 30720, "{}", 3, true, "13", 100, true, -1, true},
        {"longer image", 32768, "{}", 0, true, "10", 100, true, -1, true},
        {"short image", 30719, "{}", 2, false, "02", 0, false, -1, false},
        {"eject refused", 30720, R"({"refuseEject": true})", 2, false, "02", 40, false, -1, true},
        {"vendor mode refused", 30720, R"({"refuseVendorOn": 2})", 1, false, "01", 40, false, -1, true},
        {"vendor mode on the second try", 30720, R"({"refuseVendorOn": 1})", 1, true, "11", 100, true, -1, true},
        {"ROM read fails", 30720, R"({"refuseReadPiece": 9})", 1, false, "01", 40, false, -1, true},
        {"third piece fails", 30720, R"({"refuseWrites": 4, "refuseWriteAddress": 4288})", 2, false, "02", 100, false,
         0x10C0, true},
        {"mismatch retried", 30720, R"({"mismatches": 1, "mismatchAddress": 192})", 3, true, "13", 100, true, -1, true},
    };
    const QByteArray image = imageOf(32768, 7);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        fault(r.faults);
        auto d = device();
        ASSERT_NE(d, nullptr);
        // Cleared after the device is made, so that commands sent while it read its identity do
        // not count as update traffic.
        reader->clearLog();
        delegate.reset();
        // Taken per row because the emulator keeps what earlier rows wrote.
        const Bytes before = reader->rom();
        const QByteArray sent = image.left(static_cast<qsizetype>(r.imageBytes));
        EXPECT_EQ(d->UpdateFirmware(sent, r.index), r.result);
        EXPECT_EQ(delegate.finishes, QStringList{QString::fromLatin1(r.finish)});
        EXPECT_EQ(delegate.total(), r.total);
        // Holds for the failing rows too: the update has to leave vendor mode on its error paths.
        EXPECT_FALSE(reader->inVendorMode());
        EXPECT_EQ(!reader->log().empty(), r.reachesReader);
        const Bytes after = reader->rom();
        if (r.romWritten) {
            EXPECT_EQ(after, romAfterUpdate(before, sent));
        } else if (r.clearedFrom >= 0) {
            Bytes expected = romAfterUpdate(before, sent);
            // Pieces at 0x00C0 and 0x08C0 went through, so new content ends at 0x10C0 and the rest
            // of the body goes back to its earlier bytes.
            for (std::size_t a = static_cast<std::size_t>(r.clearedFrom); a < 0x7800; ++a) expected[a] = before[a];
            // The block at 0x7FF8 is written after the body, so a run that stops in the body
            // leaves it untouched.
            std::copy(before.begin() + 0x7FF8, before.begin() + 0x7FFC, expected.begin() + 0x7FF8);
            std::fill(expected.begin() + 0x7FFC, expected.end(), 0xFF);
            EXPECT_EQ(after, expected);
            // The rewrite's own increments (between the four before and the four after) add to 60.
            ASSERT_GT(delegate.progress.size(), 8u);
            // The rewrite fills its share of 60 even when it breaks off; the eight increments
            // outside it make up the other 40. The size check above keeps this range from running
            // backwards.
            EXPECT_EQ(std::accumulate(delegate.progress.begin() + 4, delegate.progress.end() - 4, 0), 60);
        } else {
            EXPECT_EQ(after, before);
        }
        const std::string name = r.name;
        if (name == "full image") {
            EXPECT_EQ(commands(), goodRunCommands());
        }
        if (name == "eject refused") {
            // The off command is sent even though vendor mode was not entered, and a refused eject
            // is not tried again.
            EXPECT_EQ(commands(), (std::vector<std::string>{"eject", "off"}));
        }
        if (name == "mismatch retried") {
            EXPECT_EQ(count("W00C0+"), 2u);
        }
        if (name == "third piece fails") {
            // Four tries on the failing piece, then the run gives up without going on to the block
            // at 0x7FF8.
            EXPECT_EQ(count("W10C0+"), 4u);
            EXPECT_EQ(count("W7FF8+"), 0u);
            EXPECT_TRUE(log.lines.contains(QStringLiteral("DeviceMOLAKR42::UpdateFirmware error SROMWrite failed seq=4")));
        }
        if (name == "short image") {
            // 30719 is 0x77FF, one byte short of the required 0x7800.
            EXPECT_TRUE(log.lines.contains(QStringLiteral("DeviceMOLAKR42::UpdateFirmware error FWFile size error size=0x77ff")));
        }
    }
}

TEST_F(DeviceMOLAKR42Test, AFailedMarkerWriteLeavesTheMarkerClearedAndFails) {
    auto d = device();
    ASSERT_NE(d, nullptr);
    reader->clearLog();
    const Bytes before = reader->rom();
    const QByteArray image = imageOf(30720, 9);
    // The marker is set after the rewrite's increments and the one that follows them.
    delegate.onProgress = [&](std::size_t n) {
        // The fault is armed during the 16th progress call: four before the rewrite, eleven in it
        // and one after. Address 32764 is 0x7FFC, which is also where the marker was cleared;
        // arming it from the start would make that earlier write fail instead.
        if (n == 4 + 11 + 1) fault(R"({"refuseWrites": 4, "refuseWriteAddress": 32764})");
    };
    EXPECT_FALSE(d->UpdateFirmware(image, 2));
    EXPECT_EQ(delegate.finishes, QStringList{QStringLiteral("02")});
    EXPECT_EQ(delegate.total(), 100);
    Bytes expected = romAfterUpdate(before, image);
    // The content is complete, including the block at 0x7FF8, and only the marker tells that the
    // update did not finish.
    std::fill(expected.begin() + 0x7FFC, expected.end(), 0xFF);
    EXPECT_EQ(reader->rom(), expected);
    // One write that cleared the marker, then four refused tries to set it.
    EXPECT_EQ(count("W7FFC+"), 1u + 4u);
    EXPECT_FALSE(reader->inVendorMode());
    EXPECT_TRUE(log.lines.contains(QStringLiteral("DeviceMOLAKR42::UpdateFirmware error SROMWrite failed seq=7")));
}

TEST_F(DeviceMOLAKR42Test, RetryCountsComeFromTheSettingsAndAreAtLeastOne) {
    struct Row {
        const char* value;  // nullptr: no settings file
        std::size_t vendorTries;
        std::size_t writes;  // of a write that never goes: (verify + 1) x (write + 1)
    };
    // Missing, zero, negative and non-numeric values count as 1, giving 1 + 1 = 2 vendor tries and
    // 2 x 2 = 4 writes. The value 2 gives 3 tries and 3 x 3 = 9 writes.
    const std::vector<Row> rows{{nullptr, 2, 4}, {"0", 2, 4}, {"-3", 2, 4}, {"abc", 2, 4}, {"2", 3, 9}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.value ? r.value : "missing");
        if (r.value) settings(r.value);
        else std::filesystem::remove(resources.file("OrluneUtilitySettings.plist"));
        auto d = device();
        ASSERT_NE(d, nullptr);

        // More refusals than the largest row's three tries, so the retry count is what ends the
        // attempts.
        fault(R"({"refuseVendorOn": 100})");
        reader->clearLog();
        delegate.reset();
        EXPECT_FALSE(d->UpdateFirmware(imageOf(30720, 1), 0));
        EXPECT_EQ(count("on"), r.vendorTries);
        EXPECT_EQ(delegate.total(), 40);

        // This takes the place of the vendor-mode fault, so the run now gets as far as its first
        // write, at 0x0004.
        fault(R"({"refuseWrites": 1000})");
        reader->clearLog();
        delegate.reset();
        EXPECT_FALSE(d->UpdateFirmware(imageOf(30720, 1), 0));
        EXPECT_EQ(count("W0004+"), r.writes);
        EXPECT_EQ(count("W"), r.writes) << "the first write failing ends the rewrite";
        EXPECT_EQ(delegate.total(), 100);
        EXPECT_FALSE(reader->inVendorMode());
    }
    // Counts handed to the writes directly: negative ones fail at once.
    fault("{}");
    auto d = device();
    auto channel = d->openChannel();
    ASSERT_NE(channel, nullptr);
    // ROM commands are refused outside vendor mode, so without this the calls below would fail for
    // a different reason than their counts.
    ASSERT_TRUE(d->EnableVendor(*channel, true));
    const std::uint8_t bytes[4] = {1, 2, 3, 4};
    reader->clearLog();
    EXPECT_FALSE(d->SROMWrite(*channel, bytes, 4, 0x7000, -1));
    EXPECT_FALSE(d->SROMWrite(*channel, bytes, 4, 0x7000, 0, -1));
    EXPECT_TRUE(commands().empty());
    // A count is the number of extra tries, so zero still allows one write and its verifying read.
    EXPECT_TRUE(d->SROMWrite(*channel, bytes, 4, 0x7000, 0, 0));
    EXPECT_EQ(commands(), (std::vector<std::string>{"W7000+4", "R7000+4"}));
    EXPECT_TRUE(d->EnableVendor(*channel, false));
}

TEST_F(DeviceMOLAKR42Test, CancelAtEitherCheckEndsWithoutFinishOrReaderTraffic) {
    for (std::size_t check : {1u, 2u}) {
        SCOPED_TRACE(check);
        auto d = device();
        ASSERT_NE(d, nullptr);
        reader->clearLog();
        delegate.reset();
        // Cancels from inside the progress callback, while UpdateFirmware is still running. The
        // update must notice before it reports again, which is why the number of increments equals
        // the check.
        delegate.onProgress = [&](std::size_t n) {
            if (n == check) d->Cancel();
        };
        EXPECT_FALSE(d->UpdateFirmware(imageOf(30720, 3), 1));
        // A cancelled run returns false without a finish message, unlike the failures in the other
        // tests, so a caller cannot wait for one.
        EXPECT_TRUE(delegate.finishes.isEmpty());
        EXPECT_EQ(delegate.progress.size(), check);
        EXPECT_TRUE(reader->log().empty());
    }
}

TEST_F(DeviceMOLAKR42Test, EndingsBeforeTheReaderSendOneFinishZero) {
    auto d = device();
    ASSERT_NE(d, nullptr);
    // The node cannot be opened for writing.
    platform::sim::Faults f;
    f.openErrno = EACCES;
    lab->machine().device(node)->setFaults(f);
    // Both ways to the node are closed, the direct open by EACCES and the helper by its refusal,
    // before isWritable is expected to answer no.
    lab->machine().setHelperRefuses(node, true);
    EXPECT_FALSE(d->isWritable());
    EXPECT_FALSE(d->UpdateFirmware(imageOf(30720, 4), 5));
    EXPECT_EQ(delegate.finishes, QStringList{QStringLiteral("05")});
    // Access is restored so that the second half fails for the missing card and nothing else.
    lab->machine().device(node)->setFaults({});
    lab->machine().setHelperRefuses(node, false);
    // No card: no disk to unmount.
    lab->removeCard("c42");
    delegate.reset();
    // The device was made while the card was still in, so the update itself has to find that the
    // disk is gone.
    EXPECT_FALSE(d->UpdateFirmware(imageOf(30720, 4), 6));
    EXPECT_EQ(delegate.finishes, QStringList{QStringLiteral("06")});
    EXPECT_TRUE(log.lines.contains(QStringLiteral("DeviceMOLAKR42::UpdateFirmware error Media unmount failed. result=06")));
}

TEST_F(DeviceMOLAKR42Test, RomDumpAnswersNoWhenAnyReadFails) {
    auto d = device();
    auto channel = d->openChannel();
    ASSERT_NE(channel, nullptr);
    ASSERT_TRUE(d->EnableVendor(*channel, true));
    const QString file = QString::fromStdString(dir.file("rom.bin"));
    EXPECT_TRUE(d->OutputSROMData(*channel, file));
    const Bytes rom = reader->rom();
    EXPECT_EQ(modeltest::readFile(file.toStdString()), std::string(rom.begin(), rom.end()));
    // The third of sixteen reads fails: NO, though the last one went.
    fault(R"({"refuseReadPiece": 2})");
    EXPECT_FALSE(d->OutputSROMData(*channel, file));
    // The dump goes on after a failed read and the file keeps its full length of 16 x 2048 = 32768
    // bytes, so the return value, not the size, tells whether the content is good.
    EXPECT_EQ(modeltest::readFile(file.toStdString()).size(), 32768u);
    EXPECT_FALSE(d->OutputSROMData(*channel, QString::fromStdString(dir.file("no/such/folder/rom.bin"))));
    // Outside vendor mode the reader refuses ROM commands.
    fault("{}");
    // The channel stays open; the mode is what changes for the two refusals below.
    ASSERT_TRUE(d->EnableVendor(*channel, false));
    std::uint8_t b[8] = {};
    EXPECT_FALSE(d->SROMRead(*channel, b, 8, 0));
    EXPECT_FALSE(d->SROMWrite(*channel, b, 8, 0x100));
}

} // namespace
