// Identifiers: isAll0, getRandom, GetMACAddress on a Linux machine over a fake sysfs tree,
// CalcUUID layout.
#include "engine/support/FoundationFakes.h"

#include "engine/base/EngineUtil.h"
#include "platform/Clock.h"
#include "platform/Machine.h"
#include "platform/linux/LinuxMachine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

namespace {

namespace fs = std::filesystem;

// Pins down the helpers that make or test identifiers: the all-zero check, the bit-limited random
// number, the hardware address lookup and the 16-byte id. The address tests write small text files
// under a temporary folder and install a machine that reads its interfaces from there, so the
// host's own network does not matter. The id test freezes the clock and the zone, which makes the
// time part exact, and compares the id's last six bytes with what the address lookup itself
// returns.
TEST(IsAll0Test, ZeroLengthAndEveryPosition) {
    EXPECT_TRUE(kivutill::isAll0(nullptr, 0));
    std::uint8_t buffer[37] = {};
    EXPECT_TRUE(kivutill::isAll0(buffer, sizeof buffer));
    for (std::size_t i = 0; i < sizeof buffer; ++i) {
        buffer[i] = 0x01;
        EXPECT_FALSE(kivutill::isAll0(buffer, sizeof buffer)) << i;
        EXPECT_TRUE(kivutill::isAll0(buffer, i)) << i;  // bytes before it are all zero
        // Cleared again so that the next pass has a single nonzero byte, at its own position.
        buffer[i] = 0;
    }
}

TEST(GetRandomTest, StaysWithinItsBits) {
    std::set<std::uint32_t> seen;
    // 2000 draws from 256 values leave the limit of 100 distinct ones far below what chance gives.
    for (int i = 0; i < 2000; ++i) {
        const std::uint32_t value = kivutill::getRandom(8);
        EXPECT_LT(value, 256u);
        seen.insert(value);
        EXPECT_LT(kivutill::getRandom(1), 2u);
        EXPECT_EQ(kivutill::getRandom(0), 0u);
    }
    EXPECT_GT(seen.size(), 100u);  // not a constant
    kivutill::getRandom(31);
    kivutill::getRandom(200);  // wider than the generator: its 31 bits
}

// The address comes from the machine's network interfaces: a Linux machine over a fake sysfs
// tree whose class/net folder is root.
class GetMACAddressTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(sysfs);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(sysfs); }

    static platform::linuxhost::LinuxPaths sysfsAt(const fs::path& folder) {
        platform::linuxhost::LinuxPaths paths;
        paths.sysfs = folder.string();
        return paths;
    }
    void add(const std::string& name, const std::string& address, int type = 1) {
        fs::create_directories(root / name);
        std::ofstream(root / name / "address") << address << "\n";
        std::ofstream(root / name / "type") << type << "\n";
    }
    std::string mac() {
        // Filled with 9s so that a call which returns true without writing shows up as 09:09 and
        // so on, not as zeros.
        std::uint8_t out[6] = {9, 9, 9, 9, 9, 9};
        EXPECT_TRUE(kivutill::GetMACAddress(out));
        char text[18];
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", out[0], out[1], out[2], out[3], out[4],
                      out[5]);
        return text;
    }

    // The four members build on each other in this order: the folder name, the path below it, the
    // machine reading it, then its installation. Destruction runs backwards, so the machine is
    // uninstalled before it goes away.
    fs::path sysfs = fs::temp_directory_path() / ("kiv-sysnet-" + std::to_string(::getpid()));
    fs::path root = sysfs / "class" / "net";
    platform::linuxhost::LinuxMachine machine{sysfsAt(sysfs)};
    platform::ScopedMachine scoped{machine};
};

TEST_F(GetMACAddressTest, FirstNonLoopbackInterfaceByName) {
    EXPECT_EQ(mac(), "00:00:00:00:00:00");  // no interface at all
    add("lo", "00:00:00:00:00:00", 772);
    EXPECT_EQ(mac(), "00:00:00:00:00:00");
    add("wlp2s0", "5c:87:9c:00:00:02");
    add("enp3s0", "3c:7c:3f:aa:bb:cc");
    add("dummy0", "00:00:00:00:00:00");  // no address: skipped
    add("broken", "not-an-address");
    add("aaloop", "11:22:33:44:55:66", 772);  // loopback by type, whatever its name
    // By name aaloop, broken and dummy0 come before enp3s0, so each has to be passed over for its
    // content. enp3s0 then beats wlp2s0 although it was added later.
    EXPECT_EQ(mac(), "3c:7c:3f:aa:bb:cc");

    platform::linuxhost::LinuxMachine missing(sysfsAt(sysfs / "missing"));
    platform::ScopedMachine useMissing(missing);
    // Nonzero to begin with: a missing folder still answers true, and the zeros must have been
    // written.
    std::uint8_t out[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_TRUE(kivutill::GetMACAddress(out));
    EXPECT_TRUE(kivutill::isAll0(out, sizeof out));
}

TEST(CalcUUIDTest, LayoutFromLocalTimeCounterAndRandom) {
    using namespace std::chrono;
    foundationtest::ScopedTimeZone zone("UTC");
    // 2024-01-31 12:34:56.5 UTC; modified Julian day 60340.
    platform::ManualClock clock(sys_days{2024y / January / 31} + 12h + 34min + 56s + 500ms);
    platform::ScopedClock useClock(clock);

    std::uint8_t small[15] = {};
    EXPECT_FALSE(kivutill::CalcUUID(small, sizeof small));
    EXPECT_TRUE(kivutill::isAll0(small, sizeof small));

    std::uint8_t first[16] = {};
    std::uint8_t second[16] = {};
    ASSERT_TRUE(kivutill::CalcUUID(first, sizeof first));
    ASSERT_TRUE(kivutill::CalcUUID(second, sizeof second));

    std::uint32_t timeWord = 0;
    std::uint32_t dayWord = 0;
    std::memcpy(&timeWord, first, 4);
    std::memcpy(&dayWord, first + 4, 4);
    // 12:34:56 is 45296 seconds; at 150 units a second, plus 75 for the half second, the word is
    // 6794475.
    EXPECT_EQ(timeWord, (12u * 3600 + 34 * 60 + 56) * 150 + 75);
    // The decimal digits of day 60340 stand one per hex digit, under a top byte of 0x80.
    EXPECT_EQ(dayWord, 0x80060340u);
    EXPECT_EQ(first[7], 0x80);
    // The cast keeps the difference at 1 when the counter byte wraps from 255 to 0.
    EXPECT_EQ(static_cast<std::uint8_t>(second[9] - first[9]), 1);  // per-call counter
    EXPECT_EQ(0, std::memcmp(first, second, 8));
    std::uint8_t mac[6];
    kivutill::GetMACAddress(mac);
    EXPECT_EQ(0, std::memcmp(first + 10, mac, 6));
}

} // namespace
