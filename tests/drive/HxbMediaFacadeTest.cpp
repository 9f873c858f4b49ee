// The HXB medium facade and the factory's HXB forms on the simulated machine: an ordinary
// medium gives an invalid facade whose HXB operations touch nothing, the forms without a
// progress callback run the same commands, and the forms of the factory.
#include "drive/MSHxbMedia.h"
#include "drive/MSIOObjectFactory.h"

#include "drive/support/DriveTreeSupport.h"
#include "drive/support/HxbDiskSupport.h"

#include <gtest/gtest.h>

namespace {

using HXB::MSHxbMedia;
using HXB::MSIOObjectFactory;
using platform::sim::HxbLogEntry;

class HxbMediaFacadeTest : public drivetest::DriveTest {};

TEST_F(HxbMediaFacadeTest, AnOrdinaryMediumIsKeptInvalidAndItsHxbOperationsTouchNothing) {
    AddDisk("sdc");
    const platform::DeviceEntry entry = Media("sdc");
    // The constructor accepts the ordinary medium and leaves an invalid object, while the factory
    // below answers the same entry with nullptr. Callers that build the facade directly have to
    // ask IsValid themselves.
    MSHxbMedia media(entry);
    EXPECT_FALSE(media.IsValid());
    EXPECT_FALSE(MSHxbMedia::IsHxbMediaEntry(entry));
    EXPECT_EQ(MSIOObjectFactory::CreateHxbMediaInstance(entry), nullptr);
    // The plain medium's operations still work.
    EXPECT_STREQ(media.GetDeviceFilePath(), "/dev/sdc");
    EXPECT_STREQ(media.GetModelName(), "");

    // Both logs are emptied after the facade and the factory have run, so that what they did while
    // opening the medium is not counted against the operations below.
    arb().clearCalls();
    machine.device("/dev/sdc")->clearLog();
    HXB::HXBMediaState state;
    // A value that a failed read must leave alone: the check after ReadAttribute would see a state
    // that had been reset or partly filled.
    state.lifeStatus = 9;
    EXPECT_FALSE(media.ReadAttribute(state));
    EXPECT_EQ(state.lifeStatus, 9u);
    EXPECT_FALSE(media.Format(1));
    EXPECT_FALSE(media.SuperFormat());
    EXPECT_FALSE(media.ChangeReliabilityMode(1));
    EXPECT_FALSE(media.ChangeAccessLockMode(1, "pw"));
    EXPECT_FALSE(media.Unlock("pw"));
    EXPECT_EQ(media.GetAccessLockState(), 0u);
    // Cancel with no operation running must be harmless too, so it comes before the logs are
    // examined.
    media.Cancel();
    EXPECT_TRUE(arb().calls().empty());
    EXPECT_TRUE(machine.device("/dev/sdc")->log().empty());
}

TEST_F(HxbMediaFacadeTest, FormsWithoutAProgressCallbackRunTheSameCommands) {
    const auto medium = drivetest::AddHxbMedium(machine, dir.file("sdb.img"), "sdb");
    auto media = MSIOObjectFactory::CreateHxbMediaInstance(Media("sdb"));
    ASSERT_TRUE(media);
    EXPECT_TRUE(media->IsValid());
    EXPECT_STREQ(media->GetModelName(), "Quondel 32GB");
    EXPECT_EQ(media->GetDensity(), 32);
    EXPECT_STREQ(media->GetUnit(), "GB");

    // Creating the instance may have left entries of its own; the exact list of codes below needs
    // a log that starts at Format.
    medium->clearLog();
    EXPECT_TRUE(media->Format(0x101));
    EXPECT_TRUE(media->SuperFormat());
    EXPECT_TRUE(media->ChangeReliabilityMode(2));
    EXPECT_EQ(media->GetReliabilityMode(), 2u);
    std::vector<std::uint8_t> codes;
    for (const HxbLogEntry& e : medium->log()) {
        EXPECT_EQ(e.kind, HxbLogEntry::Kind::Command) << platform::sim::describe(e);
        // A command is complete either by its own end sector or by being chained to the next one.
        EXPECT_TRUE(e.ended || e.chained) << platform::sim::describe(e);  // one end sector closes a chain
        codes.push_back(e.code);
    }
    // The exact comparison fails on a missing, extra or reordered command. The calls above give
    // five commands in all.
    EXPECT_EQ(codes, (std::vector<std::uint8_t>{0x10, 0xF9, 0xF1, 0x10, 0x24}));
    // The first command carries the count 1 although Format was given 0x101, which is 257.
    EXPECT_EQ(medium->log()[0].count, 1u);

    // The factory's other forms.
    auto drive = MSIOObjectFactory::CreateDriveInstance(Drive("sdb"));
    auto volume = MSIOObjectFactory::CreateVolumeInstance(Media("sdb1"));
    ASSERT_TRUE(drive && volume);
    // Starting from the drive or from a volume must lead to the same kind of medium as starting
    // from the medium's own entry.
    EXPECT_TRUE(MSIOObjectFactory::CreateHxbMediaInstance(*drive));
    EXPECT_TRUE(MSIOObjectFactory::CreateHxbMediaInstance(*volume));
    EXPECT_TRUE(MSIOObjectFactory::CreateHxbMediaInstance(PathOf(Media("sdb")).c_str()));
    // A drive's path is not taken for a medium's path, even though the drive object above is
    // accepted.
    EXPECT_FALSE(MSIOObjectFactory::CreateHxbMediaInstance(PathOf(Drive("sdb")).c_str()));
    // The cast selects the path overload; a null path gives an empty result, not a crash.
    EXPECT_FALSE(MSIOObjectFactory::CreateHxbMediaInstance(static_cast<const char*>(nullptr)));
    // The form without arguments lists the HXB media present, here the single one added at the
    // start.
    EXPECT_EQ(MSIOObjectFactory::CreateHxbMediaInstance().size(), 1u);
    // Checked last so that it covers the commands sent by the factory calls as well.
    EXPECT_TRUE(medium->violations().empty());
}

}  // namespace
