// The drive, medium and volume wrappers over the simulated machine: made from registry paths,
// walked into one another, their properties and descriptions, and their actions, which answer
// false whatever the drive layer does (refuses, raises, or has lost its disk).
#include "drive/MSIOObjectFactory.h"
#include "drive/wrappers/MSDriveWrapper.h"
#include "drive/wrappers/MSMediaWrapper.h"
#include "drive/wrappers/MSVolumeWrapper.h"

#include "drive/support/DriveTreeSupport.h"
#include "drive_wrappers/support/WrapperTestSupport.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

using drivetest::DiskShape;
using HXB::MSIOObjectFactory;
using platform::DiskOp;
using platform::sim::SimDiskAnswer;

// Tests here start from a registry path, since that is how a wrapper is made, and reach the disk
// through the simulated machine, its registry tree and its arbitration service. The two helpers
// take device names and leave null results to the caller, so each test asserts the pointer before
// using it.
class RegistryWrappersTest : public drivetest::DriveTest {
protected:
    // The string from PathOf lives until the end of the full expression, so the pointer passed on
    // is valid throughout the call.
    std::shared_ptr<MSMediaWrapper> MediaWrapper(const std::string& bsdName) {
        return MSMediaWrapper::initWithRegistryPath(PathOf(Media(bsdName)).c_str());
    }
    // Expects a partition name such as "sdb1". With the whole disk's name the result is null,
    // because the factory checks the kind of the entry.
    std::shared_ptr<MSVolumeWrapper> VolumeWrapper(const std::string& bsdName) {
        return MSVolumeWrapper::initWithRegistryPath(PathOf(Media(bsdName)).c_str());
    }
};

TEST_F(RegistryWrappersTest, RegistryPathsGiveWrappersOfTheirOwnKindOnly) {
    AddDisk("sdb");
    // Kept as named strings because the table below stores their c_str() pointers, which must stay
    // valid for the whole test.
    const std::string drive = PathOf(Drive("sdb"));
    const std::string medium = PathOf(Media("sdb"));
    const std::string volume = PathOf(Media("sdb1"));
    // The three flags are the expected outcome of the three factories for one path; at most one is
    // set in a row, which is the rule that a path fits a single kind of wrapper.
    struct Case {
        const char* what;
        const char* path;
        bool drive, media, volume;
    } cases[] = {
        {"drive", drive.c_str(), true, false, false},
        {"medium", medium.c_str(), false, true, false},
        {"volume", volume.c_str(), false, false, true},
        {"unknown path", "IOService:/NoSuchEntry@0", false, false, false},
        {"null path", nullptr, false, false, false},
    };
    for (const Case& c : cases) {
        const auto d = MSDriveWrapper::initWithRegistryPath(c.path);
        const auto m = MSMediaWrapper::initWithRegistryPath(c.path);
        const auto v = MSVolumeWrapper::initWithRegistryPath(c.path);
        EXPECT_EQ(d != nullptr, c.drive) << c.what;
        EXPECT_EQ(m != nullptr, c.media) << c.what;
        EXPECT_EQ(v != nullptr, c.volume) << c.what;
        if (d) {
            // The wrapper must give back the very path it was made from, so that a path can be
            // stored and used again later.
            EXPECT_EQ(d->ioRegistryPath().toStdString(), c.path);
        }
        if (m) {
            EXPECT_EQ(m->ioRegistryPath().toStdString(), c.path);
        }
        if (v) {
            EXPECT_EQ(v->ioRegistryPath().toStdString(), c.path);
        }
    }

    // The drive factory raises when the drive's path cannot be read: caught here, null.
    tree().setFaults(Drive("sdb"), {.path = platform::kReturnError});
    // Uses the path string taken at the start, because the fault just set makes a new path read
    // fail. The factory must answer null and let no exception out.
    EXPECT_EQ(MSDriveWrapper::initWithRegistryPath(drive.c_str()), nullptr);
}

// Goes from the drive to its medium, on to the volume, and back up to medium and drive, comparing
// registry paths at each step, since the objects themselves differ.
TEST_F(RegistryWrappersTest, WrappersWalkToIndependentWrappers) {
    AddDisk("sdb");
    const auto drive = MSDriveWrapper::initWithRegistryPath(PathOf(Drive("sdb")).c_str());
    ASSERT_TRUE(drive);
    EXPECT_TRUE(drive->isValid());
    EXPECT_TRUE(drive->hasMedia());
    EXPECT_EQ(drive->driveName(), drive->vendorName() + " " + drive->productName());
    EXPECT_EQ(drive->mediaPath().toStdString(), PathOf(Media("sdb")));

    // Declared without const because it is reset at the end of the test.
    std::shared_ptr<MSMediaWrapper> media = drive->mediaWrapper();
    ASSERT_TRUE(media);
    // Pointer inequality shows that nothing is shared or cached between calls; that both stand for
    // the same medium is a matter of their paths.
    EXPECT_NE(media, drive->mediaWrapper());  // a new wrapper each time
    EXPECT_EQ(media->ioRegistryPath(), drive->mediaPath());
    EXPECT_EQ(media->drivePath(), drive->ioRegistryPath());
    EXPECT_EQ(media->deviceFilePath(), "/dev/sdb");
    EXPECT_EQ(media->wholeSize(), drivetest::kDiskBytes);
    EXPECT_EQ(media->blockSize(), 512u);
    EXPECT_TRUE(media->hasVolume());
    EXPECT_EQ(media->volumePaths().toStringList(), QStringList{QString::fromStdString(PathOf(Media("sdb1")))});

    const auto volumes = media->volumeWrappers();
    // Fatal, as the lines below index the first volume.
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0]->ioRegistryPath().toStdString(), PathOf(Media("sdb1")));
    EXPECT_EQ(volumes[0]->mediaPath(), media->ioRegistryPath());
    const auto back = volumes[0]->mediaWrapper();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ioRegistryPath(), media->ioRegistryPath());
    const auto driveAgain = media->driveWrapper();
    ASSERT_TRUE(driveAgain);
    EXPECT_EQ(driveAgain->ioRegistryPath(), drive->ioRegistryPath());

    // Each wrapper owns its own object: the others outlive the one that made them.
    media.reset();
    // back was made by a volume that media had made, so it is two steps away from the wrapper just
    // destroyed and must still work.
    EXPECT_TRUE(back->isValid());
    EXPECT_TRUE(volumes[0]->isValid());
}

TEST_F(RegistryWrappersTest, VolumePathsIsNullWhileVolumeWrappersIsEmpty) {
    // The disk is built by hand because this case needs one without partitions; the spec leaves
    // that list empty.
    platform::sim::DiskSpec spec;
    spec.name = "sdc";
    spec.image = dir.file("sdc.img");
    spec.sizeBytes = drivetest::kDiskBytes;
    spec.model = "QTR-S500";
    spec.removable = true;
    machine.addDisk(spec);
    const auto media = MediaWrapper("sdc");
    ASSERT_TRUE(media);
    EXPECT_FALSE(media->hasVolume());
    // The two answers for no volume differ: the path property is null, not an empty list, while
    // volumeWrappers gives an empty vector. Callers of volumePaths have to test for null.
    EXPECT_TRUE(media->volumePaths().isNull());
    EXPECT_TRUE(media->volumeWrappers().empty());
}

TEST_F(RegistryWrappersTest, DescriptionTexts) {
    AddDisk("sdb");
    const std::string drivePath = PathOf(Drive("sdb"));
    const std::string mediaPath = PathOf(Media("sdb"));
    const auto drive = MSDriveWrapper::initWithRegistryPath(drivePath.c_str());
    const auto media = MediaWrapper("sdb");
    const auto volume = VolumeWrapper("sdb1");
    ASSERT_TRUE(drive && media && volume);
    // Gives usedBytes the known value 300. The stream is a temporary, closed at the end of the
    // statement, so the bytes are in the file before the description counts them.
    std::ofstream(volume->mountedPath().toStdString() + "/clip.bin") << std::string(300, 'c');

    EXPECT_EQ(drive->description().toStdString(),
              "MSDriveWrapper {\nisValid: YES\nhasMedia: YES\nioRegistryPath: " + drivePath +
                  "\nvendorName: Tavo\nproductName: QTR-S500\ndriveName: Tavo QTR-S500\n}\n");
    // mediaName is taken from the wrapper, so its content is not checked here, only its place in
    // the text. The whole size of 16777216 is 16 MiB.
    EXPECT_EQ(media->description().toStdString(),
              "MSMediaWrapper {\nisValid: YES\nhasVolume: YES\nioRegistryPath: " + mediaPath +
                  "\nvendorName: Tavo\nproductName: QTR-S500\nmediaName: " + media->mediaName().toStdString() +
                  "\ndeviceFilePath: /dev/sdb\nrawDeviceFilePath: /dev/sdb\nwholeSize: 16777216\nblockSize: 512\n}\n");
    // The total and free sizes come from the wrapper itself, since they are not fixed by the test.
    // The file system type is printed as its number, 1 for the FAT volume that AddDisk makes.
    EXPECT_EQ(volume->description().toStdString(),
              "MSVolumeWrapper {\nisValid: YES\nisMounted: YES\nioRegistryPath: " + PathOf(Media("sdb1")) +
                  "\nvolumeLabel: CARD\ndeviceFilePath: /dev/sdb1\nrawDeviceFilePath: /dev/sdb1\npartitionSize: " +
                  std::to_string(drivetest::kPartitionBytes) + "\nblockSize: 512\nfilesystemType: 1\nmountedPath: " +
                  dir.file("volumes") + "/sdb1\ntotalBytes: " + std::to_string(volume->totalBytes()) +
                  "\nfreeBytes: " + std::to_string(volume->freeBytes()) + "\nusedBytes: 300\n}\n");
}

// The medium's actions, each answering false when the layer refuses, raises or lost its disk.
// Releasing a claim asks the service nothing: it cannot be refused, nor fail for a lost disk.
struct MediaAction {
    // Shown in failure messages, and also compared with "eject" to leave that action out of a
    // loop, so a rename has to be made in both places.
    const char* name;
    std::function<bool(MSMediaWrapper&)> run;
    // True unless stated otherwise; a new action that does not go through the service has to set
    // it to false, or the tests for refusal and lost disks will expect a failure from it.
    bool asksTheService = true;
};

// The order matters to the test that runs the list on one wrapper: the claim is released before
// mount is tried, and eject stands last because the wrapper is no longer valid after it.
const std::vector<MediaAction> kMediaActions = {
    {"unmount", [](MSMediaWrapper& m) { return m.unmount(); }},
    {"unmountForced", [](MSMediaWrapper& m) { return m.unmountForced(); }},
    {"unmountWithTimeout", [](MSMediaWrapper& m) { return m.unmountWithTimeout(8); }},
    {"exclusive", [](MSMediaWrapper& m) { return m.exclusive(); }},
    {"unexclusive", [](MSMediaWrapper& m) { return m.unexclusive(); }, false},
    {"mount", [](MSMediaWrapper& m) { return m.mount(); }},
    {"eject", [](MSMediaWrapper& m) { return m.eject(); }},
};

TEST_F(RegistryWrappersTest, MediaActionsAnswerWhatTheLayerDid) {
    AddDisk("sdb");
    const auto media = MediaWrapper("sdb");
    ASSERT_TRUE(media);
    for (const MediaAction& a : kMediaActions) {
        // Eject is left out because the loop ends with the volume mounted; it is tried on its own
        // below, after an unmount.
        if (std::string(a.name) != "eject") {
            EXPECT_TRUE(a.run(*media)) << a.name;
        }
    }
    ASSERT_TRUE(media->unmount());
    EXPECT_TRUE(media->eject());
    // A successful eject takes the medium away, and the wrapper that is still held notices it.
    EXPECT_FALSE(media->isValid());

    // Refused by the disk-arbitration service.
    AddDisk("sdc");
    const auto refused = MediaWrapper("sdc");
    ASSERT_TRUE(refused);
    // These four operations cover the listed actions that ask the service. One answer per
    // operation is enough for several calls: the three kinds of unmount are all refused by a
    // single setting.
    for (DiskOp op : {DiskOp::Mount, DiskOp::Unmount, DiskOp::Eject, DiskOp::Claim}) {
        arb().setAnswer(op, "sdc", SimDiskAnswer::refuse(platform::kDiskStatusBusy, "in use"));
    }
    for (const MediaAction& a : kMediaActions) {
        if (a.asksTheService) {
            EXPECT_FALSE(a.run(*refused)) << a.name;
        }
    }
}

TEST_F(RegistryWrappersTest, MediaActionsAnswerFalseOnALayerExceptionOrALostDisk) {
    AddDisk("sdb");
    AddDisk("sdc");
    // Built directly around a raising object, which the wrapper takes over, because a registry
    // path would lead to an ordinary medium.
    MSMediaWrapper raising(std::make_unique<wrappertest::RaisingMedia>(Media("sdb")));
    // Must be made before the disk is removed, since it stands for a wrapper whose disk went away
    // during its life.
    const auto lost = MediaWrapper("sdc");
    ASSERT_TRUE(lost);
    machine.removeDisk("sdc");

    for (const MediaAction& a : kMediaActions) {
        // Unexclusive is included here: it asks the service nothing, but it does call the layer,
        // and an exception from there must still come out as false.
        EXPECT_FALSE(a.run(raising)) << a.name;
        if (a.asksTheService) {
            EXPECT_FALSE(a.run(*lost)) << a.name;
        }
    }
    // Without the disk the queries neither throw nor keep old values: they answer false, null or
    // empty, each in the form its type has for nothing.
    EXPECT_FALSE(lost->isValid());
    EXPECT_FALSE(lost->hasVolume());
    EXPECT_TRUE(lost->volumePaths().isNull());
    EXPECT_TRUE(lost->drivePath().isNull());
    EXPECT_EQ(lost->driveWrapper(), nullptr);
    EXPECT_TRUE(lost->volumeWrappers().empty());
}

TEST_F(RegistryWrappersTest, VolumeActionsAndUsedBytes) {
    AddDisk("sdb");
    const auto volume = VolumeWrapper("sdb1");
    ASSERT_TRUE(volume);
    ASSERT_TRUE(volume->isMounted());
    const std::string mounted = volume->mountedPath().toStdString();
    std::filesystem::create_directories(mounted + "/CLIP/sub");
    std::ofstream(mounted + "/CLIP/a.mxf") << std::string(1000, 'a');
    std::ofstream(mounted + "/CLIP/sub/b.mxf") << std::string(24, 'b');
    // A link to the 1000-byte file, there to show that links add nothing to the sum.
    std::filesystem::create_symlink(mounted + "/CLIP/a.mxf", mounted + "/link");
    // 1000 bytes plus 24 from the nested folder make 1024; following the link would count a.mxf
    // twice and give 2024.
    EXPECT_EQ(volume->usedBytes(), 1024u);
    EXPECT_EQ(volume->filesystemType(), static_cast<quint32>(HXB::kMSFilesystemFAT32));

    EXPECT_TRUE(volume->unmount());
    EXPECT_FALSE(volume->isMounted());
    EXPECT_EQ(volume->mountedPath(), "");
    EXPECT_EQ(volume->usedBytes(), 0u);  // not mounted: nothing is walked
    EXPECT_EQ(volume->totalBytes(), 0u);
    // Mounted again before each kind of unmount, so that each one has a mounted volume to act on.
    EXPECT_TRUE(volume->mount());
    EXPECT_TRUE(volume->unmountForced());
    EXPECT_TRUE(volume->mount());
    EXPECT_TRUE(volume->unmountWithTimeout(8));

    // The volume is unmounted at this point, so the refused mount is a real request and not one
    // for a volume already in place.
    arb().setAnswer(DiskOp::Mount, "sdb1", SimDiskAnswer::refuse(platform::kDiskStatusBusy, "in use"));
    EXPECT_FALSE(volume->mount());

    // A layer exception, or a lost disk: false.
    AddDisk("sdc");
    AddDisk("sdd");
    MSVolumeWrapper raising(std::make_unique<wrappertest::RaisingVolume>(Media("sdc1")));
    // Made while sdd is still present; the raising wrapper sits on a different disk, so the two
    // kinds of failure do not mix.
    const auto lost = VolumeWrapper("sdd1");
    ASSERT_TRUE(lost);
    machine.removeDisk("sdd");
    const std::vector<std::pair<const char*, std::function<bool(MSVolumeWrapper&)>>> actions = {
        {"mount", [](MSVolumeWrapper& v) { return v.mount(); }},
        {"unmount", [](MSVolumeWrapper& v) { return v.unmount(); }},
        {"unmountForced", [](MSVolumeWrapper& v) { return v.unmountForced(); }},
        {"unmountWithTimeout", [](MSVolumeWrapper& v) { return v.unmountWithTimeout(8); }},
        {"renameLabel", [](MSVolumeWrapper& v) { return v.renameLabel("X"); }},
    };
    // Both wrappers go through the same table, so an action added to it is checked against an
    // exception and against a lost disk at once.
    for (const auto& [name, run] : actions) {
        EXPECT_FALSE(run(raising)) << name;
        EXPECT_FALSE(run(*lost)) << name;
    }
    EXPECT_EQ(raising.usedBytes(), 0u);
    // Stricter than the comparison with "" used above for the unmounted volume, which a null
    // QString would pass as well as an empty one.
    EXPECT_TRUE(raising.mountedPath().isNull());
    EXPECT_EQ(lost->usedBytes(), 0u);
}

TEST_F(RegistryWrappersTest, RenameLabelNoticesArePairedWhateverTheOutcome) {
    AddDisk("sdb");
    AddDisk("sdc");
    const auto volume = VolumeWrapper("sdb1");
    ASSERT_TRUE(volume);
    MSVolumeWrapper raising(std::make_unique<wrappertest::RaisingVolume>(Media("sdc1")));
    // The expected log for each row: one notice before and one after, so a listener that has been
    // told of a coming change is also told when it is over, even if the label stayed the same.
    const std::vector<std::string> paired = {"aboutToChange", "changed"};

    // The rows run in order and build on each other. The refused one uses the volume that the
    // first has renamed, so its label afterwards is "NEWNAME", while the raising wrapper sits on a
    // second disk whose label is still "CARD".
    struct Case {
        const char* what;
        MSVolumeWrapper* wrapper;
        std::function<void()> prepare;
        bool renamed;
        const char* labelAfter;
    } cases[] = {
        {"renamed", volume.get(), [] {}, true, "NEWNAME"},
        {"refused", volume.get(),
         [this] { arb().setAnswer(DiskOp::Rename, "sdb1", SimDiskAnswer::refuse(platform::kDiskStatusBusy)); }, false,
         "NEWNAME"},
        {"raised", &raising, [] {}, false, "CARD"},
    };
    for (const Case& c : cases) {
        wrappertest::SignalLog log;
        std::string labelSeenBefore;
        QObject::connect(c.wrapper, &MSVolumeWrapper::volumeLabelAboutToChange,
                         [&] { labelSeenBefore = c.wrapper->volumeLabel().toStdString(); });
        log.follow(c.wrapper, &MSVolumeWrapper::volumeLabelAboutToChange, "aboutToChange");
        log.follow(c.wrapper, &MSVolumeWrapper::volumeLabelChanged, "changed");
        // Runs just before the rename, so the refusal set by the second row cannot touch the
        // first, which has to succeed.
        c.prepare();
        // The failing rows ask for "OTHER", so a rename that went through in spite of its false
        // answer would show in the label check. Comparing with a std::string compares the text and
        // not the pointers.
        EXPECT_EQ(c.wrapper->renameLabel(c.what == std::string("renamed") ? "NEWNAME" : "OTHER"), c.renamed) << c.what;
        EXPECT_EQ(log.names, paired) << c.what;
        EXPECT_EQ(c.wrapper->volumeLabel().toStdString(), c.labelAfter) << c.what;
        // The connected lambda refers to locals of this pass, and the first two rows share a
        // wrapper. Left connected, the second rename would call into variables that no longer
        // exist.
        QObject::disconnect(c.wrapper, nullptr, nullptr, nullptr);
    }
}

}  // namespace
