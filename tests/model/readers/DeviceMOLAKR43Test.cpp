// The third-generation reader object: the whole-ROM update against the reader emulator, its
// ROM compared byte for byte with the ROM this test derives from the reader's ROM map (the
// image, with the reader block kept as ROM byte 2 says), the command order, progress and the
// firmware-age limit. Fixed waits run on a manual clock.
// The lab's headers come before Qt's, whose keyword macros (slots) they would otherwise meet.
#include "platform/sim/Lab.h"

#include "model/readers/DeviceMOLAKR43.h"

#include "model/support/ModelTestSupport.h"
#include "model/support/ReaderUpdateSupport.h"

#include "platform/Clock.h"
#include "platform/Machine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>

using platform::sim::Lab;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr char kLab[] = R"({
  "readers": [ { "id": "kr43", "model": "MOLA-KR43", "serial": "KR43000001", "firmware": "%s",
                 "driverBound": true, "rom": "rom.bin", "slots": [ { "card": "c43" } ] } ],
  "cards": [ { "id": "c43", "product": "Kiv 32GB", "capacityBytes": 1073741824, "pageBytes": 2048,
               "pageGroupPages": 64, "eraseBlockPages": 4096, "serial": "0123456789ABCDEF" } ]
})";

using CountingDelegate = modeltest::RecordingUpdateDelegate;

Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    Bytes b(n);
    for (auto& c : b) c = static_cast<std::uint8_t>(random());
    return b;
}

QByteArray toImage(const Bytes& b) { return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size())); }

class DeviceMOLAKR43Test : public ::testing::Test {
public:
    // A lab whose reader's ROM is random but for byte 2 (the state of an earlier load dropped).
    void load(std::uint8_t romByte2, const char* firmware = "2.16") {
        device.reset();
        machine.reset();
        lab.reset();
        std::filesystem::remove_all(dir.file("state"));
        rom = randomBytes(0xC000, 11);
        rom[2] = romByte2;
        std::ofstream(dir.file("rom.bin"), std::ios::binary).write(reinterpret_cast<const char*>(rom.data()), 0xC000);
        char text[1024];
        std::snprintf(text, sizeof text, kLab, firmware);
        std::ofstream(dir.file("lab.json")) << text;
        lab = Lab::load(dir.path());
        machine.emplace(lab->machine());
        reader = lab->kr42Reader("kr43");
        std::vector<platform::DeviceEntry> found;
        lab->machine().deviceTree().matching(platform::EntryMatch::byName("MOLA-KR43"), found);
        ASSERT_EQ(found.size(), 1u);
        device = DeviceMOLAKR43::initWithService(found.front());
        ASSERT_NE(device, nullptr);
        device->SetDelegate(&delegate);
        reader->clearLog();
    }
    std::size_t writes() const {
        std::size_t n = 0;
        for (const auto& e : reader->log()) n += e.cdb[0] == 0xFC && e.cdb[1] == 0xFD;
        return n;
    }

    platformtest::TempDir dir;
    platform::ManualClock clock;
    platform::ScopedClock clockScope{clock};
    modeltest::ResourceFolder resources;
    modeltest::LogCapture log;
    Bytes rom;
    std::unique_ptr<Lab> lab;
    std::optional<platform::ScopedMachine> machine;
    std::shared_ptr<platform::sim::SimKR42Reader> reader;
    std::shared_ptr<DeviceMOLAKR43> device;
    CountingDelegate delegate;
};

TEST_F(DeviceMOLAKR43Test, TheWholeRomIsWrittenKeepingTheReaderBlockAsByteTwoSays) {
    struct Row {
        std::uint8_t byte2;
        long blockFrom;  // -1: nothing kept
    };
    for (const Row& r : {Row{0x06, 0x00A0}, Row{0x66, 0x0100}, Row{0x00, -1}}) {
        SCOPED_TRACE(static_cast<int>(r.byte2));
        load(r.byte2);
        const Bytes image = randomBytes(0xC000 + 100, 5);
        Bytes expected(image.begin(), image.begin() + 0xC000);
        if (r.blockFrom >= 0) {
            for (std::size_t to : {std::size_t{0x0100}, std::size_t{0x80A0}})
                std::copy_n(rom.begin() + r.blockFrom, 32, expected.begin() + static_cast<std::ptrdiff_t>(to));
        }
        EXPECT_TRUE(device->UpdateFirmware(toImage(image), 4));
        EXPECT_EQ(reader->rom(), expected);
        EXPECT_EQ(delegate.finishes, QStringList{QStringLiteral("14")});
        EXPECT_EQ(delegate.total(), 100);
        EXPECT_FALSE(reader->inVendorMode());
        // eject, on, 24 reads, 24 verified writes, off.
        const auto entries = reader->log();
        ASSERT_EQ(entries.size(), 2u + 24u + 48u + 1u);
        EXPECT_EQ(entries.front().cdb[0], 0x1B);
        for (std::size_t i = 0; i < 24; ++i) {
            const auto& w = entries[2 + 24 + 2 * i];
            EXPECT_EQ(w.cdb[1], 0xFD);
            EXPECT_EQ((w.cdb[4] << 8) | w.cdb[5], static_cast<int>(i * 2048));
        }
        EXPECT_EQ(entries.back().cdb[8], 0x00) << "vendor mode left";
        delegate.reset();
    }
}

TEST_F(DeviceMOLAKR43Test, ImageLengthAndFailedPieces) {
    load(0x06);
    EXPECT_FALSE(device->UpdateFirmware(toImage(randomBytes(49151, 1)), 2));
    EXPECT_EQ(delegate.finishes, QStringList{QStringLiteral("02")});
    EXPECT_TRUE(reader->log().empty());
    EXPECT_EQ(reader->rom(), rom);

    // A piece k that never writes: the odd pieces before it report 5 each, the run ends below 100.
    for (std::uint32_t k : {0u, 1u, 5u, 23u}) {
        SCOPED_TRACE(k);
        delegate.reset();
        lab->setFaults("kr43", R"({"refuseWrites": 4, "refuseWriteAddress": )" + std::to_string(k * 2048) + "}");
        EXPECT_FALSE(device->UpdateFirmware(toImage(randomBytes(49152, 2)), 3));
        EXPECT_EQ(delegate.finishes, QStringList{QStringLiteral("03")});
        EXPECT_EQ(delegate.total(), 40 + 5 * static_cast<int>(k / 2));
        EXPECT_FALSE(reader->inVendorMode());
        EXPECT_TRUE(log.lines.contains(QStringLiteral("DeviceMOLAKR43::UpdateFirmware error SROMWrite failed seq=7")));
    }
    // Vendor mode refused: no ROM traffic, 40.
    delegate.reset();
    lab->setFaults("kr43", R"({"refuseVendorOn": 10})");
    reader->clearLog();
    EXPECT_FALSE(device->UpdateFirmware(toImage(randomBytes(49152, 2)), 1));
    EXPECT_EQ(delegate.total(), 40);
    EXPECT_EQ(writes(), 0u);
}

TEST_F(DeviceMOLAKR43Test, FirmwareOlderThan216) {
    for (const auto& [text, older] : std::vector<std::pair<const char*, bool>>{{"2.15", true}, {"2.16", false}, {"3.00", false}}) {
        SCOPED_TRACE(text);
        load(0x06, text);
        EXPECT_EQ(device->IsFWOlderVersion(), older);
        EXPECT_EQ(device->BSDName(), QString::fromStdString(lab->placeOf("c43")->node.substr(5)));
    }
}

} // namespace
