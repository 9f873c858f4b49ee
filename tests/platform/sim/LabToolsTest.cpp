// The lab tool and the device-listing tool as the developer runs them: kivlab's operations and
// refusals, and two processes on one lab (kivdevices --watch reporting what kivlab changes).
#include "platform/DeviceTree.h"
#include "platform/sim/Lab.h"
#include "platform/support/SimTestSupport.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

using namespace platformtest;
using platform::DeviceEntry;
using platform::EntryMatch;
using platform::sim::Lab;
using testsupport::ChildProcess;

namespace {

struct ToolRun {
    int status;
    std::string output;
};

ToolRun run(const std::string& program, const std::vector<std::string>& arguments) {
    ChildProcess child(program, arguments);
    const int status = child.finish();
    return {status, child.output()};
}

ToolRun kivlab(const std::vector<std::string>& arguments) {
    return run(ORLUNE_KIVLAB, arguments);
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry of the lab's machine as "path class", and the paths of its media.
std::set<std::string> mediaPaths(const std::string& folder) {
    auto lab = Lab::load(folder);
    platform::DeviceTree& tree = lab->machine().deviceTree();
    std::vector<DeviceEntry> media;
    tree.matching(EntryMatch::byClass("IOMedia"), media);
    std::set<std::string> out;
    for (const DeviceEntry& e : media) {
        std::string p;
        tree.path(e, p);
        out.insert(p);
    }
    return out;
}

std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::set<std::string> out;
    for (const std::string& s : a)
        if (!b.count(s)) out.insert(s);
    return out;
}

TEST(KivlabTool, OperationsAreCheckedBeforeTheyAreAppended) {
    TempDir dir;
    const std::string lab = dir.file("lab");
    ASSERT_EQ(kivlab({"create", lab}).status, 0);
    ASSERT_TRUE(std::filesystem::exists(lab + "/lab.json"));

    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* said;  // in the output
    };
    const std::vector<Case> cases = {
        {{"create", lab}, 1, "not an empty folder"},
        {{"insert", lab, "card-d", "kr42-1"}, 1, "kr42-1"},  // the slot holds card-b
        {{"remove", lab, "card-b"}, 0, ""},
        {{"insert", lab, "card-d", "kr42-1", "0"}, 0, ""},
        {{"insert", lab, "card-d", "kr42-1"}, 1, "card-d"},  // no longer on the shelf
        {{"insert", lab, "card-b", "no-reader"}, 1, "no-reader"},
        {{"insert", lab, "card-b", "kr42-1", "first"}, 2, "not a slot number"},
        {{"remove", lab, "card-z"}, 1, "card-z"},
        {{"fault", lab, "card-a", R"({"noMedium": true})"}, 0, ""},
        {{"fault", lab, "card-a", R"({"noMedium": 1})"}, 1, "noMedium"},
        {{"fault", lab, "card-a", R"({"noMedium": true}, "op": "remove", "card": "card-a")"}, 1, "unknown field"},
        {{"fault", lab, "card-a", "{"}, 1, "not valid JSON"},
        {{"fault", lab, "kr42-1", R"({"refuseEject": true})"}, 0, ""},
        {{"fault", lab, "kr42-1", R"({"refuseEject": 1})"}, 1, "refuseEject"},
        {{"connect", lab, "no-device"}, 1, "no-device"},
        {{"insert", dir.file("nowhere"), "card-b", "kr42-1"}, 1, "lab.json: cannot be read"},
        {{"insert", lab, "card-b"}, 2, "wrong number of arguments"},
        {{"eject", lab, "card-b"}, 2, "unknown command \"eject\""},
        {{}, 2, "usage: kivlab"},
        {{"--help"}, 0, "usage: kivlab"},
    };
    std::size_t accepted = 0;
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.arguments) line += a + " ";
        const std::string before = fileText(lab + "/events");
        const ToolRun r = kivlab(c.arguments);
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.output;
        EXPECT_NE(r.output.find(c.said), std::string::npos) << line << "\n" << r.output;
        const std::string after = fileText(lab + "/events");
        const bool appended = c.status == 0 && !c.arguments.empty() && c.arguments[0] != "--help";
        accepted += appended ? 1 : 0;
        EXPECT_EQ(after.size() > before.size(), appended) << line;
    }
    // What was accepted is what a program loading the lab now sees.
    const std::string events = fileText(lab + "/events");
    EXPECT_EQ(static_cast<std::size_t>(std::count(events.begin(), events.end(), '\n')), accepted);
    auto loaded = Lab::load(lab);
    ASSERT_TRUE(loaded->placeOf("card-d"));
    EXPECT_EQ(loaded->placeOf("card-d")->holder, "kr42-1");
    EXPECT_FALSE(loaded->placeOf("card-b"));
    EXPECT_TRUE(loaded->card("card-a")->faults().noMedium);
}

// The default lab's readers all have the card driver bound, the KR43 too: a card the README
// puts into kr43-1 hangs below the card driver's nub, as in the other readers, and is not
// turned away as a card in a reader without the card driver.
TEST(KivlabTool, EveryReaderOfTheDefaultLabServesTheCardsPutIntoIt) {
    TempDir dir;
    const std::string lab = dir.file("lab");
    ASSERT_EQ(kivlab({"create", lab}).status, 0);
    ASSERT_EQ(kivlab({"insert", lab, "card-d", "kr43-1", "0"}).status, 0);
    auto loaded = Lab::load(lab);
    platform::DeviceTree& tree = loaded->machine().deviceTree();
    for (const char* reader : {"MOLA-KR41", "MOLA-KR42", "MOLA-KR43"}) {
        SCOPED_TRACE(reader);
        std::vector<DeviceEntry> found;
        ASSERT_EQ(tree.matching(EntryMatch::byName(reader), found), platform::kReturnSuccess);
        ASSERT_EQ(found.size(), 1u);
        std::vector<DeviceEntry> nubs;
        ASSERT_EQ(tree.children(found.front(), nubs), platform::kReturnSuccess);
        ASSERT_EQ(nubs.size(), 1u);
        std::string name;
        tree.name(nubs.front(), name);
        EXPECT_EQ(name, "IOSCSIPeripheralDeviceType004KR41");
    }
}

TEST(KivdevicesTool, ListsEveryEntryOfTheLabAndRefusesBadUsage) {
    TempDir dir;
    const std::string lab = dir.file("lab");
    ASSERT_EQ(kivlab({"create", lab}).status, 0);
    const ToolRun listing = run(ORLUNE_KIVDEVICES, {"--lab=" + lab});
    ASSERT_EQ(listing.status, 0) << listing.output;
    auto loaded = Lab::load(lab);
    platform::DeviceTree& tree = loaded->machine().deviceTree();
    std::vector<DeviceEntry> all;
    tree.descendants(tree.root(), all);
    for (const DeviceEntry& e : all) {
        std::string p;
        tree.path(e, p);
        EXPECT_NE(listing.output.find("<" + tree.className(e) + ">  " + p), std::string::npos) << p;
    }

    struct Case {
        std::vector<std::string> arguments;
        int status;
        const char* said;
    };
    const std::vector<Case> cases = {
        {{"--backend=mac"}, 2, "neither sim nor linux"},
        {{"--backend=linux", "--lab=" + lab}, 2, "--lab is for the simulated machine"},
        {{"--lab=" + dir.file("nowhere")}, 1, "lab.json: cannot be read"},
        {{"--json"}, 2, "unknown argument"},
        {{"--watch", "--watcher"}, 2, "--watch and --watcher exclude each other"},
        {{"--help"}, 0, "usage: kivdevices"},
        // A valued option as "--name VALUE" too, as every developer tool takes it.
        {{"--lab", lab}, 0, "MOLA-KR43"},
        {{"--backend", "sim", "--lab", lab}, 0, "MOLA-KR43"},
        {{"--backend", "mac"}, 2, "neither sim nor linux"},
        {{"--backend", "linux", "--lab", lab}, 2, "--lab is for the simulated machine"},
        {{"--lab"}, 2, "--lab needs a value"},
        {{"--lab", "--watch"}, 2, "--lab needs a value, not the option --watch"},
        {{"--lab="}, 2, "--lab: no value given"},
        {{"--watch=yes"}, 2, "--watch takes no value"},
    };
    for (const Case& c : cases) {
        const ToolRun r = run(ORLUNE_KIVDEVICES, c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments[0] << "\n" << r.output;
        EXPECT_NE(r.output.find(c.said), std::string::npos) << r.output;
    }
    // The watcher lists the storage drives; the help says so and nothing else.
    const ToolRun help = run(ORLUNE_KIVDEVICES, {"--help"});
    EXPECT_EQ(help.output.find("not listed"), std::string::npos) << help.output;
}

// Two programs on one lab: the listing tool watches while the lab tool takes a card out and
// puts another in; each medium's coming and going is reported as it happens.
TEST(KivdevicesTool, WatchReportsWhatTheLabToolChangesInAnotherProcess) {
    TempDir dir;
    const std::string lab = dir.file("lab");
    ASSERT_EQ(kivlab({"create", lab}).status, 0);
    const std::set<std::string> initial = mediaPaths(lab);

    ChildProcess watcher(ORLUNE_KIVDEVICES, {"--watch", "--lab=" + lab});
    // The listing is printed once the lab is loaded: later events are news to it.
    ASSERT_TRUE(watcher.waitFor("IOService:/")) << watcher.output();

    ASSERT_EQ(kivlab({"remove", lab, "card-b"}).status, 0);
    const std::set<std::string> removed = mediaPaths(lab);
    const std::set<std::string> gone = minus(initial, removed);
    ASSERT_FALSE(gone.empty());
    for (const std::string& p : gone) EXPECT_TRUE(watcher.waitFor("- " + p + "\n")) << p << "\n" << watcher.output();

    ASSERT_EQ(kivlab({"insert", lab, "card-d", "kr42-1"}).status, 0);
    const std::set<std::string> inserted = mediaPaths(lab);
    const std::set<std::string> came = minus(inserted, removed);
    ASSERT_FALSE(came.empty());
    for (const std::string& p : came) EXPECT_TRUE(watcher.waitFor("+ " + p + " ")) << p << "\n" << watcher.output();

    ASSERT_EQ(kivlab({"remove", lab, "card-d"}).status, 0);
    for (const std::string& p : came) EXPECT_TRUE(watcher.waitFor("- " + p + "\n")) << p << "\n" << watcher.output();

    watcher.signal(SIGTERM);
    EXPECT_EQ(watcher.finish(), 0) << watcher.output();
}

// The program's device watcher run on the default lab: the devices the standard classes make are
// told at start (the PCIe slot's card through the driver extension, the cards in the KR41 and
// KR42 readers, those readers, and the storage drive with the volume its disk read), and a card
// the lab tool takes out or puts in, or a drive it disconnects, from another process is told as
// it happens. A card is told as soon as it is made; its volume is read behind, so it does not
// hold the telling up.
TEST(KivdevicesTool, WatcherTellsTheLabsDevicesAndFollowsTheLabTool) {
    TempDir dir;
    const std::string lab = dir.file("lab");
    ASSERT_EQ(kivlab({"create", lab}).status, 0);

    ChildProcess watcher(ORLUNE_KIVDEVICES, {"--watcher", "--lab=" + lab},
                         {"XDG_CONFIG_HOME=" + dir.file("config"), "XDG_DATA_HOME=" + dir.file("data")});
    constexpr auto kCardSettles = std::chrono::seconds(60);
    // The lists end with the storage drive's disk line.
    ASSERT_TRUE(watcher.waitFor(
        [](const std::string& out) {
            const std::size_t lists = out.find("storage drives: ");
            return lists != std::string::npos && out.find(" volumes=", lists) != std::string::npos;
        },
        kCardSettles))
        << watcher.output();
    const std::string start = watcher.output();
    for (const char* told : {"Kiv_Insert card serial=01:23:45:67:89:ab:cd:ef-",
                             "Kiv_Insert card serial=a1:b2:c3:d4:e5:f6:07:18-", "Molakr41_Connect reader serial=KR41000456\n",
                             "Kiv_Insert card serial=11:22:33:44:55:66:77:88-", "Molakr42_Connect reader serial=KR42000123\n",
                             "GLDAddStorageDiskNotification storage disk serial=TAVO QTR-S512_S1234 bsd=",
                             "cards: 3\n", "readers: 2\n", "storage drives: 1\n",
                             // The maker's SSD reports its remaining life directly: 100 %.
                             "  storage drive serials=TAVO QTR-S512_S1234 model=\"QTR-S512 512GB\" series=\"QTR Storage\" "
                             "raid=- health=100\n",
                             "    disk bsd=sd", " bus=usb vendor=\"Tavo\" product=\"QTR-S512\" model=\"TAVO QTR-S512\" "
                             "firmware=\"\" volumes=QTR DATA\n"})
        EXPECT_NE(start.find(told), std::string::npos) << told << "\n" << start;
    // A healthy machine: no alert. The KR43 reader has no card, so it is not listed (readers are
    // made from their cards).
    EXPECT_EQ(start.find("alert: "), std::string::npos) << start;
    EXPECT_EQ(start.find("KR43000789"), std::string::npos) << start;

    ASSERT_EQ(kivlab({"remove", lab, "card-c"}).status, 0);
    EXPECT_TRUE(watcher.waitFor("Kiv_Remove\n")) << watcher.output();
    ASSERT_EQ(kivlab({"insert", lab, "card-d", "kr41-1"}).status, 0);
    EXPECT_TRUE(watcher.waitFor("Kiv_Insert card serial=00:ff:00:ff:00:ff:00:ff-", kCardSettles)) << watcher.output();
    ASSERT_EQ(kivlab({"disconnect", lab, "qtr-1"}).status, 0);
    EXPECT_TRUE(watcher.waitFor("GLDRemoveStorageDiskNotification\n")) << watcher.output();

    watcher.signal(SIGTERM);
    EXPECT_EQ(watcher.finish(), 0) << watcher.output();
}

// A lab of two KW500 units, one on each bus, each with one card (a whole-disk FAT volume, so that
// the card is made at once) in one half: usb's in its first half, thunderbolt's in its second.
// rom: a "rom" member for the USB unit ("" for none).
std::string kw500LabJson(const std::string& rom = {}) {
    const std::string card = R"(, "product": "Kiv-PRO", "capacityBytes": 67108864, "pageBytes": 2048,)"
                             R"( "pageGroupPages": 64, "eraseBlockPages": 64, "mediaFormatVersion": 16)";
    return R"({ "drivers": { "/System/Library/Extensions/KivLogicalUnitDriverKR41.kext": "5.1.0" }, "pcie": [],
  "readers": [
    { "id": "kw-usb", "model": "MOLA-KW500", "serial": "KWU0000001", "pair": "KWU0000002", "firmware": "2.16",
      "bus": "usb", "location": "0x14300000", "driverBound": true,)" +
           (rom.empty() ? std::string() : R"( "rom": ")" + rom + R"(",)") + R"(
      "slots": [ { "card": "card-u" }, {} ] },
    { "id": "kw-tb", "model": "MOLA-KW500", "serial": "KWT0000001", "pair": "KWT0000002", "firmware": "2.16",
      "bus": "thunderbolt", "driverBound": true, "slots": [ {}, { "card": "card-t" } ] } ],
  "cards": [
    { "id": "card-u", "serial": "0102030405060708", "image": "media/card-u.img")" + card + R"( },
    { "id": "card-t", "serial": "1112131415161718", "image": "media/card-t.img")" + card + R"( } ] })";
}

// The lab tool connects a KW500 unit on each bus while the watcher runs: each is told as one
// connect (of the half holding the card) whose pair text names both halves, in the order of
// their identification numbers (USB: the lower location first; Thunderbolt: the reverse, by
// bridge index). A lab value the reader model refuses stops the tool with the field named.
TEST(KivdevicesTool, WatcherNamesBothHalvesOfEachKW500Pair) {
    TempDir dir;
    const std::string lab = dir.file("lab");
    std::filesystem::create_directories(lab + "/media");
    std::ofstream(lab + "/lab.json") << kw500LabJson();
    std::string mkfs;
    for (const char* candidate : {"/usr/sbin/mkfs.vfat", "/sbin/mkfs.vfat", "/usr/bin/mkfs.vfat"})
        if (mkfs.empty() && ::access(candidate, X_OK) == 0) mkfs = candidate;
    if (mkfs.empty()) GTEST_SKIP() << "mkfs.vfat (dosfstools) is missing";
    for (const char* image : {"/media/card-u.img", "/media/card-t.img"})
        ASSERT_EQ(run(mkfs, {"-C", lab + image, "65536"}).status, 0);
    ASSERT_EQ(kivlab({"disconnect", lab, "kw-usb"}).status, 0);
    ASSERT_EQ(kivlab({"disconnect", lab, "kw-tb"}).status, 0);

    const std::vector<std::string> environment{"XDG_CONFIG_HOME=" + dir.file("config"),
                                               "XDG_DATA_HOME=" + dir.file("data")};
    ChildProcess watcher(ORLUNE_KIVDEVICES, {"--watcher", "--lab=" + lab}, environment);
    ASSERT_TRUE(watcher.waitFor("storage drives: ")) << watcher.output();
    EXPECT_NE(watcher.output().find("readers: 0\n"), std::string::npos) << watcher.output();

    ASSERT_EQ(kivlab({"connect", lab, "kw-usb"}).status, 0);
    EXPECT_TRUE(watcher.waitFor("Molakw500_Connect reader serial=KWU0000001 pair=\"KWU0000001, KWU0000002\"\n"))
        << watcher.output();
    ASSERT_EQ(kivlab({"connect", lab, "kw-tb"}).status, 0);
    EXPECT_TRUE(watcher.waitFor("Molakw500_Connect reader serial=KWT0000002 pair=\"KWT0000002, KWT0000001\"\n"))
        << watcher.output();
    watcher.signal(SIGTERM);
    ASSERT_EQ(watcher.finish(), 0) << watcher.output();
    const std::string told = watcher.output();
    std::size_t connects = 0;
    for (std::size_t at = told.find("Molakw500_Connect"); at != std::string::npos;
         at = told.find("Molakw500_Connect", at + 1))
        ++connects;
    EXPECT_EQ(connects, 2U) << told;

    // A KW500 ROM must hold 48 KiB.
    const std::string bad = dir.file("bad");
    std::filesystem::create_directories(bad);
    std::ofstream(bad + "/lab.json") << kw500LabJson("short.rom");
    std::ofstream(bad + "/short.rom") << std::string(32768, '\xff');
    const ToolRun refused = run(ORLUNE_KIVDEVICES, {"--watcher", "--lab=" + bad});
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find("readers[0].rom: a MOLA-KW500 ROM holds 49152 bytes"), std::string::npos)
        << refused.output;
}

}  // namespace
