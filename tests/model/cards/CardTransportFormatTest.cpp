// Whole card formats through each transport, judged by the system's own tools: Kiv UDF by
// udfinfo and 7zz, FAT32 and exFAT by fsck, blkid and the MBR entry sfdisk reads; each with
// its progress total, and a FAT32 format cancelled after its boot sectors. A test whose tool is
// missing is skipped.
#include "model/support/CardLabSupport.h"  // first: see there

#include "model/cards/CardCommandMedia.h"

#include "support/ShellCommand.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <sstream>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace cardlab;
using testsupport::runShell;
using testsupport::shellQuote;

constexpr std::uint64_t kSector = 2048;
constexpr std::uint64_t kCardSectors = 4096ULL * 512;  // EraseBlockSize x TotalCapacity

bool haveTool(const char* name) { return runShell(std::string("command -v ") + name + " >/dev/null 2>&1").status == 0; }

std::string imageOf(const CardLab& lab, const TransportCase& c) { return lab.lab->folder() + "/media/" + c.card + ".img"; }

std::vector<std::uint8_t> readSector(const std::string& image, std::uint64_t sector) {
    std::vector<std::uint8_t> s(kSector, 0xEE);
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return s;
    const ssize_t n = ::pread(fd, s.data(), s.size(), static_cast<off_t>(sector * kSector));
    ::close(fd);
    if (n != static_cast<ssize_t>(s.size())) s.assign(kSector, 0xEE);
    return s;
}

// Copies bytes [offset, offset + length) of image into a new sparse file (its data extents only).
bool copyRange(const std::string& image, std::uint64_t offset, std::uint64_t length, const std::string& out) {
    const int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    const int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && to >= 0 && ::ftruncate(to, static_cast<off_t>(length)) == 0;
    std::vector<char> buffer(1 << 20);
    const auto end = static_cast<off_t>(offset + length);
    for (off_t at = static_cast<off_t>(offset); ok && at < end;) {
        const off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0 || data >= end) break;
        const off_t hole = std::min<off_t>(::lseek(in, data, SEEK_HOLE), end);
        for (off_t p = data; ok && p < hole;) {
            const auto n = static_cast<std::size_t>(std::min<off_t>(hole - p, static_cast<off_t>(buffer.size())));
            ok = ::pread(in, buffer.data(), n, p) == static_cast<ssize_t>(n) &&
                 ::pwrite(to, buffer.data(), n, p - static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
            p += static_cast<off_t>(n);
        }
        at = hole;
    }
    if (in >= 0) ::close(in);
    if (to >= 0) ::close(to);
    return ok;
}

// The lines fsck.fat -n writes for a volume as the card's FAT32 writer leaves it.
bool allowedFat32Remark(const std::string& line, const std::string& part) {
    for (const std::string& prefix :
         {std::string("fsck.fat "), std::string("Label 'Untitled' stored in boot sector is not valid."),
          std::string("  Auto-removing label from boot sector."), std::string("Free cluster summary uninitialized (should be "),
          std::string("Leaving filesystem unchanged."), part + ": 0 files, 1/"})
        if (line.rfind(prefix, 0) == 0) return true;
    return line.empty();
}

int expectedTotal(Transport t) { return onReaderNode(t) ? 100 : 98; }

class CardTransportFormatTest : public testing::TestWithParam<TransportCase> {};

INSTANTIATE_TEST_SUITE_P(Transports, CardTransportFormatTest, testing::ValuesIn(kTransports), transportName);

TEST_P(CardTransportFormatTest, Fat32AndExFatPassTheSystemsChecks) {
    for (const char* tool : {"fsck.fat", "fsck.exfat", "blkid", "sfdisk"})
        if (!haveTool(tool)) GTEST_SKIP() << tool << " is missing";
    struct Case {
        int fileSystem;
        const char* type;       // MBR partition type, as sfdisk -J writes it
        std::uint64_t start;    // first LBA, in card sectors
        const char* fsck;
        const char* blkidType;
    };
    const Case cases[] = {
        // FAT32: the partition starts at the cluster size (16), the reserved area being larger.
        {WqMedia::kFileSystemFat32, "c", 16, "fsck.fat -n", "vfat"},
        // exFAT: one erase block in.
        {WqMedia::kFileSystemExFat, "7", 4096, "fsck.exfat -n", "exfat"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.blkidType);
        CardLab lab;
        const auto card = lab.make(GetParam().transport);
        ASSERT_NE(card, nullptr);
        RecordingDelegate delegate;
        card->SetDelegate(&delegate);
        ASSERT_TRUE(card->ExecuteFormat(c.fileSystem, WqMedia::kOptionQuick, 4));
        EXPECT_EQ(delegate.finishes, QStringList{QStringLiteral("14")});
        EXPECT_EQ(progressSum(delegate), expectedTotal(GetParam().transport));

        const std::string image = imageOf(lab, GetParam());
        const auto table = runShell("sfdisk -J " + shellQuote(image));
        ASSERT_EQ(table.status, 0) << table.output;
        const std::uint64_t size = kCardSectors - c.start;
        for (const std::string& field : {"\"start\": " + std::to_string(c.start) + ",",
                                        "\"size\": " + std::to_string(size) + ",", std::string("\"type\": \"") + c.type + "\""})
            EXPECT_NE(table.output.find(field), std::string::npos) << field << "\n" << table.output;

        const std::string part = lab.lab->folder() + "/part.img";
        ASSERT_TRUE(copyRange(image, c.start * kSector, size * kSector, part));
        const auto check = runShell(std::string(c.fsck) + " " + shellQuote(part) + " 2>&1");
        if (c.fileSystem == WqMedia::kFileSystemFat32) {
            // fsck.fat answers 1 for two things these writers do on purpose, and nothing else may
            // show: the label "Untitled" padded with zero bytes, and the FSInfo free count left
            // unknown.
            EXPECT_LE(check.status, 1) << check.output;
            std::istringstream lines(check.output);
            for (std::string line; std::getline(lines, line);)
                EXPECT_TRUE(allowedFat32Remark(line, part)) << line << "\n" << check.output;
        } else {
            EXPECT_EQ(check.status, 0) << check.output;
        }
        const auto probe = runShell("blkid -p -o value -s TYPE " + shellQuote(part));
        EXPECT_EQ(probe.output, std::string(c.blkidType) + "\n");
    }
}

TEST_P(CardTransportFormatTest, KivUdfPassesUdfinfoAnd7zz) {
    for (const char* tool : {"udfinfo", "7zz"})
        if (!haveTool(tool)) GTEST_SKIP() << tool << " is missing";
    CardLab lab;
    auto asked = std::make_shared<int>(0);
    if (GetParam().transport == Transport::Dext) {
        // The engine asks the driver extension's card file system for the new volume's
        // status; here that file system accepts it (the tools below judge the volume).
        lab.lab->machine().device("/dev/sdc")->setMountInfoResponder([asked](platform::mountinfo_t& info) {
            ++*asked;
            info = {};
            info.MountStatus = platform::MOUNT_STATUS_NO_ERROR;
            return 0;
        });
    }
    const auto card = lab.make(GetParam().transport);
    ASSERT_NE(card, nullptr);
    RecordingDelegate delegate;
    card->SetDelegate(&delegate);
    ASSERT_TRUE(card->ExecuteFormat(WqMedia::kFileSystemKivUdf, WqMedia::kOptionQuick, 6));
    EXPECT_EQ(delegate.finishes, QStringList{QStringLiteral("16")});
    EXPECT_EQ(*asked > 0, GetParam().transport == Transport::Dext) << "the engine was given the card's service";
    EXPECT_EQ(progressSum(delegate), expectedTotal(GetParam().transport));

    const std::string image = imageOf(lab, GetParam());
    const auto info = runShell("udfinfo " + shellQuote(image) + " 2>&1");
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("QUELN_UDF"), std::string::npos) << info.output;
    const auto test = runShell("7zz t " + shellQuote(image) + " 2>&1");
    EXPECT_EQ(test.status, 0) << test.output;
}

TEST_P(CardTransportFormatTest, CancelAfterTheBootSectorsLeavesSectorZeroUnwritten) {
    CardLab lab;
    const auto card = lab.make(GetParam().transport);
    ASSERT_NE(card, nullptr);
    const std::string image = imageOf(lab, GetParam());
    // Cancels at the first progress report that finds the FAT32 boot sector (at the partition
    // start, 16) on the card.
    bool cancelled = false;
    RecordingDelegate canceller;
    canceller.onProgress = [&](int) {
        const auto boot = readSector(image, 16);
        if (!cancelled && boot[510] == 0x55 && boot[511] == 0xAA) {
            cancelled = true;
            card->Cancel();  // the worker's own thread: the lock is recursive
        }
    };
    card->SetDelegate(&canceller);
    EXPECT_FALSE(card->ExecuteFormat(WqMedia::kFileSystemFat32, WqMedia::kOptionQuick, 3));
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(canceller.finishes.isEmpty());
    EXPECT_EQ(readSector(image, 0), std::vector<std::uint8_t>(kSector, 0)) << "the MBR is written last";
}

} // namespace
