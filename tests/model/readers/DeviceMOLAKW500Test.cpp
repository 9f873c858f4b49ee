// The Thunderbolt reader's halves finding each other: the USB location table, pairs on a lab
// over USB and over Thunderbolt, a lone half, trees the lab does not build (unequal heights, a
// device-id mismatch, a legacy USB root), the pair text's order and the card check.
// The lab's headers come before Qt's, whose keyword macros (slots) they would otherwise meet.
#include "platform/sim/Lab.h"

#include "model/readers/DeviceMOLAKW500.h"

#include "model/support/ModelTestSupport.h"

#include "platform/Clock.h"
#include "platform/Machine.h"

#include <gtest/gtest.h>

#include <fstream>

using platform::sim::Lab;

namespace {

// The two %s take the card's id and the last character of its serial number, so the lab's cards
// differ only in those two places.
constexpr char kCard[] = R"({ "id": "%s", "product": "Kiv 32GB", "capacityBytes": 1073741824, "pageBytes": 2048,
  "pageGroupPages": 64, "eraseBlockPages": 4096, "serial": "0123456789ABCDE%s" })";

// The JSON object goes straight into the lab description's "cards" array. snprintf would cut a
// text of more than 511 characters, which the template with one-letter arguments stays well below.
std::string card(const char* id, const char* last) {
    char text[512];
    std::snprintf(text, sizeof text, kCard, id, last);
    return text;
}

// EntrySpec is filled by position, so the order of arguments in the braces must follow its fields;
// the second one stays empty for the entries built here.
platform::EntrySpec spec(std::string name, std::vector<std::string> chain, platform::PropertyDict p = {},
                         std::vector<platform::EntrySpec> children = {}) {
    return platform::EntrySpec{std::move(name), "", std::move(chain), std::move(p), std::move(children)};
}

// One half as a bare USB device. Its serial number is what halfOf() searches by, and its location
// is what the USB pairing works from.
platform::EntrySpec half(const std::string& serial, std::uint64_t location) {
    return spec("MOLA-KW500", {"IOUSBDevice"}, {{"USB Serial Number", serial}, {"locationID", location}},
                {spec("IOSCSIPeripheralDeviceType00", {})});
}

// The device-id property holds four bytes, lowest first: 0xEF gives EF 15 00 00, that is 0x15EF.
// The index is the number a half below this bridge reports as its identification number on
// Thunderbolt.
platform::EntrySpec bridge(std::uint8_t deviceId, std::uint64_t index, std::vector<platform::EntrySpec> children) {
    return spec("pci-bridge", {"IOPCIDevice"},
                {{"device-id", std::vector<std::uint8_t>{deviceId, 0x15, 0, 0}}, {"IOChildIndex", index}},
                std::move(children));
}

class DeviceMOLAKW500Test : public ::testing::Test {
public:
    void SetUp() override {
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before Lab::load() reads the directory.
        std::ofstream(dir.file("lab.json")) << R"({ "readers": [
            { "id": "usb", "model": "MOLA-KW500", "serial": "KW5A", "pair": "KW5B", "firmware": "2.16",
              "location": "0x14100000", "driverBound": true, "slots": [ { "card": "a" }, { "card": "b" } ] },
            { "id": "tb", "model": "MOLA-KW500", "serial": "KW5C", "pair": "KW5D", "firmware": "2.16",
              "bus": "thunderbolt", "location": "0x15100000" },
            { "id": "lone", "model": "MOLA-KW500", "serial": "KW5E", "firmware": "2.15", "location": "0x1f000000",
              "slots": [ { "card": "c" } ] } ],
          "cards": [ )" + card("a", "A") + "," + card("b", "B") + "," + card("c", "C") + "] }";
        lab = Lab::load(dir.path());
        machine.emplace(lab->machine());
    }
    platform::DeviceTree& tree() { return lab->machine().deviceTree(); }
    // The half with this serial number.
    platform::DeviceEntry halfOf(const std::string& serial) {
        std::vector<platform::DeviceEntry> all;
        tree().matching(platform::EntryMatch::byName("MOLA-KW500"), all);
        // Takes the first half with the serial number, so a serial must be in the tree only once
        // for the answer to be definite.
        for (const auto& e : all)
            if (auto s = tree().property(e, "USB Serial Number"); s && s->asString() && *s->asString() == serial) return e;
        // The empty entry stands for "no such half"; the table row without a partner relies on it
        // when it asks for the serial "".
        return {};
    }
    std::shared_ptr<DeviceMOLAKW500> reader(const std::string& serial) {
        return DeviceMOLAKW500::initWithService(halfOf(serial));
    }

    platformtest::TempDir dir;
    platform::ManualClock clock;
    platform::ScopedClock clockScope{clock};
    std::unique_ptr<Lab> lab;
    // Declared after the lab and so destroyed before it: the installed machine belongs to the lab
    // and must not outlive it.
    std::optional<platform::ScopedMachine> machine;
};

TEST(DeviceMOLAKW500Location, PairTable) {
    struct Case {
        std::uint32_t location, pair;
    };
    // The digits exchanged are 1 with 2, 9 with a, and d with e. In 0x14100009 only the trailing 9
    // changes and the 1 before it stays; in 0x1410f000 the f has no partner, so the 1 changes. A
    // location that comes back unchanged has no pair.
    for (const Case& c : {Case{0x14100000, 0x14200000}, Case{0x14200000, 0x14100000}, Case{0x14100009, 0x1410000a},
                          Case{0x1410000a, 0x14100009}, Case{0x1410000e, 0x1410000d}, Case{0x1f000000, 0x1f000000},
                          Case{0x1410f000, 0x1420f000}, Case{0x00000000, 0x00000000}}) {
        SCOPED_TRACE(c.location);
        EXPECT_EQ(DeviceMOLAKW500::pairLocation(c.location), c.pair);
    }
}

TEST_F(DeviceMOLAKW500Test, HalvesFindEachOtherOnBothBuses) {
    struct Case {
        const char* serial;
        const char* pairSerial;  // "" for none
        bool usb;
        std::uint32_t me, pair;
        const char* text;
        bool media;
    };
    // The text is the same whichever half is asked. On USB the half with the lower location comes
    // first (KW5A), on Thunderbolt the one with the higher number (KW5D, number 2).
    const std::vector<Case> cases{
        {"KW5A", "KW5B", true, 0x14100000, 0x14200000, "KW5A, KW5B", true},
        {"KW5B", "KW5A", true, 0x14200000, 0x14100000, "KW5A, KW5B", true},
        {"KW5C", "KW5D", false, 1, 2, "KW5D, KW5C", false},  // no cards in the Thunderbolt unit
        {"KW5D", "KW5C", false, 2, 1, "KW5D, KW5C", false},
        // A location without a digit to exchange: no pair, never the half itself.
        {"KW5E", "", true, 0x1f000000, 0x1f000000, "KW5E", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        auto r = reader(c.serial);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->serialNumberPair(), QString::fromLatin1(c.pairSerial));
        // A null and an empty QString compare equal, so the line above would accept either; this
        // one demands a null string when there is no partner.
        EXPECT_EQ(r->serialNumberPair().isNull(), std::string(c.pairSerial).empty());
        // For the lone half the right side is the empty entry, so its partner must be empty too.
        EXPECT_EQ(r->pairDevice() == halfOf(c.pairSerial), true);
        EXPECT_EQ(r->isUsbConnected(), c.usb);
        EXPECT_EQ(r->identificationNumber(), c.me);
        EXPECT_EQ(r->identificationNumberPair(), c.pair);
        EXPECT_EQ(r->serialNumberPairText(), QString::fromLatin1(c.text));
        EXPECT_EQ(r->mediaCheck(), c.media);
        EXPECT_FALSE(r->pairDevice() == r->GetService());
    }
    // Without the partner's card the pair is not ready.
    lab->removeCard("b");
    auto a = reader("KW5A");
    // The static check looks at one half alone, and KW5A still has card "a"; the member also needs
    // the partner's card.
    EXPECT_TRUE(DeviceMOLAKW500::mediaCheck(a->GetService()));
    EXPECT_FALSE(a->mediaCheck());
    EXPECT_FALSE(DeviceMOLAKW500::mediaCheck({}));
    // The KW500 is a KR43 in its update and age limit.
    EXPECT_TRUE(reader("KW5E")->IsFWOlderVersion());
    // KW5E has firmware 2.15 and KW5A 2.16, so the limit lies between them: 2.15 is older, 2.16 is
    // not.
    EXPECT_FALSE(a->IsFWOlderVersion());
}

TEST_F(DeviceMOLAKW500Test, ThunderboltSiblingsMustMatchInDeviceIdAndHeight) {
    struct Case {
        const char* what;
        std::uint8_t otherDeviceId;
        bool deeper;  // the other half sits one node deeper below its bridge
        bool paired;
    };
    const std::vector<Case> cases{
        {"equal heights", 0xEF, false, true},
        {"unequal heights", 0xEF, true, false},
        {"device-id mismatch", 0xEE, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Not at the USB partner location, so only the Thunderbolt search can pair them.
        platform::EntrySpec other = half("TB-2", 0x30300000);
        // One more node puts TB-2 three levels below its bridge while TB-1 stays two levels below
        // its own.
        if (c.deeper) other = spec("AppleUSBXHCI", {"AppleUSBXHCI"}, {}, {other});
        // Both bridges hang below the same parent, which makes them siblings; their indexes 4 and
        // 5 are the numbers expected of the halves further down.
        const platform::DeviceEntry top = tree().attach(
            {}, spec("IOPP", {"IOPCI2PCIBridge"}, {},
                     {bridge(0xEF, 4, {spec("AppleUSBXHCI", {"AppleUSBXHCI"}, {}, {half("TB-1", 0x30100000)})}),
                      bridge(c.otherDeviceId, 5, {spec("AppleUSBXHCI", {"AppleUSBXHCI"}, {}, {other})})}));
        auto r = reader("TB-1");
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(!r->serialNumberPair().isNull(), c.paired);
        // Unpaired on Thunderbolt: the USB search runs.
        EXPECT_EQ(r->isUsbConnected(), !c.paired);
        if (c.paired) {
            EXPECT_EQ(r->identificationNumber(), 4u);
            EXPECT_EQ(r->identificationNumberPair(), 5u);
            EXPECT_EQ(r->serialNumberPair(), QStringLiteral("TB-2"));
        }
        // The next case attaches halves with the same serial numbers, and halfOf() would otherwise
        // find this case's TB-1 first.
        tree().detach(top);
    }
}

TEST_F(DeviceMOLAKW500Test, AHalfBelowALegacyRootIsNoPair) {
    // 0x40200000 is exactly the partner location of 0x40100000, so only the legacy root above OLD
    // can keep the two from pairing.
    const platform::DeviceEntry legacy = tree().attach(
        {}, spec("AppleUSBLegacyRoot", {"AppleUSBLegacyRoot"}, {}, {half("OLD", 0x40200000)}));
    const platform::DeviceEntry mine = tree().attach({}, half("NEW", 0x40100000));
    auto r = reader("NEW");
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->serialNumberPair().isNull());
    EXPECT_EQ(r->serialNumberPairText(), QStringLiteral("NEW"));
    // The check is given the half, not the root, so it has to look up the tree.
    EXPECT_TRUE(DeviceMOLAKW500::isLegacyRoot(halfOf("OLD")));
    const platform::DeviceEntry real = tree().attach({}, half("REAL", 0x40200000));
    // The reader was made before REAL was attached; reading the information again repeats the
    // search on the same object. OLD is still at the same location and must be passed over.
    r->readInformationExKW500();
    EXPECT_EQ(r->serialNumberPair(), QStringLiteral("REAL"));
    EXPECT_EQ(r->serialNumberPairText(), QStringLiteral("NEW, REAL"));
    for (const auto& e : {legacy, mine, real}) tree().detach(e);
}

} // namespace
