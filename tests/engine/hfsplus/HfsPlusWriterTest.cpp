// The Mac OS Extended (journaled) image of one volume: written on sparse images of a few sizes
// and sector sizes, judged by 7zz (which reads HFS Plus), blkid and the engine's own reader of
// the written structures; the reader's findings on damaged volumes; the limits refused before
// anything is written.
#include "engine/support/SparseImageSupport.h"
#include "engine/support/FatImageSupport.h"

#include "engine/base/ErrorCodes.h"
#include "engine/base/KivUtilityException.h"
#include "engine/hfsplus/HfsPlusData.h"
#include "engine/hfsplus/HfsPlusReader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using kivutill::HfsPlusData;
using kivutill::HfsPlusReader;
using kivutill::KivUtilityException;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kTiB = 1ull << 40;
// 2026-12-13 01:30:27 UTC.
constexpr std::int64_t kCreated = 1797125427;

// Reads the volume back through the reader's callback, so the reader sees the file only by offset
// and length. The lambda reports success only when pread returns the full length; a read that runs
// past the end of the file therefore counts as failed rather than as short data. The open is
// checked with EXPECT because ASSERT cannot be used in a function that returns a value. With a bad
// descriptor each pread fails, and the callback tells the reader so.
HfsPlusReader::Report checkFile(const std::string& path, std::uint64_t bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const auto report = HfsPlusReader::check(
        [fd](std::uint64_t offset, std::size_t len, std::uint8_t* out) {
            return ::pread(fd, out, len, static_cast<off_t>(offset)) == static_cast<ssize_t>(len);
        },
        bytes);
    ::close(fd);
    return report;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// The label is held twice: as the UTF-16 units given to the writer and compared with the reader's,
// and as the UTF-8 bytes that the tools print. In the non-Latin row, three units become nine
// bytes.
struct Row {
    const char* name;
    std::uint32_t sectorSize;
    std::uint64_t bytes;
    std::u16string label;
    std::string labelUtf8;
    std::uint32_t blockSize;
};

TEST(HfsPlusWriter, VolumesJudgedBySevenZipBlkidAndTheReader) {
    // A missing tool fails the test instead of skipping it, so a run cannot pass without these
    // outside judgements.
    for (const char* name : {"7zz", "blkid"})
        ASSERT_FALSE(fattest::tool(name).empty()) << name << " is not installed";
    const devtest::TempDir dir;
    // The fourth row is close to the limit for 4096-byte blocks: 2^44 - 2^20 bytes make 2^32 - 256
    // blocks, which a 32-bit count still holds. The sector size varies between 512, 2048 and 4096
    // while the expected block size stays 4096.
    const std::vector<Row> rows = {
        {"64 MiB", 512, 64 * kMiB, u"Untitled", "Untitled", 4096},
        {"8 GiB, 4096-byte sectors", 4096, 8 * kGiB, u"Take 1", "Take 1", 4096},
        {"3 TiB", 512, 3 * kTiB, u"Vandrel", "Vandrel", 4096},
        {"16 TiB less 1 MiB", 512, 16 * kTiB - kMiB, u"Big", "Big", 4096},
        {"non-Latin label", 2048, 200 * kMiB, u"\u30E9\u30D9\u30EB", "\xE3\x83\xA9\xE3\x83\x99\xE3\x83\xAB", 4096},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HfsPlusData image(row.sectorSize, row.bytes, row.label, kCreated, 7200, 0x0123456789ABCDEFull);
        EXPECT_EQ(image.blockSize(), row.blockSize);
        ASSERT_TRUE(image.initData());
        const std::string path = dir / "volume.img";
        sparsetest::writeSparse(image, path, row.bytes);

        const auto report = checkFile(path, row.bytes);
        EXPECT_TRUE(report.sound()) << joined(report.problems);
        EXPECT_EQ(report.label, row.label);
        EXPECT_TRUE(report.journaled);
        // For the 64 MiB row this is 67108864 / 4096 = 16384 blocks. The free count is then
        // compared with the writer's own, so both sides must agree on which blocks the structures
        // take.
        EXPECT_EQ(report.totalBlocks, row.bytes / row.blockSize);
        EXPECT_EQ(report.freeBlocks, image.freeBlocks());

        // The command ends in "-s " so that the tag name can be appended. -p probes the file
        // itself instead of the cache, and -o value prints the bare value, which is why whole
        // outputs can be compared.
        const std::string blkid = fattest::tool("blkid") + " -p -o value -s ";
        EXPECT_EQ(fattest::run(blkid + "TYPE " + fattest::quote(path)).output, "hfsplus\n");
        EXPECT_EQ(fattest::run(blkid + "LABEL " + fattest::quote(path)).output, row.labelUtf8 + "\n");

        // 7zz lists the volume (its label as the root folder's name) and nothing in it.
        const auto list = fattest::run("LC_ALL=C.UTF-8 " + fattest::tool("7zz") + " l " + fattest::quote(path));
        EXPECT_EQ(list.rc, 0) << list.output;
        EXPECT_NE(list.output.find("Type = HFS"), std::string::npos) << list.output;
        EXPECT_NE(list.output.find("Method = HFS+"), std::string::npos) << list.output;
        // This is the attribute column of a directory. The label is searched for with two spaces
        // before it and a line end after it, so a longer name ending in the label, or one starting
        // with it, does not match.
        EXPECT_NE(list.output.find(" D....  "), std::string::npos) << list.output;
        EXPECT_NE(list.output.find("  " + row.labelUtf8 + "\n"), std::string::npos) << list.output;
        EXPECT_NE(list.output.find("0 files, 1 folders"), std::string::npos) << list.output;
        // The time is printed for information only; no limit is asserted on it.
        const auto started = std::chrono::steady_clock::now();
        const auto test = fattest::run(fattest::tool("7zz") + " t " + fattest::quote(path));
        std::printf("%s: 7zz t %.2f s\n", row.name,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        EXPECT_EQ(test.rc, 0) << test.output;
        ::unlink(path.c_str());
    }
}

// Exactly 16 TiB (2^32 blocks of 4096 bytes would not be counted): blocks and B-tree nodes of
// 8192 bytes, the label still found by blkid, which looks for the catalog's leaf by its block.
// Written on tmpfs, where a sparse file may be that long (on ext4 it may not).
TEST(HfsPlusWriter, SixteenTiBTakesLargerBlocks) {
    // The process id keeps test processes running at the same time from sharing one image.
    const std::string path = "/dev/shm/orlune-hfsplus-" + std::to_string(::getpid()) + ".img";
    const std::uint64_t bytes = 16 * kTiB;
    {
        // Tries the length before any image is built. Where it cannot be set, the file is removed
        // and the test skipped, since that says nothing about the writer.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool fits = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
        if (fd >= 0) ::close(fd);
        if (!fits) {
            ::unlink(path.c_str());
            GTEST_SKIP() << "no file system here holds a sparse file of 16 TiB";
        }
    }
    HfsPlusData image(512, bytes, u"Sixteen", kCreated, 0, 0);
    EXPECT_EQ(image.blockSize(), 8192u);
    EXPECT_EQ(image.nodeSize(), 8192u);
    ASSERT_TRUE(image.initData());
    sparsetest::writeSparse(image, path, bytes);
    const auto report = checkFile(path, bytes);
    EXPECT_TRUE(report.sound()) << joined(report.problems);
    // 2^44 bytes / 2^13 bytes a block = 2^31 blocks.
    EXPECT_EQ(report.totalBlocks, 1u << 31);
    const std::string blkid = fattest::tool("blkid") + " -p -o value -s ";
    EXPECT_EQ(fattest::run(blkid + "LABEL " + fattest::quote(path)).output, "Sixteen\n");
    const auto list = fattest::run(fattest::tool("7zz") + " l " + fattest::quote(path));
    EXPECT_NE(list.output.find("  Sixteen\n"), std::string::npos) << list.output;
    ::unlink(path.c_str());
}

// The reader finds what is wrong: each damage, made on a sound volume, is reported.
TEST(HfsPlusWriter, TheReaderReportsDamage) {
    const devtest::TempDir dir;
    const std::uint64_t bytes = 64 * kMiB;
    HfsPlusData image(512, bytes, u"Damaged", kCreated, 0, 0);
    ASSERT_TRUE(image.initData());
    const std::uint32_t b = image.blockSize();
    // One byte written at an absolute offset of the volume. The value has to differ from the byte
    // already there, or the volume stays sound and no finding can appear.
    struct Damage {
        const char* name;
        std::uint64_t offset;
        std::uint8_t value;
        const char* finding;
    };
    const std::uint64_t bitmap = std::uint64_t{image.allocationFile().startBlock} * b;
    const std::uint64_t journal = std::uint64_t{image.journal().startBlock} * b;
    const std::uint64_t catalog = std::uint64_t{image.catalogFile().startBlock} * b;
    // The offsets point into big-endian fields, often at the low byte: 1024 + 51 is the last byte
    // of the free count at 48 in the volume header. Bitmap byte 1000 covers blocks 8000 to 8007,
    // and 0x01 marks 8007. The thread offset skips the header node, a 14-byte node descriptor, the
    // folder's key (8 + 14 bytes, for the seven units of "Damaged"), its 88-byte record, the
    // thread's 8-byte key and 10 bytes up to its name. A label of another length moves it.
    const Damage damages[] = {
        {"a free block marked", bitmap + 1000, 0x01, "marked but unused"},
        {"free count", 1024 + 51, 0x00, "free block count"},
        {"alternate header", bytes - 1024 + 60, 0x77, "alternate volume header"},
        {"journal checksum", journal + 36, 0x00, "journal header checksum"},
        {"catalog free nodes", catalog + 14 + 29, 0x00, "free node count"},
        {"root thread name", catalog + 4096 + 14 + 8 + 14 + 88 + 8 + 10, 'X', "root thread record"},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        const std::string path = dir / "volume.img";
        // The image is written anew for each damage and checked as sound first, so that a finding
        // comes from this one byte and not from the damage before it. Other findings may appear
        // beside the expected one.
        sparsetest::writeSparse(image, path, bytes);
        ASSERT_TRUE(checkFile(path, bytes).sound());
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_EQ(::pwrite(fd, &d.value, 1, static_cast<off_t>(d.offset)), 1);
        ::close(fd);
        const auto report = checkFile(path, bytes);
        EXPECT_NE(joined(report.problems).find(d.finding), std::string::npos) << joined(report.problems);
    }
}

TEST(HfsPlusWriter, LimitsAreRefusedWhenTheLayoutIsComputed) {
    struct Case {
        const char* name;
        std::uint32_t sectorSize;
        std::uint64_t bytes;
        std::u16string label;
        std::uint32_t code;
    };
    // Each row breaks one rule. 64 MiB + 512 is whole in sectors of 512 bytes but not of 4096, and
    // 256 units is one more than the longest label accepted below.
    const Case cases[] = {
        {"too small for its structures", 512, 8 * kMiB, u"x", kivutill::KIV_ERR_NO_MEMORY},
        {"sector size 520", 520, 64 * kMiB, u"x", kivutill::KIV_ERR_NO_MEMORY},
        {"not whole sectors", 4096, 64 * kMiB + 512, u"x", kivutill::KIV_ERR_NO_MEMORY},
        {"empty label", 512, 64 * kMiB, u"", kivutill::KIV_ERR_VOLUME_LABEL},
        {"label of 256 units", 512, 64 * kMiB, std::u16string(256, u'A'), kivutill::KIV_ERR_VOLUME_LABEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // The constructor itself must throw; initData is not called. Both codes are compared,
            // so a refusal for the wrong reason fails too.
            HfsPlusData image(c.sectorSize, c.bytes, c.label, kCreated, 0, 0);
            ADD_FAILURE() << "accepted";
        } catch (const KivUtilityException& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.gldCode(), 30);
        }
    }
    // The accepted side of the same limits: 255 units, and 2^44 - 4096 bytes, which is 2^32 - 1
    // blocks, the largest count 32 bits can hold.
    EXPECT_NO_THROW(HfsPlusData(512, 64 * kMiB, std::u16string(255, u'A'), kCreated, 0, 0));
    EXPECT_EQ(HfsPlusData(512, 16 * kTiB - 4096, u"x", kCreated, 0, 0).blockSize(), 4096u);
}

} // namespace
