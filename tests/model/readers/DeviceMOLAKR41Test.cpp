// The first-generation reader object on a simulated lab: identity, firmware version and the
// firmware update against the reader emulator (which checks every header and checksum and keeps
// the image it was flashed with). The update's fixed waits run on a manual clock.
// The lab's headers come before Qt's, whose keyword macros (slots) they would otherwise meet.
#include "platform/sim/Lab.h"

#include "model/readers/DeviceMOLAKR41.h"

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

// One reader with one card in its slot. driverBound decides whether the reader's own commands can
// be sent, and with that whether the version is read.
std::string labJson(bool driverBound) {
    return std::string(R"({
  "readers": [ { "id": "kr41", "model": "MOLA-KR41", "serial": "KR41000001", "firmware": "1.06",
                 "driverBound": )") +
           (driverBound ? "true" : "false") + R"(, "slots": [ { "card": "c41" } ] } ],
  "cards": [ { "id": "c41", "product": "Kiv 32GB", "capacityBytes": 1073741824, "pageBytes": 2048,
               "pageGroupPages": 64, "eraseBlockPages": 4096, "serial": "0123456789ABCDEF" } ]
})";
}

using RecordingDelegate = modeltest::RecordingUpdateDelegate;

QByteArray imageOf(std::size_t length, unsigned seed) { return modeltest::randomImage(length, seed); }

// Members are destroyed in reverse order, so the scoped machine goes before the lab it was made
// from, and the clock's scope before the clock. Keep that order when adding fields.
class DeviceMOLAKR41Test : public ::testing::Test {
public:
    // Called by each test, not by SetUp, because tests choose the driver's state and one of them
    // loads a new lab for every case.
    void load(bool driverBound = true) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // Lab::load reads it.
        std::ofstream(dir.file("lab.json")) << labJson(driverBound);
        lab = Lab::load(dir.path());
        machine.emplace(lab->machine());
        reader = lab->kr41Reader("kr41");
        node = lab->placeOf("c41")->node;
        std::vector<platform::DeviceEntry> found;
        lab->machine().deviceTree().matching(platform::EntryMatch::byName("MOLA-KR41"), found);
        // An ASSERT in a helper leaves only the helper. The test would go on with an empty entry,
        // for which initWithService answers nullptr, and stop at its own check of the device.
        ASSERT_EQ(found.size(), 1u);
        entry = found.front();
    }
    // May answer nullptr, so tests check it first. The delegate belongs to the fixture and is set
    // after construction, so it sees updates but nothing from the construction itself.
    std::shared_ptr<DeviceMOLAKR41> device() {
        auto d = DeviceMOLAKR41::initWithService(entry);
        if (d) d->SetDelegate(&delegate);
        return d;
    }
    // The sub-codes (byte 2) of the reader's own commands so far, INQUIRY as 0x12.
    Bytes readerCommands() const {
        // Keeps the order of sending and leaves other commands out. In the expected lists 0xC0 is
        // the start, 0xC2 a write and 0xC1 the end.
        Bytes out;
        for (const auto& e : reader->log())
            if (e.cdb[0] == 0xFC && e.cdb[2] >= 0xC0 && e.cdb[2] <= 0xC3) out.push_back(e.cdb[2]);
            else if (e.cdb[0] == 0x12) out.push_back(0x12);
        return out;
    }
    // The flash writes so far: (count byte, data length).
    std::vector<std::pair<int, std::uint32_t>> writes() const {
        // The length counts the 1,024-byte header too, so a full 64 KiB chunk shows as 66560.
        std::vector<std::pair<int, std::uint32_t>> out;
        for (const auto& e : reader->log())
            if (e.cdb[0] == 0xFC && e.cdb[2] == 0xC2) out.emplace_back(e.cdb[3], e.dataLength);
        return out;
    }
    // Counts the requests to mount, whatever their answer was.
    int mounts() const {
        int n = 0;
        for (const auto& c : lab->machine().diskArbitration().calls()) n += c.op == platform::DiskOp::Mount;
        return n;
    }
    // Replaces the reader's earlier faults: a divisionSize set after refuseStart lets the start
    // succeed again.
    void fault(const std::string& json) { lab->setFaults("kr41", json); }

    platformtest::TempDir dir;
    platform::ManualClock clock;
    // From here on the update's waits only advance the manual clock, so they take no real time.
    platform::ScopedClock clockScope{clock};
    std::unique_ptr<Lab> lab;
    // Optional because it can be made only once the lab is loaded, and has to be dropped before
    // the lab is replaced.
    std::optional<platform::ScopedMachine> machine;
    std::shared_ptr<platform::sim::SimKR41Reader> reader;
    platform::DeviceEntry entry;
    std::string node;
    RecordingDelegate delegate;
    modeltest::LogCapture log;
};

TEST_F(DeviceMOLAKR41Test, ReadsItsIdentityAndVersionWhenACardIsInAndTheDriverIsBound) {
    load();
    auto d = device();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->serialNumber(), QStringLiteral("KR41000001"));
    EXPECT_TRUE(d->IsExtensionLoaded());
    EXPECT_TRUE(d->IsMediaInserted());
    // Cuts off the five characters of "/dev/", since the object gives the bare node name.
    EXPECT_EQ(d->BSDName(), QString::fromStdString(node.substr(5)));
    EXPECT_EQ(d->versionMajor(), 1);
    // The "06" of "1.06" is read as a number, so the minor version is 6.
    EXPECT_EQ(d->versionMinor(), 6);
    std::string nub;
    lab->machine().deviceTree().name(d->GetMedia(), nub);
    EXPECT_EQ(nub, "IOSCSIPeripheralDeviceType004KR41");
}

TEST_F(DeviceMOLAKR41Test, WithoutTheDriverTheVersionIsNotReadAndEveryVersionIsOlder) {
    load(false);
    auto d = device();
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->IsExtensionLoaded());
    // Not even an INQUIRY is sent, so the version stays at 0.0 and counts as older than 1.6.
    EXPECT_TRUE(readerCommands().empty());
    EXPECT_EQ(d->versionMajor(), 0);
    EXPECT_TRUE(d->IsFWOlderVersion(1, 6));
    std::string nub;
    lab->machine().deviceTree().name(d->GetMedia(), nub);
    EXPECT_EQ(nub, "IOSCSIPeripheralDeviceType00");
}

TEST_F(DeviceMOLAKR41Test, IsNilWithoutEitherNub) {
    load();
    EXPECT_EQ(DeviceMOLAKR41::initWithService({}), nullptr);
    platform::EntrySpec bare;
    bare.name = "MOLA-KR41";
    // The name matches, but one storage child alone is not enough to build the object.
    bare.children.push_back(platform::EntrySpec{"IOBlockStorageServices", "", {}, {}, {}});
    const platform::DeviceEntry lone = lab->machine().deviceTree().attach({}, bare);
    EXPECT_EQ(DeviceMOLAKR41::initWithService(lone), nullptr);
    lab->machine().deviceTree().detach(lone);
}

// All cases run on one device, so what an earlier row read is still there for the next one.
TEST_F(DeviceMOLAKR41Test, VersionTextsAndTheComparisonTable) {
    load();
    auto d = device();
    ASSERT_NE(d, nullptr);
    struct Case {
        const char* text;
        bool read;
        int major, minor;
        bool olderThan106;
    };
    const std::vector<Case> cases{
        {"2.03", true, 2, 3, false},  // a higher major is newer whatever the minor
        {"1.05", true, 1, 5, true},
        {"1.06", true, 1, 6, false},
        {"0.0", true, 0, 0, true},
        {"1.6x", true, 1, 6, false},  // each part read up to its first non-digit
        {"106", false, 0, 0, true},   // no point: nothing read, the last version stays
        {"x.06", false, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        fault(std::string(R"({"versionText": ")") + c.text + "\"}");
        if (c.read) {
            EXPECT_TRUE(d->GetFWVersion());
            EXPECT_EQ(d->versionMajor(), c.major);
            EXPECT_EQ(d->versionMinor(), c.minor);
        } else {
            // Sets a known version first. Otherwise "106" would find the 1.6 left by the row
            // before it, and the check for a kept version would expect the wrong number.
            fault(R"({"versionText": "0.0"})");
            ASSERT_TRUE(d->GetFWVersion());
            fault(std::string(R"({"versionText": ")") + c.text + "\"}");
            EXPECT_FALSE(d->GetFWVersion());
            EXPECT_EQ(d->versionMajor(), 0);
        }
        // After a failed read this compares the kept 0.0, which is why the unreadable texts count
        // as older.
        EXPECT_EQ(d->IsFWOlderVersion(1, 6), c.olderThan106);
    }
    fault(R"({"refuseVersion": true})");
    EXPECT_FALSE(d->GetFWVersion());
    // A node that cannot be opened: the engine's exception is logged with the operation's name.
    platform::sim::Faults f;
    f.openErrno = EIO;
    lab->machine().device(node)->setFaults(f);
    EXPECT_FALSE(d->GetFWVersion());
    // Stops the test here if nothing was logged, because last() must not be called on an empty
    // list.
    ASSERT_FALSE(log.lines.isEmpty());
    EXPECT_TRUE(log.lines.last().startsWith(QStringLiteral("GetFWVersion error open error"))) << log.lines.last().toStdString();
}

// Every byte of the image reaches the reader, in n chunks of one size C (whole KiB, at most 64
// KiB): the reader's flashed image is the input followed by zeros up to n * C.
TEST_F(DeviceMOLAKR41Test, ChunkingLosesNoByte) {
    struct Case {
        std::size_t length;
        // 0 lets the test work out the number of chunks from the length.
        std::size_t chunks;
        std::uint32_t dataLength;  // C + 1024; 0: not checked
    };
    // The fixed seed repeats the same length on each run with the same standard library. The range
    // starts one byte above 64 KiB, so at least two chunks are needed.
    std::mt19937 random(41);
    const std::vector<Case> cases{
        {65536, 1, 66560},
        {1000, 1, 2048},
        {131072, 2, 66560},
        {132098, 3, 45056 + 1024},  // C = ceil(132098 / 3) = 44033, rounded up to 45056
        {std::uniform_int_distribution<std::size_t>(65537, 600000)(random), 0, 0},
    };
    load();
    auto d = device();
    ASSERT_NE(d, nullptr);
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // The device and reader serve all cases, so the log and the delegate's records have to
        // start empty for each.
        reader->clearLog();
        delegate.reset();
        const QByteArray image = imageOf(c.length, static_cast<unsigned>(c.length));
        ++index;
        ASSERT_TRUE(d->UpdateFirmware(image, index));
        // The finish text is the result digit followed by the index: 1 and index 2 give "12".
        // Failures start with 0.
        EXPECT_EQ(delegate.finishes, QStringList{QStringLiteral("1%1").arg(index)});
        EXPECT_EQ(delegate.total(), 100);

        const auto w = writes();
        // Rounds up: (132098 + 65535) / 65536 gives 3.
        const std::size_t n = c.chunks ? c.chunks : (c.length + 65535) / 65536;
        ASSERT_EQ(w.size(), n);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(w[i].first, static_cast<int>(i + 1));
            // The last chunk is as long as the others, as it is padded and not shortened.
            EXPECT_EQ(w[i].second, w[0].second);
        }
        if (c.dataLength) {
            EXPECT_EQ(w[0].second, c.dataLength);
        }
        const Bytes flashed = reader->flashedImage();
        // For 132,098 bytes that is 3 x 45056 = 135168. The size must be right before the
        // comparisons below, which walk flashed without checking its end.
        ASSERT_EQ(flashed.size(), n * (w[0].second - 1024));
        // QByteArray holds char, which may be signed, so a byte such as 0x80 has to be cast before
        // it can equal the reader's unsigned one.
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flashed.begin(),
                               [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
        EXPECT_TRUE(std::all_of(flashed.begin() + static_cast<std::ptrdiff_t>(c.length), flashed.end(),
                                [](std::uint8_t b) { return b == 0; }));
    }
}

// The data-out block of a 1,000-byte image of 0x01 bytes, byte for byte.
TEST_F(DeviceMOLAKR41Test, TheFlashWriteBlockCarriesTheHeaderAndOneChecksumPerKiB) {
    load();
    std::vector<Bytes> blocks;
    // The same chain of reader and card as in the lab, built again so that it can be wrapped. Its
    // identity texts are the ones expected in the block's header.
    platform::sim::ScsiResponder inner =
        reader->responder(lab->card("c41")->responder(platform::sim::KivTransportProfile::ReaderKR41,
                                                      {"Tavo", "MOLA-KR41", "1.06"}));
    // Copies the block before passing it on, so the reader still answers and the update runs to
    // its end.
    lab->machine().device(node)->setScsiResponder([&, inner](platform::scsireq_t& req, std::uint8_t* data) {
        if (req.cmd[0] == 0xFC && req.cmd[2] == 0xC2) blocks.emplace_back(data, data + req.datalen);
        inner(req, data);
    });
    auto d = device();
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->UpdateFirmware(QByteArray(1000, '\x01'), 0));
    ASSERT_EQ(blocks.size(), 1u);
    Bytes expected(2048, 0);
    // The parts are padded to 16, 8, 16 and 4 bytes, 44 in all, so the checksums start at offset
    // 44. Version 1.06 is written as "1006".
    const std::string head = std::string("PelorinFirmware ") + "Tavo    " + "MOLA-KR41       " + "1006";
    std::copy(head.begin(), head.end(), expected.begin());
    // The checksum is the sum of the KiB's bytes modulo 256: 1000 x 1 leaves 232, and the 24
    // padding zeros add nothing.
    expected[44] = static_cast<std::uint8_t>(1000 % 256);
    std::fill(expected.begin() + 1024, expected.begin() + 2024, 0x01);
    EXPECT_EQ(blocks[0], expected);

    // A 64 KiB chunk has 64 checksums; the 64th is never sent. KiB k starts with the byte k + 1.
    blocks.clear();
    QByteArray image(65536, '\0');
    // With a single nonzero byte per KiB, each checksum equals k + 1, so a swapped or shifted one
    // would show.
    for (int k = 0; k < 64; ++k) image[k * 1024] = static_cast<char>(k + 1);
    ASSERT_TRUE(d->UpdateFirmware(image, 0));
    ASSERT_EQ(blocks.size(), 1u);
    // The last one compared stands at 44 + 62 = 106.
    for (std::size_t k = 0; k < 63; ++k) EXPECT_EQ(blocks[0][44 + k], k + 1) << k;
    EXPECT_TRUE(std::all_of(blocks[0].begin() + 107, blocks[0].begin() + 1024, [](std::uint8_t b) { return b == 0; }));
    // The wrapper refers to the local blocks, while the lab outlives this function, so it has to
    // be taken out again.
    lab->machine().device(node)->setScsiResponder(inner);
}

// Each step's failure: one finish "0<index>", the disk mounted again (but after a refused
// unmount), and what the reader was sent.
TEST_F(DeviceMOLAKR41Test, EachFailedStepSendsOneFinishAndRemounts) {
    struct Case {
        const char* what;
        // Receives the fixture as an argument, so the table's lambdas need no captures.
        std::function<void(DeviceMOLAKR41Test&)> arrange;
        Bytes sent;  // the reader's own commands
        int mounts;
    };
    const std::vector<Case> cases{
        {"unmount refused",
         [](DeviceMOLAKR41Test& t) {
             t.lab->machine().diskArbitration().setAnswer(platform::DiskOp::Unmount, "",
                                                          platform::sim::SimDiskAnswer::refuse(platform::kDiskStatusBusy));
         },
         {},
         0},
        {"not writable",
         [](DeviceMOLAKR41Test& t) {
             platform::sim::Faults f;
             // Both ways to a writable node are closed: the direct open fails and the helper
             // refuses as well.
             f.openErrno = EACCES;
             t.lab->machine().device(t.node)->setFaults(f);
             t.lab->machine().setHelperRefuses(t.node, true);
         },
         {},
         1},
        {"inquiry refused", [](DeviceMOLAKR41Test& t) { t.fault(R"({"refuseInquiry": true})"); }, {0x12}, 1},
        {"start refused", [](DeviceMOLAKR41Test& t) { t.fault(R"({"refuseStart": true})"); }, {0x12, 0xC0}, 1},
        {"second write refused",
         [](DeviceMOLAKR41Test& t) { t.fault(R"({"refuseWriteAt": 2})"); },
         {0x12, 0xC0, 0xC2, 0xC2, 0xC1},
         1},
        {"checksum mismatch",
         [](DeviceMOLAKR41Test& t) { t.fault(R"({"checksumMismatchAt": 1})"); },
         {0x12, 0xC0, 0xC2, 0xC1},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new lab for each case, so that no fault carries over to the next.
        load();
        auto d = device();
        ASSERT_NE(d, nullptr);
        reader->clearLog();
        lab->machine().diskArbitration().clearCalls();
        delegate.reset();
        // Comes after the device is built and the logs are cleared, so that the fault hits the
        // update and not the construction.
        c.arrange(*this);
        // 131,072 bytes make two chunks, which the refused second write needs.
        EXPECT_FALSE(d->UpdateFirmware(imageOf(131072, 7), 3));
        EXPECT_EQ(delegate.finishes, QStringList{QStringLiteral("03")});
        EXPECT_EQ(readerCommands(), c.sent);
        EXPECT_EQ(mounts(), c.mounts);
        // Stays empty even where the first chunk was accepted.
        EXPECT_TRUE(reader->flashedImage().empty());
        // The machine goes first. The next load() would otherwise replace the lab while the old
        // scope still referred to it.
        machine.reset();
        lab.reset();
    }
}

TEST_F(DeviceMOLAKR41Test, StartFailureAndOtherDivisionSizesAreLogged) {
    load();
    auto d = device();
    ASSERT_NE(d, nullptr);
    fault(R"({"refuseStart": true})");
    EXPECT_FALSE(d->StartUpdateCommand());
    EXPECT_TRUE(log.lines.contains(QStringLiteral("@@ Start Update Command Error!!!  ret 0x2")));

    fault(R"({"divisionSize": 32768})");
    // A different division size is logged but is no failure: the device keeps its own 65536.
    ASSERT_TRUE(d->StartUpdateCommand());
    EXPECT_TRUE(log.lines.contains(QStringLiteral("@@  divide size change from 32768 to 65536")));
    EXPECT_EQ(d->divisionSize(), 65536u);
    // The update goes on in chunks of 64 KiB.
    reader->clearLog();
    ASSERT_TRUE(d->UpdateFirmware(imageOf(131072, 3), 1));
    EXPECT_EQ(writes(), (std::vector<std::pair<int, std::uint32_t>>{{1, 66560}, {2, 66560}}));
}

// The end's answer is not waited on: the reader restarts on its new firmware at that command.
TEST_F(DeviceMOLAKR41Test, ARefusedEndStillSettlesAndSucceeds) {
    load();
    auto d = device();
    ASSERT_NE(d, nullptr);
    fault(R"({"refuseEnd": true})");
    // The refusal changes neither the answer nor the finish, which is "1" followed by the index 2.
    EXPECT_TRUE(d->UpdateFirmware(imageOf(4096, 1), 2));
    EXPECT_EQ(delegate.finishes, QStringList{QStringLiteral("12")});
}

TEST_F(DeviceMOLAKR41Test, ASuccessfulUpdateWaitsFourteenSecondsOnTheClockAndRemounts) {
    load();
    auto d = device();
    ASSERT_NE(d, nullptr);
    lab->machine().diskArbitration().clearCalls();
    reader->clearLog();
    // Taken after the device is built, so that only the update's own waits are counted.
    const auto before = clock.slept();
    ASSERT_TRUE(d->UpdateFirmware(imageOf(70000, 9), 4));
    EXPECT_EQ(clock.slept() - before, std::chrono::seconds(14));
    // The reports are shares, not running totals: four of 5, two of 10 for the two chunks of
    // 70,000 bytes, and twelve of 5 make 20 + 20 + 60 = 100.
    EXPECT_EQ(delegate.progress, (std::vector<int>{5, 5, 5, 5, 10, 10, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}));
    EXPECT_EQ(delegate.finishes, QStringList{QStringLiteral("14")});
    EXPECT_EQ(readerCommands(), (Bytes{0x12, 0xC0, 0xC2, 0xC2, 0xC1}));
    EXPECT_EQ(mounts(), 1);
}

TEST_F(DeviceMOLAKR41Test, CancelDuringTheSettleAnswersNoWithoutFinishOrRemount) {
    load();
    auto d = device();
    ASSERT_NE(d, nullptr);
    lab->machine().diskArbitration().clearCalls();
    reader->clearLog();
    // The seventh progress report is the settle's first second: the end was sent before it.
    delegate.onProgress = [&](std::size_t n) {
        // The number depends on the image being a single chunk: a second write would add a report
        // and move the settle back by one.
        if (n == 7) {
            EXPECT_EQ(readerCommands().back(), 0xC1);
            d->Cancel();
        }
    };
    EXPECT_FALSE(d->UpdateFirmware(imageOf(65536, 5), 1));
    EXPECT_TRUE(delegate.finishes.isEmpty());
    // Nothing is reported after the cancel, so the settle stops at once and doesn't run out its
    // time.
    EXPECT_EQ(delegate.progress.size(), 7u);
    EXPECT_EQ(mounts(), 0);
    EXPECT_TRUE(d->IsCanceled());
    // The next update clears the flag when it starts.
    delegate.onProgress = nullptr;
    EXPECT_TRUE(d->UpdateFirmware(imageOf(1024, 5), 2));
}

TEST_F(DeviceMOLAKR41Test, AnEmptyImageIsRefusedBeforeAnythingIsTouched) {
    load();
    auto d = device();
    ASSERT_NE(d, nullptr);
    lab->machine().diskArbitration().clearCalls();
    reader->clearLog();
    EXPECT_FALSE(d->UpdateFirmware(QByteArray(), 5));
    // The refusal still reaches the delegate as one finish, so a waiting caller gets its answer.
    EXPECT_EQ(delegate.finishes, QStringList{QStringLiteral("05")});
    EXPECT_TRUE(readerCommands().empty());
    // No unmount was asked for either, so there is nothing to mount again.
    EXPECT_TRUE(lab->machine().diskArbitration().calls().empty());
}

TEST_F(DeviceMOLAKR41Test, IsWritableAsksTheSystemNotThePermissionBits) {
    load();
    auto d = device();
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->isWritable());
    platform::sim::Faults f;
    // Only the answer to an open changes here, so a false result has to come from trying it.
    f.openErrno = EROFS;
    lab->machine().device(node)->setFaults(f);
    EXPECT_FALSE(d->isWritable());
}

} // namespace
