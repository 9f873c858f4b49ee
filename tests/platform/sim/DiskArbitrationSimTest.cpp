// Disk arbitration on the simulated machine: descriptions, requests and their programmed
// answers, claims, events, delivery through the dispatcher, time-outs and late answers.
#include "platform/Clock.h"
#include "platform/DiskSession.h"
#include "platform/Records.h"
#include "platform/sim/SimMachine.h"
#include "platform/sim/SimPartitionTable.h"
#include "platform/sim/SimUserClients.h"

#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using platform::Disk;
using platform::DiskDescription;
using platform::DiskMatch;
using platform::DiskOp;
using platform::DiskSession;
using platform::DiskWaitResult;
using platform::Dissenter;
using platform::sim::DiskSpec;
using platform::sim::SimDiskAnswer;

constexpr std::uint64_t kMiB = 1ULL << 20;

// Device-tree paths of the test card's media: a disk of its own gets its own drive chain.
constexpr char kSdbMediaPath[] = "IOService:/IOSCSIPeripheralDeviceType00@sdb/IOBlockStorageServices/"
                                 "Tavo MOLA-KR42 Card Media";
// Below the medium come the scheme and then the partition, written as name@location, where the
// location is the partition number.
constexpr char kSdb1MediaPath[] = "IOService:/IOSCSIPeripheralDeviceType00@sdb/IOBlockStorageServices/"
                                  "Tavo MOLA-KR42 Card Media/FDisk_partition_scheme/sdb1@1";

// Runs a command through the shell and tells whether it exited with 0; a missing tool counts as a
// failure like any other. The sbin folders are added because the mkfs tools often live there and
// an ordinary user's PATH may lack them. The command is passed as it stands, so callers must give
// it in shell form.
bool runTool(const std::string& command) {
    const std::string line = "PATH=\"$PATH:/usr/sbin:/sbin\" " + command + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
}

// Stores v low byte first, as MBR fields are kept: 30720 (0x7800) becomes 00 78 00 00. The buffer
// must have four bytes from at onwards.
void putLe32At(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Writes an MBR with one primary partition entry into the first sector of an image.
void writeMbr(const std::string& image, std::uint8_t type, std::uint32_t startLba, std::uint32_t sectors) {
    std::vector<std::uint8_t> mbr(512, 0);
    mbr[446 + 4] = type;
    putLe32At(mbr, 446 + 8, startLba);
    putLe32At(mbr, 446 + 12, sectors);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    // This mode keeps the rest of the image but does not create a file, so the image must exist
    // already; the callers run makeSparse first.
    std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
    f.write(reinterpret_cast<const char*>(mbr.data()), static_cast<std::streamsize>(mbr.size()));
}

// Replaces the whole file: the old content is cut off, so the image ends up exactly as long as the
// bytes given, whatever size it had before.
void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Gives an image that has its full size but no data written. An existing file is removed first so
// that none of its content survives, and growing an empty file leaves a hole that reads as zeros.
void makeSparse(const std::string& path, std::uint64_t size) {
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary).close();
    std::filesystem::resize_file(path, size);
}

// Receives appeared/disappeared callbacks: the disk's name and the description the session
// gives for it inside the callback.
struct Events {
    // May be null; recordEvent then stores an empty description for the event. The two vectors
    // below grow together, so the same index means the same event.
    DiskSession* session = nullptr;
    std::vector<std::string> names;
    std::vector<std::optional<DiskDescription>> descriptions;
};

// The description is fetched inside the callback because that is the moment at which a disk that
// has gone can still be described. The function and its context pointer together name a
// registration, which is how the tests unregister it.
void recordEvent(const Disk& disk, void* context) {
    auto* e = static_cast<Events*>(context);
    e->names.push_back(disk.bsdName());
    e->descriptions.push_back(e->session ? e->session->copyDescription(disk) : std::nullopt);
}

// Each test gets a fresh machine, folder and dispatcher and adds its own disks; just the formatted
// template image is shared by the suite, because making it needs an external tool.
class SimDiskArbitrationTest : public ::testing::Test {
protected:
    // A 16 MiB card image: one MBR partition (type 0x0C) from 1 MiB to the end, holding a FAT
    // volume labelled "CARD". Made once; each test copies it.
    static void SetUpTestSuite() {
        s_templateDir = new platformtest::TempDir();
        s_template = s_templateDir->file("card.img");
        makeSparse(s_template, 16 * kMiB);
        // The partition runs to the end of the image: 2048 + 30720 = 32768 sectors of 512 bytes,
        // which is 16 MiB.
        writeMbr(s_template, 0x0C, 2048, 30720);
        // mkfs.fat takes the offset in sectors and the size in 1 KiB blocks: 2048 sectors are 1
        // MiB, and 15360 blocks are the 15 MiB of the partition. The result is kept so that SetUp
        // can skip the tests where the tool is missing.
        s_haveFat = runTool("mkfs.fat -F 16 -n CARD --offset=2048 " + s_template + " 15360");
    }
    static void TearDownTestSuite() {
        delete s_templateDir;
        s_templateDir = nullptr;
    }

    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so a machine without the tool
        // reports skipped tests, not failures from an unformatted card.
        if (!s_haveFat) GTEST_SKIP() << "mkfs.fat (dosfstools) is missing";
        arb().setVolumesFolder(dir.file("volumes"));
    }

    platform::sim::SimDiskArbitration& arb() { return machine.diskArbitration(); }

    // Copies the template under the disk's name and describes it. A test may write into its copy
    // without touching the template or another disk. The model is padded with spaces that the
    // descriptions are expected to drop.
    DiskSpec cardSpec(const std::string& name) {
        const std::string image = dir.file(name + ".img");
        // Overwriting lets a test add a disk of the same name again after removing it; without the
        // option copy_file would fail on the image left from the first time.
        std::filesystem::copy_file(s_template, image, std::filesystem::copy_options::overwrite_existing);
        DiskSpec spec;
        spec.name = name;
        spec.image = image;
        spec.vendor = "Tavo";
        spec.model = "MOLA-KR42 Card  ";
        spec.partitions = {{1 * kMiB, 15 * kMiB}};
        return spec;
    }

    // A removable card has its volume mounted on arrival and can be ejected; a fixed one starts
    // unmounted. Tests choose the flag by the state they need to begin from.
    void addCard(const std::string& name, bool removable, bool readOnly = false, bool cardDriverClient = false) {
        DiskSpec spec = cardSpec(name);
        spec.removable = removable;
        spec.readOnly = readOnly;
        spec.cardDriverClient = cardDriverClient;
        machine.addDisk(spec);
    }

    // Looks the disk up by name each time, so it describes whatever bears that name now. Empty
    // means either that there is no such disk or that it has no description.
    std::optional<DiskDescription> describe(DiskSession& s, const std::string& name) {
        auto disk = s.diskFromBsdName(name);
        if (!disk) return std::nullopt;
        return s.copyDescription(*disk);
    }

    std::string volumePath(const std::string& name) { return dir.file("volumes") + "/" + name; }

    static inline platformtest::TempDir* s_templateDir = nullptr;
    static inline std::string s_template;
    static inline bool s_haveFat = false;

    // Members are destroyed in reverse order: the dispatcher first, then the machine, and last the
    // folder with the images the machine's disks use. Sessions are locals of the test bodies, so
    // they are gone before any of these.
    platformtest::TempDir dir;
    platform::sim::SimMachine machine;
    platform::QueueDispatcher dispatcher;
};

// Compares complete descriptions, so fields left unset in the expected value must be unset in the
// real one too, such as the volume fields of the whole disk.
TEST_F(SimDiskArbitrationTest, DescribesWholeDiskAndPartition) {
    addCard("sdb", false);
    DiskSession s(arb());

    const auto whole = describe(s, "sdb");
    ASSERT_TRUE(whole);
    DiskDescription expected;
    expected.mediaKind = "IOMedia";
    expected.mediaWhole = true;
    expected.mediaRemovable = false;
    expected.mediaEjectable = false;
    expected.mediaWritable = true;
    expected.mediaPath = kSdbMediaPath;
    expected.bsdName = "sdb";
    expected.mediaSize = static_cast<std::int64_t>(16 * kMiB);
    expected.mediaBlockSize = 512;
    expected.mediaName = "Tavo MOLA-KR42 Card Media";
    expected.mediaContent = "FDisk_partition_scheme";
    expected.deviceVendor = "Tavo";
    expected.deviceModel = "MOLA-KR42 Card";
    EXPECT_EQ(*whole, expected);

    // The name may carry the /dev/ prefix. The expected value is reused from the whole disk: what
    // is not changed below, such as vendor, model, block size and the removable flag, must be the
    // same for the partition.
    const auto part = describe(s, "/dev/sdb1");
    ASSERT_TRUE(part);
    expected.mediaWhole = false;
    expected.mediaPath = kSdb1MediaPath;
    expected.bsdName = "sdb1";
    expected.mediaSize = static_cast<std::int64_t>(15 * kMiB);
    expected.mediaName = "sdb1";
    expected.mediaContent = "Windows_FAT_32";
    // The volume kind is "msdos" here, while the mount table gives the file system type of the
    // same volume as "vfat", as MountAndUnmountVolumes checks.
    expected.volumeKind = "msdos";
    expected.volumeName = "CARD";
    EXPECT_EQ(*part, expected);
}

// A node's description is kept until its image is written again: a write through the machine's
// nodes shows at once, one by a writer outside the machine once the image's times have moved
// (they move in the kernel's clock ticks, hence the pause), and without a write the same
// description comes back.
TEST_F(SimDiskArbitrationTest, DescriptionKeptUntilTheImageIsWrittenAgain) {
    addCard("sdb", false);
    DiskSession s(arb());
    ASSERT_EQ(describe(s, "sdb1")->volumeName, "CARD");
    EXPECT_EQ(describe(s, "sdb1")->volumeName, "CARD");

    const std::string image = dir.file("sdb.img");
    // Keeps the partition's first sector, found at 1 MiB in the image, so that it can be put back
    // later byte for byte.
    std::vector<char> bootSector(512);
    {
        std::ifstream in(image, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(1 * kMiB));
        in.read(bootSector.data(), 512);
    }
    // Through the machine: the partition's boot sector wiped.
    const int fd = machine.nodes().open("/dev/sdb1", O_RDWR);
    ASSERT_GE(fd, 0);
    const std::vector<char> zeros(512, 0);
    // Offset 0 of sdb1 is byte 1 MiB of the image. Wiping this one sector is enough to make the
    // volume unrecognisable while the MBR in sector 0 stays.
    ASSERT_EQ(machine.nodes().pwrite(fd, zeros.data(), zeros.size(), 0), 512);
    machine.nodes().close(fd);
    auto wiped = describe(s, "sdb1");
    ASSERT_TRUE(wiped);
    EXPECT_FALSE(wiped->volumeKind);
    EXPECT_FALSE(wiped->volumeName);
    // The whole disk still shows its scheme, since the write did not touch the partition table.
    EXPECT_EQ(describe(s, "sdb")->mediaContent, "FDisk_partition_scheme");

    // Outside the machine: the boot sector back.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(static_cast<std::streamoff>(1 * kMiB));
        out.write(bootSector.data(), 512);
    }
    const auto back = describe(s, "sdb1");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->volumeKind, "msdos");
    EXPECT_EQ(back->volumeName, "CARD");
}

// A disk whose image holds no data (a new, sparse image) is described without libblkid, and as
// libblkid describes the same zeros written out; a volume then written into the image outside
// the machine shows once the image's times have moved, as any other write outside it.
TEST_F(SimDiskArbitrationTest, SparseDiskDescribedAsItsZerosUntilAVolumeIsWritten) {
    // Adds a 16 MiB disk that reads as zeros in either case: left as a hole, or with every zero
    // written out. It returns the image's path so that the test can format it later.
    auto add = [&](const std::string& name, bool written) {
        const std::string image = dir.file(name + ".img");
        makeSparse(image, 16 * kMiB);
        if (written) {
            std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
            const std::vector<char> zeros(16 * kMiB, 0);
            f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
        }
        DiskSpec spec;
        spec.name = name;
        spec.image = image;
        spec.vendor = "Tavo";
        spec.model = "MOLA-KR42 Card  ";
        machine.addDisk(spec);
        return image;
    };
    const std::string sparse = add("sdc", false);
    add("sdd", true);
    DiskSession s(arb());
    auto hole = describe(s, "sdc");
    auto zeros = describe(s, "sdd");
    ASSERT_TRUE(hole);
    ASSERT_TRUE(zeros);
    // Checked before the comparison below, which would also pass if both disks were wrongly given
    // the same content or volume kind.
    EXPECT_FALSE(hole->mediaContent);
    EXPECT_FALSE(hole->volumeKind);
    // These fields can follow from the disk's own name, so they are made equal first; all the
    // others must then match by themselves.
    zeros->bsdName = hole->bsdName;
    zeros->mediaPath = hole->mediaPath;
    zeros->mediaName = hole->mediaName;
    EXPECT_EQ(*hole, *zeros);

    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Formats the image from its first sector, with no partition table, so the volume belongs to
    // the whole disk sdc.
    ASSERT_TRUE(runTool("mkfs.fat -F 16 -n BLANK " + sparse));
    const auto fat = describe(s, "sdc");
    ASSERT_TRUE(fat);
    EXPECT_EQ(fat->volumeKind, "msdos");
    EXPECT_EQ(fat->volumeName, "BLANK");
}

// libblkid's ZFS and XFS-log probers are left out only where they can find nothing: a disk
// with a partition table reads as its scheme, and the same disk with uberblocks in the ring of
// its first or its last label reads as a ZFS member, with an XFS log record header in a sector
// of its first 256 KiB as an external XFS log, as libblkid reads them.
TEST_F(SimDiskArbitrationTest, ProbersLeftOutOnlyWhereTheyCanFindNothing) {
    struct Case {
        const char* what;
        std::uint64_t size;
        std::uint64_t at;  // where the signature goes; 0: none
        bool zfs;          // four uberblocks, else an XFS log record header
    };
    constexpr std::uint64_t kZfsDisk = 80 * kMiB;
    // A ZFS label is 256 KiB and its uberblock ring is the second half. The first label starts the
    // disk, so its ring begins at 128 KiB; the last one ends the disk, so its ring begins 128 KiB
    // before the end. For the XFS log, byte 4096 is sector 8, and 256 KiB less 512 bytes is sector
    // 511, the last one inside the range.
    const Case cases[] = {
        {"no signature", kZfsDisk, 0, true},
        {"uberblocks in the first label's ring", kZfsDisk, 128 * 1024, true},
        {"uberblocks in the last label's ring", kZfsDisk, kZfsDisk - 128 * 1024, true},
        {"XFS log record header in sector 8", 16 * kMiB, 4096, false},
        {"XFS log record header in the last sector scanned", 16 * kMiB, 256 * 1024 - 512, false},
    };
    // XFS keeps its on-disk numbers big-endian, the other way round from the MBR fields.
    auto be32 = [](std::uint32_t v) {
        return std::vector<char>{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                                 static_cast<char>(v)};
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Names the disks sdc, sdd and so on, one for each case, because the earlier disks stay in
        // the machine.
        const std::string name = std::string("sd") + static_cast<char>('c' + n++);
        const std::string image = dir.file(name + ".img");
        makeSparse(image, c.size);
        // Every case has this valid table, including those with a signature, so an unset content
        // below is due to the signature. The partition ends at sector 22048, just under 11 MiB,
        // and so fits the smaller disks too.
        writeMbr(image, 0x83, 2048, 20000);
        if (c.at != 0) {
            std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
            auto put = [&](std::uint64_t at, const std::vector<char>& bytes) {
                f.seekp(static_cast<std::streamoff>(at));
                f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            };
            if (c.zfs) {
                // Writes four uberblocks 1 KiB apart: for the first label they start at 128, 129,
                // 130 and 131 KiB.
                for (std::uint64_t i = 0; i < 4; ++i)
                    put(c.at + i * 1024, {0x0c, static_cast<char>(0xb1), static_cast<char>(0xba), 0, 0, 0, 0, 0});
            } else {
                put(c.at, be32(0xFEEDBABE));  // magic
                put(c.at + 8, be32(1));       // version
                put(c.at + 12, be32(512));    // length of the record
                put(c.at + 300, be32(1));     // format: Linux little-endian
            }
        }
        DiskSpec spec;
        spec.name = name;
        spec.image = image;
        machine.addDisk(spec);
        DiskSession s(arb());
        const auto d = describe(s, name);
        ASSERT_TRUE(d);
        // A disk recognised as a ZFS member or an XFS log is no longer read as partitioned, even
        // though its MBR is still there.
        if (c.at != 0)
            EXPECT_FALSE(d->mediaContent);
        else
            EXPECT_EQ(d->mediaContent, "FDisk_partition_scheme");
    }
}

// Which windows of an image hold no data: a hole, past the end, or empty; one byte of data
// anywhere inside makes a window one to read. Which hold only zeros, written or not.
TEST(SimWindowIsHole, TellsWindowsWithoutData) {
    platformtest::TempDir dir;
    const std::string image = dir.file("holes.img");
    makeSparse(image, 8 * kMiB);
    {
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        // Puts a single byte into the middle of the 8 MiB hole; the windows below are laid out
        // around it.
        f.seekp(static_cast<std::streamoff>(4 * kMiB));
        f.put('x');
    }
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct Case {
        std::uint64_t start, length;
        bool hole;
    };
    // A window covers start up to but not including start + length: 4 MiB from 0 stops just before
    // the byte, and one more reaches it. The window after the byte starts 64 KiB further on,
    // because a file system allocates whole blocks and the rest of the byte's block counts as data
    // too.
    const Case cases[] = {
        {0, 4 * kMiB, true},                                 // before the data
        {0, 4 * kMiB + 1, false},                            // reaches its first byte
        {4 * kMiB, 1, false},                                // the byte itself
        {3 * kMiB, 2 * kMiB, false},                         // around it
        {4 * kMiB + 64 * 1024, 4 * kMiB - 64 * 1024, true},  // after it, to the end
        {6 * kMiB, 8 * kMiB, true},                          // past the end
        {16 * kMiB, 1 * kMiB, true},                         // wholly past the end
        {4 * kMiB, 0, true},                                 // empty
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::sim::simWindowIsHole(fd, c.start, c.length), c.hole) << c.start << "+" << c.length;
    ::close(fd);

    // Zeros written out are data, but zeros all the same.
    {
        std::fstream f(image, std::ios::in | std::ios::out | std::ios::binary);
        // 64 KiB of zeros at 1 MiB, which lies in a part of the image that was a hole in the cases
        // above.
        const std::vector<char> zeros(64 * 1024, 0);
        f.seekp(static_cast<std::streamoff>(1 * kMiB));
        f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    const int again = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(again, 0);
    // The two questions part here: the written zeros keep the first window from being a hole,
    // while a longer window over the same zeros, up to the byte at 4 MiB, still holds nothing but
    // zeros.
    EXPECT_FALSE(platform::sim::simWindowIsHole(again, 0, 2 * kMiB));
    EXPECT_TRUE(platform::sim::simWindowIsZero(again, 0, 4 * kMiB));
    EXPECT_FALSE(platform::sim::simWindowIsZero(again, 0, 4 * kMiB + 1));
    EXPECT_FALSE(platform::sim::simWindowIsZero(again, 4 * kMiB, 1));
    // The zero test looks at the bytes themselves, so this window may start right after the data
    // byte. It also runs past the end of the image, and the missing part does not count against
    // it.
    EXPECT_TRUE(platform::sim::simWindowIsZero(again, 4 * kMiB + 1, 8 * kMiB));
    ::close(again);
}

TEST_F(SimDiskArbitrationTest, NoDiskForUnknownNamesAndGenericNodes) {
    DiskSpec spec = cardSpec("sdb");
    spec.sgName = "sg1";
    machine.addDisk(spec);
    DiskSession s(arb());
    // Besides generic nodes and unknown names this covers an empty name, a bare prefix, and paths
    // that would lead to a real disk if they were resolved as paths: a name must match as written.
    for (const char* name : {"sg1", "/dev/sg1", "sdz", "", "/dev/", "../sdb", "/dev/sdb/../sdb"})
        EXPECT_FALSE(s.diskFromBsdName(name)) << name;
    EXPECT_EQ(arb().presentDisks(), (std::vector<std::string>{"sdb", "sdb1"}));
}

// Formats one disk per row and checks the kind and label read from it, then mounts the crafted UDF
// volume to compare the names used by the mount table.
TEST_F(SimDiskArbitrationTest, VolumeKindComesFromTheMedium) {
    struct Row {
        const char* name;
        std::function<bool(const std::string& image)> make;  // false: tool missing
        std::optional<std::string> kind;
        std::optional<std::string> label;
    };
    // Returns a maker for a UDF image that carries the given implementation identifier in both
    // descriptors. The text is captured as a pointer, so it has to outlive the rows.
    auto craftedUdf = [](const char* implementation) {
        return [implementation](const std::string& image) {
            platformtest::CraftedUdf udf;
            udf.pvdImplementation = implementation;
            udf.lvdImplementation = implementation;
            writeFile(image, udf.build());
            return true;
        };
    };
    const std::vector<Row> rows = {
        {"sdc", [](const std::string& i) { return runTool("mkfs.fat -n FATVOL " + i); }, "msdos", "FATVOL"},
        {"sdd", [](const std::string& i) { return runTool("mkfs.exfat -L EXVOL " + i); }, "exfat", "EXVOL"},
        {"sde", craftedUdf(platform::kEngineUdfImplementationId), "kivudf", std::nullopt},
        {"sdf", [](const std::string&) { return true; }, std::nullopt, std::nullopt},
    };
    DiskSession s(arb());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string image = dir.file(std::string(row.name) + ".img");
        // The tools take the volume's size from the file, so it must have its 16 MiB first. The
        // crafted UDF image replaces the file altogether, and the blank row leaves it as it is.
        makeSparse(image, 16 * kMiB);
        // A tool missing here is a failure, not a skip, but the remaining rows are still tried.
        if (!row.make(image)) {
            ADD_FAILURE() << "could not make the volume of " << row.name;
            continue;
        }
        DiskSpec spec;
        spec.name = row.name;
        spec.image = image;
        machine.addDisk(spec);
        const auto d = describe(s, row.name);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->volumeKind, row.kind);
        EXPECT_EQ(d->volumeName, row.label);
        EXPECT_FALSE(d->mediaContent) << "a file system on the whole disk is no partition scheme";
    }
    // The engine's UDF volume mounts as "udf" and the mount table reports it as "kivudf".
    auto udf = s.diskFromBsdName("sde");
    ASSERT_TRUE(udf);
    ASSERT_TRUE(s.mountAndWait(*udf, 0, 5s).succeeded());
    auto mounts = machine.topology().mounts();
    ASSERT_TRUE(mounts);
    ASSERT_EQ(mounts->size(), 1U);
    EXPECT_EQ(mounts->front().fsType, "udf");
    EXPECT_EQ(mounts->front().volumeKind, "kivudf");
}

TEST_F(SimDiskArbitrationTest, MountAndUnmountVolumes) {
    addCard("sdb", false);
    DiskSession s(arb());
    auto part = s.diskFromBsdName("sdb1");
    auto whole = s.diskFromBsdName("sdb");
    ASSERT_TRUE(part && whole);

    EXPECT_TRUE(s.mountAndWait(*part, 0, 5s, {"ro"}).succeeded());
    // The mount folder is named after the device, sdb1, not after the volume's label CARD.
    EXPECT_EQ(s.copyDescription(*part)->volumePath, volumePath("sdb1"));
    EXPECT_TRUE(std::filesystem::is_directory(volumePath("sdb1")));
    auto mounts = machine.topology().mounts();
    ASSERT_TRUE(mounts && mounts->size() == 1);
    EXPECT_EQ(mounts->front().device, "/dev/sdb1");
    EXPECT_EQ(mounts->front().fsType, "vfat");
    EXPECT_EQ(mounts->front().mountPoint, volumePath("sdb1"));

    // Mounting what is mounted is done; nothing is mounted twice.
    EXPECT_TRUE(s.mountAndWait(*part, 0, 5s).succeeded());
    EXPECT_EQ(machine.topology().mounts()->size(), 1U);

    EXPECT_TRUE(s.unmountAndWait(*part, platform::kDiskUnmountOptionForce, 5s).succeeded());
    EXPECT_FALSE(s.copyDescription(*part)->volumePath);
    EXPECT_TRUE(std::filesystem::is_directory(volumePath("sdb1"))) << "the volume's files stay";

    const DiskWaitResult again = s.unmountAndWait(*part, 0, 5s);
    // Unmounting twice is answered with a dissenter, unlike mounting twice, which succeeds.
    // Callers that just want the volume gone have to recognise this dissenter.
    EXPECT_TRUE(again.answered);
    EXPECT_TRUE(platform::isNotMountedDissenter(again.dissenter));

    // The whole-disk option reaches the disk's volumes; the whole disk itself has none.
    const DiskWaitResult noFs = s.mountAndWait(*whole, 0, 5s);
    ASSERT_TRUE(noFs.dissenter);
    EXPECT_EQ(noFs.dissenter->status, platform::kDiskStatusUnsupported);
    EXPECT_TRUE(s.mountAndWait(*whole, platform::kDiskMountOptionWhole, 5s).succeeded());
    EXPECT_EQ(s.copyDescription(*part)->volumePath, volumePath("sdb1"));
    // Without the whole-disk option the request concerns the disk itself, so it is refused as not
    // mounted although sdb1 is mounted at this point.
    EXPECT_TRUE(platform::isNotMountedDissenter(s.unmountAndWait(*whole, 0, 5s).dissenter));
    EXPECT_TRUE(s.unmountAndWait(*whole, platform::kDiskUnmountOptionWhole | platform::kDiskUnmountOptionForce, 5s)
                    .succeeded());
    EXPECT_FALSE(s.copyDescription(*part)->volumePath);

    const auto calls = arb().calls();
    // Refused requests are recorded as well. In order: two mounts and two unmounts of sdb1, then
    // for the whole disk a mount without and with the option, and an unmount without and with it.
    // The forced whole unmount is therefore the last, at index 7.
    ASSERT_EQ(calls.size(), 8U);
    EXPECT_EQ(calls[0].op, DiskOp::Mount);
    EXPECT_EQ(calls[0].bsdName, "sdb1");
    EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"ro"}));
    EXPECT_EQ(calls[2].op, DiskOp::Unmount);
    EXPECT_EQ(calls[2].options, platform::kDiskUnmountOptionForce);
    EXPECT_EQ(calls[7].options, platform::kDiskUnmountOptionWhole | platform::kDiskUnmountOptionForce);
}

// What the service shows of the card: a programmed refusal or silence must leave it as it was.
struct Snapshot {
    std::optional<DiskDescription> whole, part;
    bool claimed = false;
    // Compares all three fields, including both complete descriptions, so a change in any
    // described property counts as a change.
    bool operator==(const Snapshot&) const = default;
};

// Runs the five kinds of request against one mounted card, each first refused and then left
// unanswered, and compares the state after each with the state at the start.
TEST_F(SimDiskArbitrationTest, ProgrammedRefusalsAndSilenceChangeNothing) {
    struct Row {
        DiskOp op;
        std::function<DiskWaitResult(DiskSession&, const Disk&, std::chrono::nanoseconds)> run;
    };
    const std::vector<Row> rows = {
        {DiskOp::Mount, [](DiskSession& s, const Disk& d, auto t) { return s.mountAndWait(d, 0, t); }},
        {DiskOp::Unmount, [](DiskSession& s, const Disk& d, auto t) { return s.unmountAndWait(d, 0, t); }},
        {DiskOp::Eject, [](DiskSession& s, const Disk& d, auto t) { return s.ejectAndWait(d, 0, t); }},
        {DiskOp::Claim, [](DiskSession& s, const Disk& d, auto t) { return s.claimAndWait(d, 0, t); }},
        {DiskOp::Rename, [](DiskSession& s, const Disk& d, auto t) { return s.renameAndWait(d, "OTHER", 0, t); }},
    };
    addCard("sdb", true);  // removable: mounted on arrival, ejectable
    DiskSession s(arb());
    auto part = s.diskFromBsdName("sdb1");
    ASSERT_TRUE(part);
    // Looks both disks up anew each time, so a medium that had been ejected would show as an empty
    // description.
    auto snapshot = [&] { return Snapshot{describe(s, "sdb"), describe(s, "sdb1"), s.isClaimed(*part)}; };
    const Snapshot before = snapshot();
    // The volume must be mounted to begin with; otherwise an unmount carried out by mistake would
    // leave nothing to notice.
    ASSERT_TRUE(before.part && before.part->volumePath);

    for (const Row& row : rows) {
        SCOPED_TRACE(platform::diskOpName(row.op));
        // This answer is queued for sdb1 by name; the one below uses an empty name, which applies
        // to whichever disk is asked for.
        arb().queueAnswer(row.op, "sdb1", SimDiskAnswer::refuse(platform::kDiskStatusBusy, std::string("in use")));
        const DiskWaitResult refused = row.run(s, *part, 5s);
        EXPECT_TRUE(refused.answered);
        EXPECT_EQ(refused.dissenter, (Dissenter{platform::kDiskStatusBusy, std::string("in use")}));
        EXPECT_EQ(snapshot(), before);

        // The manual clock replaces the process clock until the end of this round, so the 20 s
        // time-out passes without real waiting and can be measured exactly.
        platform::ManualClock clock;
        platform::ScopedClock useClock(clock);
        arb().queueAnswer(row.op, "", SimDiskAnswer::never());
        const auto start = clock.now();
        const DiskWaitResult silent = row.run(s, *part, 20s);
        EXPECT_FALSE(silent.answered);
        EXPECT_FALSE(silent.dissenter);
        EXPECT_EQ(clock.now() - start, 20s) << "waits exactly the time-out on the process clock";
        EXPECT_EQ(snapshot(), before);
    }
    // Each row made two requests, so five rows give ten calls. Silence is not a late answer:
    // nothing remains to be delivered afterwards.
    EXPECT_EQ(arb().calls().size(), 2 * rows.size());
    EXPECT_EQ(arb().lateAnswers(), 0U);
}

// A queued answer is used up by one request, while a standing one stays until it is cleared. The
// first mount takes the queued answer, and the second falls back to the refusal.
TEST_F(SimDiskArbitrationTest, QueuedAnswersServeOneRequestBeforeTheStandingOne) {
    addCard("sdb", false);
    DiskSession s(arb());
    auto part = s.diskFromBsdName("sdb1");
    ASSERT_TRUE(part);
    arb().setAnswer(DiskOp::Mount, "", SimDiskAnswer::refuse(platform::kDiskStatusNotPermitted));
    // Queued under the device path, while the standing answer names no disk; the mount of sdb1
    // must find it under either form of the name.
    arb().queueAnswer(DiskOp::Mount, "/dev/sdb1", SimDiskAnswer::perform());
    EXPECT_TRUE(s.mountAndWait(*part, 0, 5s).succeeded());
    const auto second = s.mountAndWait(*part, 0, 5s);
    ASSERT_TRUE(second.dissenter);
    EXPECT_EQ(second.dissenter->status, platform::kDiskStatusNotPermitted);
    arb().clearAnswers();
    EXPECT_TRUE(s.mountAndWait(*part, 0, 5s).succeeded());
}

TEST_F(SimDiskArbitrationTest, LateAnswerAfterTheTimeOutIsDroppedSafely) {
    addCard("sdb", true);
    platform::ManualClock clock;
    platform::ScopedClock useClock(clock);
    // The two late answers differ: the one for unmount has no dissenter and will carry the request
    // out, and the one for rename brings a refusal. The checks at the end need both.
    arb().setAnswer(DiskOp::Unmount, "sdb1", SimDiskAnswer::late());
    arb().setAnswer(DiskOp::Rename, "sdb1", SimDiskAnswer::late(Dissenter{platform::kDiskStatusBusy, std::nullopt}));
    {
        DiskSession s(arb());
        auto part = s.diskFromBsdName("sdb1");
        ASSERT_TRUE(part);
        // Both calls give up at the time-out and return unanswered, but their requests stay
        // pending in the service, which is why two late answers are counted below.
        EXPECT_FALSE(s.unmountAndWait(*part, 0, 20s).answered);
        EXPECT_FALSE(s.renameAndWait(*part, "LATE", 0, 20s).answered);
        EXPECT_EQ(arb().lateAnswers(), 2U);
        EXPECT_TRUE(describe(s, "sdb1")->volumePath) << "nothing happens before the answer";
    }
    // The waiting calls and their session are gone; the answers come now (under ASan a write
    // into the dead callers' state would be caught).
    EXPECT_EQ(arb().deliverLateAnswers(), 2U);
    EXPECT_EQ(arb().lateAnswers(), 0U);
    // The first session ended with the block above, so a new one is needed to read the state the
    // late answers left.
    DiskSession s(arb());
    const auto d = describe(s, "sdb1");
    EXPECT_FALSE(d->volumePath) << "a late answer without a dissenter performs the request";
    EXPECT_EQ(d->volumeName, "CARD") << "a late dissenter changes nothing";
}

// Follows one late answer in order: draining before it exists runs nothing, delivering it just
// posts the completion, the next drain runs it, and a second delivery finds nothing left.
TEST_F(SimDiskArbitrationTest, LateAnswerOfAnAsyncRequestIsDeliveredOnceThroughTheDispatcher) {
    addCard("sdb", true);
    DiskSession s(arb());
    s.schedule(dispatcher);
    auto part = s.diskFromBsdName("sdb1");
    ASSERT_TRUE(part);
    arb().queueAnswer(DiskOp::Unmount, "sdb1", SimDiskAnswer::late());
    int completions = 0;
    s.unmount(*part, 0, [&](const Disk& d, const std::optional<Dissenter>& dissenter) {
        ++completions;
        EXPECT_EQ(d.bsdName(), "sdb1");
        // No dissenter: the late answer carried the unmount out, which could succeed because the
        // removable card was mounted on arrival.
        EXPECT_FALSE(dissenter);
    });
    dispatcher.drain();
    EXPECT_EQ(completions, 0);
    EXPECT_EQ(arb().deliverLateAnswers(), 1U);
    EXPECT_EQ(completions, 0) << "the answer waits for the dispatcher";
    dispatcher.drain();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(arb().deliverLateAnswers(), 0U);
    dispatcher.drain();
    EXPECT_EQ(completions, 1);
}

// Counts completions while the session is scheduled, unscheduled, moved to another dispatcher and
// destroyed. The last dissenter shows which request a completion belongs to.
TEST_F(SimDiskArbitrationTest, CompletionsRunOnlyThroughTheDispatcherOfAScheduledSession) {
    addCard("sdb", true);
    int completions = 0;
    std::optional<Dissenter> last;
    auto done = [&](const Disk&, const std::optional<Dissenter>& d) {
        ++completions;
        last = d;
    };
    DiskSession s(arb());
    auto part = s.diskFromBsdName("sdb1");
    ASSERT_TRUE(part);

    s.schedule(dispatcher);
    s.unmount(*part, 0, done);
    EXPECT_EQ(completions, 0) << "answered at once by the sim, but delivered only by the dispatcher";
    // drain returns how many callbacks it ran, so this also shows that the unmount posted exactly
    // one.
    EXPECT_EQ(dispatcher.drain(), 1U);
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(last);

    // Answered while unscheduled: kept, delivered once the session is scheduled again.
    s.unschedule();
    // The volume is already unmounted, so this request is refused. That dissenter, seen after
    // rescheduling, proves that the answer kept is the one to this second request.
    s.unmount(*part, 0, done);
    EXPECT_EQ(dispatcher.drain(), 0U);
    EXPECT_EQ(completions, 1);
    s.schedule(dispatcher);
    dispatcher.drain();
    EXPECT_EQ(completions, 2);
    EXPECT_TRUE(platform::isNotMountedDissenter(last));

    // Posted, then unscheduled before the dispatcher ran it: it waits again.
    s.mount(*part, 0, done);
    s.unschedule();
    dispatcher.drain();
    // The completion was already in the first dispatcher's queue, yet draining that queue does not
    // run it once the session has been unscheduled.
    EXPECT_EQ(completions, 2);
    platform::QueueDispatcher other;
    s.schedule(other);
    // The waiting completion moves to the dispatcher given last; the earlier one gets nothing more
    // from this session.
    EXPECT_EQ(dispatcher.drain(), 0U);
    other.drain();
    EXPECT_EQ(completions, 3);
    EXPECT_FALSE(last);

    // A session destroyed with a completion posted runs nothing.
    {
        DiskSession gone(arb());
        gone.schedule(dispatcher);
        // The reference was obtained through the other session; a disk reference can be used in a
        // request of any session of the same service.
        gone.unmount(*part, 0, done);
    }
    dispatcher.drain();
    EXPECT_EQ(completions, 3);
}

// Covers the outcomes of an eject: busy while a volume is mounted, done once it is not,
// unsupported for a fixed disk, and not found for a disk that has already left.
TEST_F(SimDiskArbitrationTest, EjectRemovesTheMediumOnlyWhenNothingIsMounted) {
    addCard("sdb", true);
    addCard("sdc", false);
    DiskSession s(arb());
    auto whole = s.diskFromBsdName("sdb");
    auto part = s.diskFromBsdName("sdb1");
    auto fixed = s.diskFromBsdName("sdc");
    ASSERT_TRUE(whole && part && fixed);

    // The removable card was mounted on arrival, so its partition keeps the whole disk busy.
    const auto busy = s.ejectAndWait(*whole, 0, 5s);
    ASSERT_TRUE(busy.dissenter);
    EXPECT_EQ(busy.dissenter->status, platform::kDiskStatusBusy);
    ASSERT_TRUE(s.unmountAndWait(*part, 0, 5s).succeeded());
    EXPECT_TRUE(s.ejectAndWait(*part, 0, 5s).succeeded()) << "a partition ejects its disk";
    EXPECT_FALSE(s.diskFromBsdName("sdb"));
    EXPECT_FALSE(s.diskFromBsdName("sdb1"));
    EXPECT_EQ(machine.device("/dev/sdb"), nullptr);

    // The fixed disk was not mounted on arrival, so this refusal comes from the medium not being
    // removable and not from a mount.
    const auto fixedEject = s.ejectAndWait(*fixed, 0, 5s);
    ASSERT_TRUE(fixedEject.dissenter);
    EXPECT_EQ(fixedEject.dissenter->status, platform::kDiskStatusUnsupported);
    // The reference is still held although the disk was ejected; a request made with it is
    // answered with a dissenter and does not wait for the time-out.
    const auto gone = s.ejectAndWait(*whole, 0, 5s);
    ASSERT_TRUE(gone.dissenter);
    EXPECT_EQ(gone.dissenter->status, platform::kDiskStatusNotFound);
}

TEST_F(SimDiskArbitrationTest, ClaimHoldsAnExclusiveDescriptorForItsLife) {
    addCard("sdb", false);
    DiskSession other(arb());
    auto part = other.diskFromBsdName("sdb1");
    ASSERT_TRUE(part);
    // The count is taken once the first session and the reference exist, so later differences come
    // from the claims.
    const int fds = platformtest::openFdCount();
    {
        DiskSession owner(arb());
        ASSERT_TRUE(owner.claimAndWait(*part, 0, 5s).succeeded());
        EXPECT_TRUE(owner.claimAndWait(*part, 0, 5s).succeeded()) << "the owner may claim again";
        EXPECT_TRUE(other.isClaimed(*part));
        // Two claims by the same session are in force here, yet just one descriptor is open:
        // claiming again opens no second one.
        EXPECT_EQ(platformtest::openFdCount(), fds + 1);

        const auto taken = other.claimAndWait(*part, 0, 5s);
        ASSERT_TRUE(taken.dissenter);
        EXPECT_EQ(taken.dissenter->status, platform::kDiskStatusExclusive);
        const auto mount = other.mountAndWait(*part, 0, 5s);
        ASSERT_TRUE(mount.dissenter);
        // The status tells the cases apart: a claim against another session's claim is Exclusive,
        // while a mount against it is Busy.
        EXPECT_EQ(mount.dissenter->status, platform::kDiskStatusBusy);
        EXPECT_FALSE(other.unclaim(*part)) << "someone else's claim stays";
        EXPECT_TRUE(owner.unclaim(*part));
        EXPECT_FALSE(owner.isClaimed(*part));
        EXPECT_EQ(platformtest::openFdCount(), fds);

        ASSERT_TRUE(owner.mountAndWait(*part, 0, 5s).succeeded());
        const auto mounted = owner.claimAndWait(*part, 0, 5s);
        ASSERT_TRUE(mounted.dissenter);
        EXPECT_EQ(mounted.dissenter->status, platform::kDiskStatusBusy) << "no exclusive open under a mount";
        ASSERT_TRUE(owner.unmountAndWait(*part, 0, 5s).succeeded());
        // This claim is left in place at the end of the block, so that the checks below see what
        // the session's destruction releases.
        ASSERT_TRUE(owner.claimAndWait(*part, 0, 5s).succeeded());
    }
    EXPECT_FALSE(other.isClaimed(*part)) << "the session's end releases its claims";
    EXPECT_EQ(platformtest::openFdCount(), fds);

    ASSERT_TRUE(other.claimAndWait(*part, 0, 5s).succeeded());
    // Removal must close the claim's descriptor although the session that holds the claim is still
    // alive.
    machine.removeDisk("sdb");
    EXPECT_EQ(platformtest::openFdCount(), fds) << "the disk's going releases its claim";
}

// Sets a name, clears it, and tries a disk with no file system, then checks what a newly added
// disk of the same name shows.
TEST_F(SimDiskArbitrationTest, RenameSetsTheVolumeName) {
    addCard("sdb", false);
    DiskSession s(arb());
    auto part = s.diskFromBsdName("sdb1");
    auto whole = s.diskFromBsdName("sdb");
    ASSERT_TRUE(part && whole);
    EXPECT_TRUE(s.renameAndWait(*part, "Kartë 1", 0, 5s).succeeded());
    EXPECT_EQ(describe(s, "sdb1")->volumeName, "Kartë 1");
    // An empty name removes the label: the description then has no volume name at all, rather than
    // an empty one.
    EXPECT_TRUE(s.renameAndWait(*part, "", 0, 5s).succeeded());
    EXPECT_FALSE(describe(s, "sdb1")->volumeName);
    const auto noFs = s.renameAndWait(*whole, "X", 0, 5s);
    ASSERT_TRUE(noFs.dissenter);
    EXPECT_EQ(noFs.dissenter->status, platform::kDiskStatusUnsupported);
    // The call log keeps the label asked for even though the request was refused.
    EXPECT_EQ(arb().calls().back().label, "X");

    // The label was the session's, not the medium's: a new arrival reads the medium again.
    machine.removeDisk("sdb");
    addCard("sdb", false);
    EXPECT_EQ(describe(s, "sdb1")->volumeName, "CARD");
}

TEST_F(SimDiskArbitrationTest, AppearedAndDisappearedWithMatchingAndTheLastDescription) {
    DiskSession s(arb());
    // One context for each registration keeps the four kinds of event apart. Each refers to the
    // session, so recordEvent can ask for the description inside the callback.
    Events volumes{&s}, media{&s}, gone{&s}, goneMedia{&s};
    // removableMedia(false) selects volumes and removableMedia(true) whole disks; both want media
    // that are removable, ejectable and writable.
    s.registerAppeared(DiskMatch::removableMedia(false), &recordEvent, &volumes);
    s.registerAppeared(DiskMatch::removableMedia(true), &recordEvent, &media);
    s.registerDisappeared(DiskMatch::removableMedia(false), &recordEvent, &gone);
    s.registerDisappeared(DiskMatch::removableMedia(true), &recordEvent, &goneMedia);
    s.schedule(dispatcher);

    addCard("sdb", true);
    addCard("sdc", false);        // not removable
    // The write-protected card is left out of the events by the match, but it is still mounted on
    // arrival, and read-only, as the checks below show.
    addCard("sdd", true, true);   // write-protected
    EXPECT_TRUE(volumes.names.empty()) << "nothing runs before the dispatcher does";
    dispatcher.drain();
    EXPECT_EQ(volumes.names, (std::vector<std::string>{"sdb1"}));
    EXPECT_EQ(media.names, (std::vector<std::string>{"sdb"}));
    ASSERT_TRUE(volumes.descriptions[0]);
    EXPECT_EQ(volumes.descriptions[0]->volumePath, volumePath("sdb1")) << "removable volumes are mounted on arrival";
    EXPECT_EQ(describe(s, "sdd1")->volumePath, volumePath("sdd1"));
    auto mounts = machine.topology().mounts();
    ASSERT_TRUE(mounts);
    // Two mounts are expected to matter here, sdb1 and sdd1, and just the second may be read-only;
    // the fixed sdc is not mounted on arrival.
    for (const auto& m : *mounts) EXPECT_EQ(m.readOnly, m.device == "/dev/sdd1") << m.device;

    machine.removeDisk("sdb");
    EXPECT_TRUE(gone.names.empty());
    // The name is gone as soon as the disk is removed, before the callback has run; from then on
    // the last description can be reached through the disk handed to the callback.
    EXPECT_FALSE(s.diskFromBsdName("sdb1"));
    dispatcher.drain();
    EXPECT_EQ(gone.names, (std::vector<std::string>{"sdb1"}));
    EXPECT_EQ(goneMedia.names, (std::vector<std::string>{"sdb"}));
    ASSERT_TRUE(gone.descriptions[0]) << "the last description is readable in the callback";
    EXPECT_EQ(gone.descriptions[0]->mediaPath, kSdb1MediaPath);
    EXPECT_EQ(gone.descriptions[0]->volumePath, volumePath("sdb1"));
    EXPECT_EQ(gone.descriptions[0]->volumeName, "CARD");
    ASSERT_TRUE(goneMedia.descriptions[0]);
    EXPECT_EQ(goneMedia.descriptions[0]->mediaPath, kSdbMediaPath);
    EXPECT_FALSE(machine.deviceTree().fromPath(kSdbMediaPath)) << "detached once it disappeared";
}

TEST_F(SimDiskArbitrationTest, PresentDisksRegistrationsAndScheduling) {
    addCard("sdb", true);
    DiskSession s(arb());
    Events ev{&s};
    s.registerAppeared(DiskMatch::removableMedia(false), &recordEvent, &ev);
    // The same function and context are registered twice on purpose. They count as two
    // registrations, so each present volume is reported twice.
    s.registerAppeared(DiskMatch::removableMedia(false), &recordEvent, &ev);
    EXPECT_EQ(dispatcher.drain(), 0U);
    s.schedule(dispatcher);
    dispatcher.drain();
    EXPECT_EQ(ev.names, (std::vector<std::string>{"sdb1", "sdb1"})) << "present disks, once per registration";
    s.schedule(dispatcher);
    EXPECT_EQ(dispatcher.drain(), 0U) << "scheduling again changes nothing";

    // Removes one of the two equal registrations. The next card is therefore reported once, which
    // takes the count from two to three.
    EXPECT_TRUE(s.unregister(&recordEvent, &ev));
    addCard("sdc", true);
    dispatcher.drain();
    EXPECT_EQ(ev.names.size(), 3U);
    EXPECT_EQ(ev.names.back(), "sdc1");

    s.unschedule();
    addCard("sdd", true);
    s.schedule(dispatcher);
    dispatcher.drain();
    EXPECT_EQ(ev.names.size(), 3U) << "events while unscheduled are not kept; the registration was told already";

    // Posted, then unregistered before the dispatcher ran it.
    addCard("sde", true);
    EXPECT_TRUE(s.unregister(&recordEvent, &ev));
    // The second registration was taken away by the line above, so nothing is left to remove and
    // the answer is false.
    EXPECT_FALSE(s.unregister(&recordEvent, &ev));
    dispatcher.drain();
    EXPECT_EQ(ev.names.size(), 3U);

    // A session destroyed with events posted runs nothing.
    Events late{nullptr};
    {
        DiskSession t(arb());
        // Several matching volumes are present, so scheduling this session has events to post; the
        // block's end destroys it before they can run.
        t.registerAppeared(DiskMatch::removableMedia(false), &recordEvent, &late);
        t.schedule(dispatcher);
    }
    dispatcher.drain();
    EXPECT_TRUE(late.names.empty());
}

// An entry handle stands for one arrival of a disk, not for its name: after removal it is
// detached, and a new disk of the same name gets a different one.
TEST_F(SimDiskArbitrationTest, EntryHandlesNameOneAppearance) {
    // The last argument also gives the card a client of the card driver, which the media service
    // looked up below comes from.
    addCard("sdb", false, false, true);
    DiskSession s(arb());
    auto disk = s.diskFromBsdName("sdb");
    ASSERT_TRUE(disk);
    const platform::ServiceHandle entry = s.mediaEntry(*disk);
    // Zero means that there is no entry; mediaEntry returns it again below, once the disk is gone.
    EXPECT_NE(entry, 0U);
    EXPECT_TRUE(s.isEntryAttached(entry));
    EXPECT_EQ(s.diskFromEntry(entry)->bsdName(), "sdb");
    EXPECT_NE(s.mediaEntry(*s.diskFromBsdName("sdb1")), entry);

    const auto media = machine.userClients().services(platform::sim::kSimMediaClass);
    ASSERT_EQ(media.size(), 1U);
    EXPECT_EQ(s.diskFromEntry(media[0])->bsdName(), "sdb") << "the card driver's media entry names its disk";
    EXPECT_FALSE(s.diskFromEntry(0));
    // A number that belongs to no entry gives no disk, just as zero does.
    EXPECT_FALSE(s.diskFromEntry(12345));

    machine.removeDisk("sdb");
    EXPECT_FALSE(s.isEntryAttached(entry));
    EXPECT_EQ(s.mediaEntry(*disk), 0U);
    EXPECT_FALSE(s.copyDescription(*disk)) << "no last description for a reference made by name";
    EXPECT_FALSE(s.diskFromEntry(media[0]));

    addCard("sdb", false);
    auto again = s.diskFromBsdName("sdb");
    ASSERT_TRUE(again);
    // The new disk has the same name and the same kind of image; the entry is what tells it from
    // the old one, so that a reference kept from before cannot reach the new medium.
    EXPECT_NE(again->entry(), entry);
    EXPECT_EQ(s.mediaEntry(*disk), 0U) << "the old reference stays stale";
    EXPECT_FALSE(s.copyDescription(*disk));
}

TEST_F(SimDiskArbitrationTest, RequestForADiskThatIsGoneIsAnsweredNotFound) {
    addCard("sdb", false);
    DiskSession s(arb());
    auto part = s.diskFromBsdName("sdb1");
    ASSERT_TRUE(part);
    machine.removeDisk("sdb");
    // With this answer in force a mount of a present disk would wait the full 5 s and stay
    // unanswered. Getting NotFound shows that a missing disk is noticed before the programmed
    // answers are used.
    arb().setAnswer(DiskOp::Mount, "", SimDiskAnswer::never());
    const auto r = s.mountAndWait(*part, 0, 5s);
    ASSERT_TRUE(r.dissenter);
    EXPECT_EQ(r.dissenter->status, platform::kDiskStatusNotFound);
}

// Uses real time, unlike the tests with a manual clock, to check that the blocking wait itself
// wakes up.
TEST_F(SimDiskArbitrationTest, BlockingWaitOnTheSystemClockEndsAtTheTimeOut) {
    addCard("sdb", false);
    DiskSession s(arb());
    auto part = s.diskFromBsdName("sdb1");
    ASSERT_TRUE(part);
    arb().setAnswer(DiskOp::Mount, "", SimDiskAnswer::never());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.mountAndWait(*part, 0, 50ms).answered);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound is strict, because returning early would be wrong. The upper one is loose,
    // so that a slow or busy machine does not fail the test.
    EXPECT_GE(elapsed, 50ms);
    EXPECT_LT(elapsed, 5s);
    // A negative time-out has already passed when the request is made, so the call returns
    // unanswered at once.
    EXPECT_FALSE(s.mountAndWait(*part, 0, -1s).answered) << "no time-out: no wait";
    arb().clearAnswers();
    // Adding the largest duration to the current time would overflow, so the deadline has to be
    // limited. The standing silence is cleared first, as otherwise this call would have nothing to
    // end it.
    EXPECT_TRUE(s.mountAndWait(*part, 0, std::chrono::nanoseconds::max()).succeeded())
        << "a huge time-out does not overflow the deadline";
}

TEST(DiskMatchTest, EveryKeySetMustBeEqual) {
    // The starting point is a description that meets every key for a removable volume; each row
    // changes at most one field, so a failure points to the key concerned.
    DiskDescription card;
    card.mediaKind = "IOMedia";
    card.mediaWhole = false;
    card.mediaEjectable = true;
    card.mediaRemovable = true;
    card.mediaWritable = true;
    struct Row {
        const char* what;
        std::function<void(DiskDescription&)> change;
        // The expected results of removableMedia(false) and removableMedia(true), in that order.
        // They differ in the whole-medium key, so no row may expect both to be true.
        bool volumes, media;
    };
    const std::vector<Row> rows = {
        {"a removable writable volume", [](DiskDescription&) {}, true, false},
        {"its whole disk", [](DiskDescription& d) { d.mediaWhole = true; }, false, true},
        {"not ejectable", [](DiskDescription& d) { d.mediaEjectable = false; }, false, false},
        {"not removable", [](DiskDescription& d) { d.mediaRemovable = false; }, false, false},
        {"write-protected", [](DiskDescription& d) { d.mediaWritable = false; }, false, false},
        {"another kind", [](DiskDescription& d) { d.mediaKind = "Other"; }, false, false},
        {"writable unknown", [](DiskDescription& d) { d.mediaWritable.reset(); }, false, false},
    };
    for (const Row& row : rows) {
        // Each row works on its own copy, so one row's change does not carry over to the next.
        DiskDescription d = card;
        row.change(d);
        EXPECT_EQ(DiskMatch::removableMedia(false).matches(d), row.volumes) << row.what;
        // In the last row the field is not set at all; a key the match asks for must be present
        // and equal, so an unknown value does not match either.
        EXPECT_EQ(DiskMatch::removableMedia(true).matches(d), row.media) << row.what;
        EXPECT_TRUE(DiskMatch{}.matches(d)) << "an empty dictionary matches every disk";
    }
}

} // namespace
