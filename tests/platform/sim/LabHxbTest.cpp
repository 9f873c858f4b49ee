// HXB media in a lab: where they sit, their volume, their knobs, and the state two programs share.
#include "platform/ByteOrder.h"
#include "platform/sim/Lab.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>

using namespace platformtest;
using namespace platform::sim;

namespace {

// JSON numbers are decimal, so the refused command 241 is 0xF1 and the status bits 65 are 0x41 in
// the checks below. The limit of 2 password tries matters to the shared-state test: one wrong try
// from each of two programs uses it up.
const char* const kLab = R"({
  "hxbMedia": [ { "id": "hxb-1", "sizeBytes": 16777216, "density": 64, "unit": "GB",
                  "state": { "accessLockMode": 1, "accessLockState": 1, "lifeStatus": 2 },
                  "password": "open sesame", "maxPasswordTries": 2,
                  "faults": { "refusedCommands": [241], "status": [ { "code": 16, "dataSector": 2, "bits": 65 } ] },
                  "drive": { "product": "HXB-U2", "serial": "H0001" } } ]
})";

// The temporary stream is destroyed at the end of the statement, which flushes and closes
// lab.json, so a Lab::load right after it reads the whole text.
void writeLab(const TempDir& dir, const std::string& text) { std::ofstream(dir.file("lab.json")) << text; }

// The node path of the lab's only HXB medium.
std::string nodeOf(const Lab& lab) { return "/dev/" + lab.hxbMedia().front().node; }

// Runs an unlock with password through the lab's nodes; the status bits of its data sector.
int unlock(Lab& lab, const std::string& password) {
    // The exchange uses two places on the node: the command and then the password are written at
    // byte 512, and status is read from byte 1024 after each. The order matters, as the same
    // sector is taken first as a command and next as data.
    platform::DeviceNodes& n = lab.machine().nodes();
    // Opened without O_EXCL because the lab mounts the medium's volume, and an exclusive open of
    // the whole disk then fails with EBUSY.
    const int fd = n.open(nodeOf(lab).c_str(), O_RDWR | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    std::vector<std::uint8_t> s(512, 0);
    // The signature fills bytes 0 to 15, so the command code follows at byte 16; what is not set
    // here stays zero from the vector.
    std::memcpy(s.data(), hxb::kCommandSignature, 16);
    s[16] = hxb::kUnlock;
    platform::putLe16(s.data() + 24, 1);
    EXPECT_EQ(n.pwrite(fd, s.data(), 512, 512), 512);
    std::vector<std::uint8_t> status(512);
    // Only the length of this first status is checked. The read after the password overwrites its
    // bytes, and byte 16 of that second status is what the function returns.
    EXPECT_EQ(n.pread(fd, status.data(), 512, 1024), 512);
    std::vector<std::uint8_t> pw(512, 0);
    // The password is padded with zeros to a full sector; it must be no longer than 512 bytes, or
    // the copy would run past the buffer.
    std::memcpy(pw.data(), password.data(), password.size());
    EXPECT_EQ(n.pwrite(fd, pw.data(), 512, 512), 512);
    EXPECT_EQ(n.pread(fd, status.data(), 512, 1024), 512);
    std::vector<std::uint8_t> end(512, 0);
    std::memcpy(end.data(), hxb::kCommandSignature, 16);
    EXPECT_EQ(n.pwrite(fd, end.data(), 512, 512), 512);
    n.close(fd);
    return status[16];
}

}  // namespace

TEST(LabHxb, AMediumSitsRemovableInItsDriveWithAMountedVolume) {
    TempDir dir;
    writeLab(dir, kLab);
    auto lab = Lab::load(dir.path());
    ASSERT_EQ(lab->hxbMediumIds(), std::vector<std::string>{"hxb-1"});
    auto medium = lab->hxbMedium("hxb-1");
    ASSERT_NE(medium, nullptr);
    EXPECT_EQ(lab->hxbMedium("nope"), nullptr);
    EXPECT_EQ(medium->spec().density, 64u);
    EXPECT_EQ(medium->state().accessLockState, 1u);
    EXPECT_EQ(medium->faults().refusedCommands, std::set<std::uint8_t>{0xF1});
    ASSERT_EQ(medium->faults().status.size(), 1u);
    EXPECT_EQ(medium->faults().status[0].bits, 0x41);

    // The medium entry passes the drive layer's media-entry test, below its drive's entry.
    const std::string bsd = lab->hxbMedia().front().node;
    platform::DiskArbitration& da = lab->machine().diskArbitration();
    const auto whole = da.describe(bsd);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->deviceVendor, "Tavo");
    EXPECT_EQ(whole->deviceModel, "HXB-U2");
    EXPECT_EQ(whole->mediaSize, 16777216);
    const platform::DeviceTree& tree = lab->machine().deviceTree();
    std::vector<platform::DeviceEntry> found;
    ASSERT_EQ(tree.matching(platform::EntryMatch::byName("Tavo HXB-U2 Media"), found), platform::kReturnSuccess);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(tree.conformsTo(found[0], "IOMedia"));
    for (const char* key : {"Whole", "Removable", "Ejectable", "Writable"}) {
        const auto v = tree.property(found[0], key);
        // The presence check has to be fatal because v is dereferenced next.
        ASSERT_TRUE(v) << key;
        EXPECT_EQ(v->asBool(), std::optional<bool>(true)) << key;
    }
    const platform::DeviceEntry parent = tree.parent(found[0]);
    std::string parentName;
    ASSERT_EQ(tree.name(parent, parentName), platform::kReturnSuccess);
    EXPECT_EQ(parentName, "IOBlockStorageServices");

    // A blank FAT volume, mounted; while it is, the whole disk cannot be opened exclusively.
    const auto volume = da.describe(bsd + "1");
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->volumeKind, "msdos");
    EXPECT_EQ(volume->volumeName, "HXB");
    EXPECT_TRUE(volume->volumePath);
    errno = 0;
    EXPECT_EQ(lab->machine().nodes().open(nodeOf(*lab).c_str(), O_RDWR | O_NONBLOCK | O_EXCL), -1);
    EXPECT_EQ(errno, EBUSY);

    // Its drive comes and goes with it.
    lab->disconnectDevice("hxb-1");
    EXPECT_FALSE(da.describe(bsd));
    lab->connectDevice("hxb-1");
    // The node name was taken before the disconnect, so the medium has to come back under the name
    // it had.
    EXPECT_TRUE(da.describe(bsd));
}

// Two programs on one lab: the state one of them changes is what the other answers next.
TEST(LabHxb, StateIsSharedThroughTheLabsStateFolder) {
    TempDir dir;
    writeLab(dir, kLab);
    auto first = Lab::load(dir.path());
    auto second = Lab::load(dir.path());
    // The refusal and the status bits from the lab file are cleared in both labs, so a failed
    // unlock comes from the password state alone.
    first->hxbMedium("hxb-1")->setFaults({});
    second->hxbMedium("hxb-1")->setFaults({});
    // The volume is mounted in both: unmount it as the probe would (not needed for I/O here).
    EXPECT_EQ(unlock(*first, "wrong"), hxb::kStatusFailure);
    EXPECT_EQ(first->hxbMedium("hxb-1")->state().wrongPasswordTries, 1u);
    EXPECT_TRUE(std::filesystem::exists(dir.file("state/hxb-1.json")));
    // The second program's medium reads the file when its command starts: the second wrong try
    // expires the password there.
    EXPECT_EQ(unlock(*second, "wrong"), hxb::kStatusFailure);
    // The first program stored a count of 1; this one reads it, counts to 2 and reaches
    // maxPasswordTries. Had each lab counted for itself, this one would stand at 1 and the
    // password would not be expired.
    EXPECT_EQ(second->hxbMedium("hxb-1")->state().passwordExpiration, 1u);
    EXPECT_EQ(unlock(*first, "open sesame"), hxb::kStatusFailure) << "expired in the other program";
    // A third program loads the state the others left.
    auto third = Lab::load(dir.path());
    EXPECT_EQ(third->hxbMedium("hxb-1")->state().passwordExpiration, 1u);
    EXPECT_TRUE(first->hxbMedium("hxb-1")->violations().empty());
    EXPECT_TRUE(second->hxbMedium("hxb-1")->violations().empty());
}

TEST(LabHxb, KnobsFromEventsAndBadEntries) {
    TempDir dir;
    writeLab(dir, kLab);
    auto lab = Lab::load(dir.path());
    lab->applyEvent(R"({"op": "fault", "device": "hxb-1", "fault": {"badStatusSignature": true, "attributeArea": "0102ff"}})");
    const HxbFaults f = lab->hxbMedium("hxb-1")->faults();
    EXPECT_TRUE(f.badStatusSignature);
    EXPECT_EQ(f.attributeArea, (std::vector<std::uint8_t>{0x01, 0x02, 0xFF}));
    EXPECT_TRUE(f.refusedCommands.empty()) << "an event replaces the knobs";
    EXPECT_THROW(lab->setFaults("hxb-1", R"({"refusedCommands": [300]})"), std::runtime_error);

    // Each entry has one bad value and the path expected in the message. GiB has three characters
    // where GB is accepted, the password has 17, and abc has three hex digits, which do not make
    // whole bytes.
    const struct {
        const char* name;
        std::string entry;
        const char* field;
    } cases[] = {
        {"unit too long", R"({ "id": "h", "unit": "GiB" })", "hxbMedia[0].unit"},
        {"password too long", R"({ "id": "h", "password": "12345678901234567" })", "hxbMedia[0].password"},
        {"too small", R"({ "id": "h", "sizeBytes": 1048576 })", "hxbMedia[0].sizeBytes"},
        {"odd area", R"({ "id": "h", "faults": { "attributeArea": "abc" } })", "hxbMedia[0].faults.attributeArea"},
        {"bad rule", R"({ "id": "h", "faults": { "status": [ { "code": 300 } ] } })", "hxbMedia[0].faults.status[0].code"},
        {"unknown field", R"({ "id": "h", "colour": 1 })", "hxbMedia[0].colour"},
        {"image outside", R"({ "id": "h", "image": "../h.img" })", "hxbMedia[0].image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir bad;
        writeLab(bad, std::string(R"({ "hxbMedia": [ )") + c.entry + " ] }");
        try {
            Lab::load(bad.path());
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
        }
    }
    TempDir clash;
    // The drive and the HXB medium both use the id h. Calls such as disconnectDevice pick a device
    // by id alone, so one id may not serve two.
    writeLab(clash, R"({ "drives": [ { "id": "h", "vendor": "Tavo", "product": "QTR",
        "disks": [ { "image": "media/q.img", "sectorBytes": 512, "sizeBytes": 1048576 } ] } ],
        "hxbMedia": [ { "id": "h" } ] })");
    EXPECT_THROW(Lab::load(clash.path()), std::runtime_error);
}
