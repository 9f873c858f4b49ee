// The display program's watcher over hand-built device trees: the nine matching rules, the
// KW500 grouping over Thunderbolt and USB with the cascade numbering, and the rebuild requests
// (none for what a start finds, one per burst of changes afterwards).
#include "display/core/DeviceWatcherReaderWriterDisplay.h"

#include "display/support/DisplayTestSupport.h"

#include <gtest/gtest.h>

using namespace displaytest;
using platform::DeviceEntry;

namespace {

// Runs one watcher over device trees put together by hand and compares the readers it lists, as
// lines of text, with what the matching and grouping rules should give. Entries attached before
// startWatcher() are found by the start itself; what is attached or detached later shows its
// effect once the dispatcher is drained. Some tests skip the start and hand a single entry to
// matchEntry() or placeOnUsb(), or call the models' static rules directly. The watcher is built
// from the tree, dispatcher and services, so it is declared last and destroyed first.
class DisplayWatcherTest : public ::testing::Test {
protected:
    // The body runs after the members are built, so the watcher is constructed before
    // services.tree is filled in; it is set before a test can call startWatcher().
    DisplayWatcherTest() { services.tree = &tree; }

    // Takes the spec by value and moves it into the tree. The returned entry serves as the parent
    // of a later attach or as the handle for detach; without a parent an empty entry is passed.
    DeviceEntry attach(platform::EntrySpec s, const DeviceEntry& parent = {}) { return tree.attach(parent, std::move(s)); }

    // Type name, identification and cascade of every listed reader, in the window's order.
    std::vector<std::string> listed() {
        std::vector<std::string> out;
        // The order of the five lists fixes the order of the expected strings. A line reads like
        // "KW500 KW500-B2-2 2/2": type, identification, number/count. An empty identification
        // leaves two spaces, as in "KR41  0/0".
        for (auto part : {watcher.Q88Devices(), watcher.KW500Devices(), watcher.KR43Devices(), watcher.KR42Devices(),
                          watcher.KR41Devices()})
            for (const AdaptorModel* m : part)
                out.push_back((m->adaptorTypeName() + QLatin1Char(' ') + m->identificationId() +
                               QStringLiteral(" %1/%2").arg(m->cascadeNumber()).arg(m->cascadeCount()))
                                  .toStdString());
        return out;
    }

    platform::DeviceTree tree;
    platform::QueueDispatcher dispatcher;
    DisplayServices services;
    DeviceWatcherReaderWriterDisplay watcher{tree, dispatcher, services};
};

TEST_F(DisplayWatcherTest, EachReaderKindIsListedOnceAndForeignOrLegacyEntriesAreNot) {
    attach(q88Controller(0xABCDEF0011223344ULL, "sdb"));
    // Differs from the listed controller in its vendor, 99 instead of the 35 used in the entry
    // below, and must be missing from the result.
    attach(q88Controller(0x1111, "sdc", /*vendor*/ 99));  // another maker's endpoint
    // This entry carries the endpoint properties itself. Its GUID 0x22 is padded to 16 hex digits
    // and gives "Q88-0000000000000022".
    attach(spec("kivDKStorage", {"kivDKStorage", "IOUserBlockStorageDevice"},
                {{"Tunnel Endpoint Device Vendor ID", le(35, 4)}, {"Tunnel Endpoint Device Model ID", le(6, 4)},
                 {"Tunnel Endpoint GUID", le(0x22, 8)}}));
    attach(spec("IOUserBlockStorageDevice", {"IOUserBlockStorageDevice"}));  // not the card's
    attach(usbReader("MOLA-KR43", "S43", 0x14300000, "sdd"));
    attach(usbReader("MOLA-KR42", "S42", 0x14200000));
    attach(usbReader("MOLA-KR41", "", 0x14100000));  // no serial: no identification
    // The reader below this root has a name and serial like those of the listed KR43, so only its
    // place under the legacy root keeps it out.
    const DeviceEntry legacy = attach(spec("AppleUSBLegacyRoot", {"AppleUSBLegacyRoot"}));
    attach(usbReader("MOLA-KR43", "LEGACY", 0x15100000), legacy);
    // Two halves make one line: the port digits a and b are 10 and 11 under the same root, the odd
    // one takes slot 2, and slot 2 names the reader, hence KW500-U2. USB readers are in no chain,
    // so the cascade reads 0/0.
    attach(usbReader("MOLA-KW500", "U1", 0x14a00000));
    attach(usbReader("MOLA-KW500", "U2", 0x14b00000));

    watcher.startWatcher();
    // Draining before the checks lets any request queued by the start run, so the zero below is
    // not just work still waiting.
    dispatcher.drain();
    EXPECT_EQ(listed(), (std::vector<std::string>{"Q88 Q88-abcdef0011223344 0/0", "Q88 Q88-0000000000000022 0/0",
                                                  "KW500 KW500-U2 0/0", "KR43 KR43-S43 0/0", "KR42 KR42-S42 0/0",
                                                  "KR41  0/0"}));
    EXPECT_EQ(watcher.statusChangesPosted(), 0) << "what a start finds is the list it builds";
}

TEST_F(DisplayWatcherTest, MediaAndReadersArrivingOrGoingAskForOneRebuildPerBurst) {
    int rebuilds = 0;
    // Set before the start, so that a rebuild asked for by the start itself would be counted too.
    watcher.setStatusChanged([&] { ++rebuilds; });
    const DeviceEntry kr43 = attach(usbReader("MOLA-KR43", "S43", 0x14300000));
    watcher.startWatcher();
    dispatcher.drain();
    ASSERT_EQ(rebuilds, 0);

    // A card goes in (its medium's first match), then two readers come together.
    std::vector<DeviceEntry> below;
    // Collects the entries under the reader, so that the medium can be hung below the last one
    // found, inside the reader's own subtree, and not beside it.
    tree.descendants(kr43, below);
    attach(medium("MOLA-KR43", "sde"), below.back());
    dispatcher.drain();
    EXPECT_EQ(rebuilds, 1);
    // Both arrivals are queued before the single drain, which is what makes them one burst: the
    // count goes from 1 to 2, not to 3.
    attach(usbReader("MOLA-KR42", "A", 0x14200000));
    attach(usbReader("MOLA-KR41", "B", 0x14100000));
    dispatcher.drain();
    EXPECT_EQ(rebuilds, 2) << "one rebuild for a burst";

    // A watched reader goes: one rebuild; a foreign device goes: none.
    const DeviceEntry other = attach(spec("Keyboard", {"IOUSBDevice"}));
    dispatcher.drain();
    EXPECT_EQ(rebuilds, 2);
    tree.detach(other);
    tree.detach(kr43);
    dispatcher.drain();
    EXPECT_EQ(rebuilds, 3);
}

TEST_F(DisplayWatcherTest, AnEntryWhoseNameCannotBeReadIsLoggedAndSkipsTheNameRules) {
    LogCapture log;
    const DeviceEntry kr43 = attach(usbReader("MOLA-KR43", "S43", 0x14300000));
    // The first fault value is the error given when the name is read; 5 comes back in the log as
    // 0x00000005. The entry is otherwise an ordinary KR43, so the failed read alone makes
    // matchEntry() return false.
    tree.setFaults(kr43, platform::EntryFaults{5, 0, 0, 0});
    EXPECT_FALSE(watcher.matchEntry(kr43));
    EXPECT_TRUE(log.has(QStringLiteral("IORegistryEntryGetName() error = 0x00000005\n")));
    EXPECT_TRUE(watcher.KR43Devices().empty());
}

TEST_F(DisplayWatcherTest, ThunderboltChainsAreOneEntryNumberedFromTheComputerInRootPathOrder) {
    // Chain B (depths 1 and 2: the second switch below the first), attached before chain A.
    auto b1 = thunderboltKW500(0xB1, 1, "B1-");
    auto b2 = thunderboltKW500(0xB2, 2, "B2-");
    attach(std::move(b1.pci));
    attach(std::move(b2.pci));
    const DeviceEntry swB1 = attach(std::move(b1.sw));
    // Hanging B2's switch below B1's makes the two one chain; A1's switch has no such parent and
    // stays a chain of one.
    attach(std::move(b2.sw), swB1);
    auto a1 = thunderboltKW500(0xA1, 1, "A1-");
    attach(std::move(a1.pci));
    const DeviceEntry swA1 = attach(std::move(a1.sw));

    watcher.startWatcher();
    std::string pathA, pathB;
    tree.path(swA1, pathA);
    tree.path(swB1, pathB);
    // The expected list relies on chain A's root path sorting first although A was attached last.
    // If the paths sorted the other way, the comparison below would fail for a reason unrelated to
    // the grouping.
    ASSERT_LT(pathA, pathB);
    // Each KW500 is one model of both halves: named by its slot-2 half (bridge index 2).
    EXPECT_EQ(listed(), (std::vector<std::string>{"KW500 KW500-A1-2 1/1", "KW500 KW500-B2-2 2/2",
                                                  "KW500 KW500-B1-2 1/2"}));
    const auto kw = watcher.KW500Devices();
    ASSERT_EQ(kw.size(), 3U);
    for (const AdaptorModel* m : kw) {
        EXPECT_TRUE(m->device(1)) << "slot 1: the odd bridge's half";
        EXPECT_TRUE(m->device(2));
        EXPECT_FALSE(m->hidden());
    }

    // kw[1] is B2, the second reader of its chain. Its slot-2 half has bridge index 2 and depth 2,
    // and its root path is that of B1's switch, where the chain starts, not of its own.
    const auto place = watcher.placeOnThunderbolt(kw[1]->device(2));
    ASSERT_TRUE(place);
    EXPECT_EQ(place->busNumber, 2);
    EXPECT_EQ(place->depth, 2);
    EXPECT_EQ(place->rootPath, pathB);
}

// The last non-zero hex digit of the location is the port, and the location with that digit
// cleared is the root. 0x14320000 gives port 2 and root 14300000; 0x1412345b gives b, so 11, and
// root 14123450. With nothing set after the leading 14 there is no port and no place.
TEST_F(DisplayWatcherTest, UsbPlacementReadsThePortDigitAsHexadecimal) {
    const struct {
        std::uint32_t location;
        bool placed;
        int bus;
        const char* root;
    } cases[] = {
        {0x14320000, true, 2, "14300000"},
        {0x14000000, false, 0, ""},  // only the first digit set: not listed
        {0x14a00000, true, 10, "14000000"},
        {0x14f00000, true, 15, "14000000"},
        {0x1412345b, true, 11, "14123450"},
        {0x00000000, false, 0, ""},
    };
    for (const auto& c : cases) {
        const DeviceEntry e = attach(usbReader("MOLA-KW500", "X", c.location));
        const auto place = watcher.placeOnUsb(e);
        // Stops the test on a mismatch, so that place is dereferenced below only when it holds a
        // value.
        ASSERT_EQ(place.has_value(), c.placed) << std::hex << c.location;
        if (!place) continue;
        EXPECT_EQ(place->busNumber, c.bus) << std::hex << c.location;
        // The root is compared as eight lower-case hex digits without a prefix. Depth stays 0 on
        // USB.
        EXPECT_EQ(place->rootPath, c.root);
        EXPECT_EQ(place->depth, 0);
        EXPECT_TRUE(place->usb);
    }
    // A KW500 with a hub below it is not a half.
    platform::EntrySpec withHub = usbReader("MOLA-KW500", "H", 0x14100000);
    withHub.children.push_back(spec("Hub", {"AppleUSBHub"}));
    EXPECT_FALSE(watcher.placeOnUsb(attach(std::move(withHub))));
}

TEST_F(DisplayWatcherTest, KW500HalvesPairBySlotRuleOnBothBuses) {
    // On USB an odd port is slot 2; on Thunderbolt an even bridge index.
    EXPECT_EQ(KW500Model::slotFor(3, true), 2);
    EXPECT_EQ(KW500Model::slotFor(2, true), 1);
    EXPECT_EQ(KW500Model::slotFor(2, false), 2);
    EXPECT_EQ(KW500Model::slotFor(1, false), 1);
    // Ports 12 and 13 (c, d) of one hub: one reader, its halves in slots 1 and 2.
    attach(usbReader("MOLA-KW500", "P12", 0x14c00000, "sdf"));
    attach(usbReader("MOLA-KW500", "P13", 0x14d00000, "sdg"));
    watcher.startWatcher();
    const auto kw = watcher.KW500Devices();
    ASSERT_EQ(kw.size(), 1U);
    EXPECT_EQ(kw[0]->bsdName(1), QStringLiteral("sdf"));
    EXPECT_EQ(kw[0]->bsdName(2), QStringLiteral("sdg"));
    EXPECT_EQ(kw[0]->identificationId(), QStringLiteral("KW500-P13"));
    EXPECT_EQ(kw[0]->cascadeCount(), 0);
}

TEST_F(DisplayWatcherTest, Q88IdentityRulesByServiceClass) {
    const DeviceEntry controller = attach(q88Controller(0x0123456789ABCDEFULL, "sdb"));
    // The medium lies below the controller in the same subtree, so the GUID of 0 expected for it
    // shows that the lookup does not climb to the controller.
    const DeviceEntry media = tree.fromPath("IOService:/com_tavo_pci_WqController@0/IOBlockStorageServices/Tavo Kiv Media");
    ASSERT_TRUE(media);
    EXPECT_TRUE(Q88Model::IsQ88Device(tree, controller));
    EXPECT_TRUE(Q88Model::isKivQ88Media(tree, media));
    EXPECT_EQ(Q88Model::GetEndpointGUID(tree, controller), 0x0123456789ABCDEFULL);
    EXPECT_EQ(Q88Model::GetEndpointGUID(tree, media), 0U) << "an IOMedia has no endpoint of its own";
    // An IOPCIDevice answers with its own properties only.
    const DeviceEntry pci = attach(spec("pci1234,5678", {"IOPCIDevice"},
                                        {{"Tunnel Endpoint Device Vendor ID", le(35, 4)},
                                         {"Tunnel Endpoint Device Model ID", le(6, 4)},
                                         {"Tunnel Endpoint GUID", le(7, 8)}}));
    EXPECT_TRUE(Q88Model::IsQ88Device(tree, pci));
    EXPECT_EQ(Q88Model::GetEndpointGUID(tree, pci), 7U);
    // Has no properties of its own and sits under a matching IOPCIDevice; it must not inherit the
    // parent's identity.
    const DeviceEntry child = attach(spec("pci-bridge", {"IOPCIDevice"}), pci);
    EXPECT_FALSE(Q88Model::IsQ88Device(tree, child));
    // Properties of another length are no endpoint.
    const DeviceEntry shortId = attach(spec("com_tavo_pci_WqController", {"com_tavo_pci_WqController"},
                                            {{"Tunnel Endpoint Device Vendor ID", le(35, 2)},
                                             {"Tunnel Endpoint Device Model ID", le(6, 4)}}, "9"));
    EXPECT_FALSE(Q88Model::IsQ88Device(tree, shortId));

    // A zero GUID or an empty serial gives an empty identification, not a bare prefix. The type
    // name is put in front even when the serial already begins with it, as in KR42-KR42000123.
    EXPECT_EQ(guidIdentification(QStringLiteral("Q88"), 0), QString());
    EXPECT_EQ(guidIdentification(QStringLiteral("Q88"), 0xAB), QStringLiteral("Q88-00000000000000ab"));
    EXPECT_EQ(usbIdentification(QStringLiteral("KR42"), QStringLiteral("KR42000123")), QStringLiteral("KR42-KR42000123"));
    EXPECT_EQ(usbIdentification(QStringLiteral("KR42"), QString()), QString());
}

} // namespace

namespace {

TEST_F(DisplayWatcherTest, AnEntryToldTwiceMakesOneModel) {
    const DeviceEntry kr42 = attach(usbReader("MOLA-KR42", "S42", 0x14200000));
    const DeviceEntry q88 = attach(q88Controller(0x1234, "sdb"));
    watcher.startWatcher();
    // Tells the watcher again about entries the start has already listed; the same entry must not
    // add a second model.
    watcher.matchEntry(kr42);
    watcher.matchEntry(q88);
    EXPECT_EQ(watcher.KR42Devices().size(), 1U);
    EXPECT_EQ(watcher.Q88Devices().size(), 1U);
}

} // namespace
