/*
 * Checks the Kiv card object: the rules that turn raw fields into a generation, a model name or
 * the Kiv verdict, the polling for the BSD name and the volume data, and the UDF format. The rules
 * are tested from tables without a machine. The polling cases change the registry or a folder from
 * the clock's pause callback, so the change falls into a chosen pause and the number of tries can
 * be counted. The format cases run against a simulated card and compare what the delegate, the log
 * and the device recorded, and outside tools read the finished image.
 */
#include "model/cards/WqMedia.h"

#include "model/support/CardObjectSupport.h"
#include "model/support/ModelTestSupport.h"
#include "drive/support/DriveTestSupport.h"
#include "support/ShellCommand.h"

#include "model/base/Strings.h"
#include "platform/Machine.h"
#include "platform/sim/SimKivCard.h"
#include "platform/sim/SimMachine.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using cardtest::PauseClock;
using cardtest::RecordingDelegate;
using modeltest::LogCapture;
namespace sim = platform::sim;

// A card object with its identity and file system settable; readSystemInformation only counts
// and, when told, fills the device name.
class Card final : public WqMedia {
public:
    explicit Card(platform::DeviceEntry media = {}) : WqMedia({}, std::move(media)) {}
    void readSystemInformation() override {
        ++reads;
        if (nameOnRead) m_deviceName = *nameOnRead;
    }
    void setIdentity(const QString& deviceName, std::uint32_t version) {
        m_deviceName = deviceName;
        mMediaformatVersion = version;
    }
    void setFileSystem(const QString& fileSystem) { m_fileSystem = fileSystem; }

    int reads = 0;
    std::optional<QString> nameOnRead;
};

// ---- generations, model names, Kiv cards ------------------------------------------------------

TEST(WqMediaTest, Generations) {
    // The rows stand on both sides of each edge: version 0 is isGelm5, 1 and 2 are isOrbe, 16 to
    // 32 are isWaxen, and 3, 15 and 33 (0x21) belong to none. 0x110 has 0x10 in its low byte and
    // still matches nothing, so the whole number is compared.
    const struct {
        std::uint32_t version;
        bool gelm5, orbe, waxen;
    } cases[] = {
        {0, true, false, false},     {1, false, true, false},     {2, false, true, false},
        {3, false, false, false},    {15, false, false, false},   {16, false, false, true},
        {0x1F, false, false, true},  {0x20, false, false, true},  {0x21, false, false, false},
        {0x30, false, false, false}, {0x110, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(WqMedia::isGelm5(c.version), c.gelm5);
        EXPECT_EQ(WqMedia::isOrbe(c.version), c.orbe);
        EXPECT_EQ(WqMedia::isWaxen(c.version), c.waxen);
    }
}

// For version 0 the rows vary the capacity text, c and a; with c at 2 the answer is 32GB although
// the text says 64GB. For version 16 they also vary e: 25 fits 16, 32 and 64 GB, 34 just the last
// two, and 26 fails with 64GB. A step of one in d or f is enough for unknown.
TEST(WqMediaTest, ModelNames) {
    const struct {
        const char* text;
        std::uint32_t version;
        // Filled by position in the order of the call below, which is not alphabetical. All six
        // share one type, so two swapped values in a row would compile unnoticed.
        std::uint16_t c, a, e, b, d, f;
        const char* model;
        const char* series;
        const char* capacity;
    } cases[] = {
        {"   8GB    ", 0, 1, 0, 0, 0, 0, 0, "CVN-8", "Kiv PRO", "8GB"},
        {"  16GB", 0, 1, 0, 0, 0, 0, 0, "CVN-16", "Kiv PRO", "16GB"},
        {"  32GBxxxx", 0, 1, 0, 0, 0, 0, 0, "CVN-32", "Kiv PRO", "32GB"},  // first 6 characters
        {"  64GB", 0, 1, 0, 0, 0, 0, 0, "unknown", "unknown", "unknown"},
        {"  64GB", 0, 2, 0, 0, 0, 0, 0, "CVR-32G1", "Kiv-1", "32GB"},
        {"   8GB", 0, 1, 1, 0, 0, 0, 0, "unknown", "unknown", "unknown"},  // A not zero
        {"   8GB", 1, 1, 0, 0, 0, 0, 0, "unknown", "unknown", "unknown"},  // not version 0
        {"", 16, 0, 1, 0, 0x5320, 0x905C, 0x81CE, "CVN-64A", "Kiv PRO", "64GB"},
        {"  16GB", 16, 0, 0, 25, 0x4D20, 0x905C, 0x81CE, "CVR-16G1B", "Kiv-1", "16GB"},
        {"  16GB", 16, 0, 0, 34, 0x4D20, 0x905C, 0x81CE, "unknown", "unknown", "unknown"},
        {"  32GB", 16, 0, 0, 25, 0x4D20, 0x905C, 0x81CE, "CVR-32G1A", "Kiv-1", "32GB"},
        {"  32GB", 16, 0, 0, 34, 0x4D20, 0x905C, 0x81CE, "CVR-32G1A", "Kiv-1", "32GB"},
        {"  64GB", 16, 0, 0, 25, 0x4D20, 0x905C, 0x81CE, "CVR-64G1A", "Kiv-1", "64GB"},  // past the 16 GB test
        {"  64GB", 16, 0, 0, 34, 0x4D20, 0x905C, 0x81CE, "CVR-64G1A", "Kiv-1", "64GB"},
        {"  64GB", 16, 0, 0, 26, 0x4D20, 0x905C, 0x81CE, "unknown", "unknown", "unknown"},
        {"  64GB", 16, 0, 0, 25, 0x4D20, 0x905C, 0x81CF, "unknown", "unknown", "unknown"},
        {"  64GB", 16, 0, 0, 25, 0x4D20, 0x905D, 0x81CE, "unknown", "unknown", "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text << "\" version " << c.version << " E " << c.e);
        // These start null, yet the rows without a match expect the text unknown in all three, so
        // GetModelName() has to write its outputs in that case too.
        QString model, series, capacity;
        WqMedia::GetModelName(QString::fromLatin1(c.text), c.version, c.c, c.a, c.e, c.b, c.d, c.f, model, series,
                              capacity);
        EXPECT_EQ(model, QString::fromLatin1(c.model));
        EXPECT_EQ(series, QString::fromLatin1(c.series));
        EXPECT_EQ(capacity, QString::fromLatin1(c.capacity));
    }
}

// Both conditions must hold. White space around the name is dropped, tabs and line ends included,
// but inner spaces, case and added text count. The version has to be 0 to 2 or 16 to 32, the
// ranges of the three generations above; 3, 15 and 33 lie just outside.
TEST(WqMediaTest, KivDevices) {
    const struct {
        const char* name;
        std::uint32_t version;
        bool kiv;
    } cases[] = {
        {"Kiv", 0, true},           {"  Kiv  ", 2, true},  {"\tKiv\n", 16, true}, {"Kiv             ", 31, true},
        {"Kiv", 32, true},          {"Kiv", 3, false},     {"Kiv", 15, false},    {"Kiv", 33, false},
        {"K iv", 16, false},        {"kiv", 16, false},    {"Kiv-PRO", 16, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.name << "\" " << c.version);
        Card card;
        card.setIdentity(QString::fromLatin1(c.name), c.version);
        EXPECT_EQ(card.isKivDevice(), c.kiv);
        EXPECT_EQ(card.reads, 0);
    }
    // A name not read yet is read first.
    Card card;
    card.setIdentity(QString(), 16);
    card.nameOnRead = QStringLiteral(" Kiv ");
    EXPECT_TRUE(card.isKivDevice());
    EXPECT_EQ(card.reads, 1);
}

// ---- BSD name ---------------------------------------------------------------------------------

TEST(WqMediaTest, BsdNameOfTheMediumEntryTriedThreeTimes) {
    sim::SimMachine machine;
    platform::ScopedMachine scoped(machine);
    PauseClock clock;
    platform::ScopedClock clockGuard(clock);
    platform::DeviceTree& tree = platform::deviceTree();
    const auto medium = [&] {
        platform::EntrySpec s;
        s.name = "Tavo Kiv Media";
        s.classChain = {"IOMedia", "IOStorage", "IOService"};
        return tree.attach({}, s);
    };

    // The name is tried, then again after each of up to two pauses of 500 ms: a name set during
    // the second pause is still found by the third try, and one that never comes costs two pauses,
    // as none follows the last try. With no medium entry there is no waiting at all.
    const struct {
        const char* what;
        bool entry;
        std::optional<std::size_t> nameAtPause;  // the name is set during this pause; 0: from the start
        const char* name;                        // null: no name
        std::size_t pauses;
    } cases[] = {
        {"named", true, 0, "sdb", 0},
        {"named during the first pause", true, 1, "sdb", 1},
        {"named during the second pause", true, 2, "sdb", 2},
        {"never named", true, std::nullopt, nullptr, 2},
        {"no medium entry", false, std::nullopt, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const platform::DeviceEntry entry = c.entry ? medium() : platform::DeviceEntry();
        // An empty optional is not equal to 0, so the rows with nullopt get no name here.
        if (c.nameAtPause == 0u) tree.setProperty(entry, "BSD Name", "sdb");
        const std::size_t before = clock.pauses();
        // n numbers the pauses since the clock was made, so before is subtracted to count from 1
        // within the row.
        clock.onPause = [&](std::size_t n) {
            if (c.nameAtPause && n - before == *c.nameAtPause) tree.setProperty(entry, "BSD Name", "sdb");
        };
        Card card(entry);
        const QString name = card.BSDName();
        if (c.name) {
            EXPECT_EQ(name, QString::fromLatin1(c.name));
        } else {
            EXPECT_TRUE(name.isNull());
        }
        EXPECT_EQ(clock.pauses() - before, c.pauses);
        EXPECT_EQ(clock.pauses(500ms), clock.pauses());
        // The callback refers to variables of this round and must not outlive them.
        clock.onPause = nullptr;
        if (entry) tree.detach(entry);
    }
}

// ---- volume information -----------------------------------------------------------------------

// The FAT card "sdb" (partition sdb1 mounted), and disks made here; a clock recording pauses.
class VolumeInformationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (drivetest::cardTemplate().empty()) GTEST_SKIP() << "mkfs.fat is not installed";
        card = std::make_unique<drivetest::CardMachine>();
    }

    std::string volumes() { return card->arb().volumesFolder(); }

    std::unique_ptr<drivetest::CardMachine> card;
    PauseClock clock;
    platform::ScopedClock clockGuard{clock};
    drivetest::SyslogCapture syslog;
    LogCapture log;
};

TEST_F(VolumeInformationTest, FileSystemMountPathAndFreeSize) {
    // A FAT volume over the whole of "sdc" (no partition table); "sdd" blank.
    const std::string whole = card->dir.file("sdc.img");
    // mkfs.fat as called here needs a file that already has its size, so the template is copied
    // and then overwritten with a FAT16 volume that starts at the first sector. PATH gets the sbin
    // folders because the tool is often installed there.
    std::filesystem::copy_file(drivetest::cardTemplate(), whole);
    ASSERT_EQ(testsupport::runShell("PATH=\"$PATH:/usr/sbin:/sbin\" mkfs.fat -F 16 -n WHOLE " +
                                    testsupport::shellQuote(whole) + " >/dev/null 2>&1")
                  .status,
              0);
    cardtest::addRemovableDisk(card->machine, "sdc", whole);
    cardtest::addRemovableDisk(card->machine, "sdd", card->dir.file("sdd.img"));

    // With a mounted volume the first look is enough. Otherwise 30 pauses of 500 ms pass, about 15
    // seconds of waiting, before the object settles for what it has: the file system name if there
    // is one, or a single dash for a blank disk.
    const struct {
        const char* what;
        const char* disk;
        bool unmountFirst;
        const char* fileSystem;
        std::string mountPath;
        bool freeSizeRead;
        std::size_t pauses;
    } cases[] = {
        {"partition volume", "sdb", false, "msdos", volumes() + "/sdb1", true, 0},
        {"whole-disk volume", "sdc", false, "msdos", volumes() + "/sdc", true, 0},
        // A file system that is not mounted: its name, no mount path, no free size.
        {"unmounted volume", "sdb", true, "msdos", "", false, 30},
        {"nothing on the disk", "sdd", false, "-", "", false, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Card object(cardtest::mediumEntry(c.disk));
        // sdb1 stays unmounted afterwards, so the row that needs it mounted has to come earlier in
        // the table.
        if (c.unmountFirst) {
            ASSERT_TRUE(object.unmountMyDisk());
        }
        // Taken after the unmount and for 500 ms pauses alone, so the 100 ms retries of
        // unmountMyDisk() do not count.
        const std::size_t before = clock.pauses(500ms);
        object.acquireVolumeInformation();
        EXPECT_EQ(object.FileSystem(), QString::fromLatin1(c.fileSystem));
        EXPECT_EQ(object.mountPath().toStdString(), c.mountPath);
        EXPECT_EQ(object.GetMediaInfo().freeSize > 0, c.freeSizeRead);
        EXPECT_EQ(clock.pauses(500ms) - before, c.pauses);
    }
}

TEST_F(VolumeInformationTest, FreeSizeReadAgainWhileZero) {
    // The volume's folder cannot be asked (free size 0) until it is back.
    const std::string folder = volumes() + "/sdb1";
    // With the folder moved away the volume still counts as mounted, so file system and mount path
    // are known and just the free size is missing. It is read once and then after each of up to
    // four pauses: back during the fourth pause is still in time for the fifth read.
    const struct {
        const char* what;
        std::optional<std::size_t> backAtPause;
        bool freeSizeRead;
        std::size_t pauses;
    } cases[] = {
        {"back during the first pause", 1, true, 1},
        {"back during the fourth pause", 4, true, 4},
        {"never back", std::nullopt, false, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string aside = folder + ".aside";
        std::filesystem::rename(folder, aside);
        const std::size_t before = clock.pauses();
        const auto start = clock.pauses(500ms);
        clock.onPause = [&, before](std::size_t n) {
            if (c.backAtPause && n - before == *c.backAtPause) std::filesystem::rename(aside, folder);
        };
        Card object(cardtest::mediumEntry("sdb"));
        object.acquireVolumeInformation();
        // Dropped before the folder is put back, as the callback refers to variables of this
        // round. If no pause restored the folder it is done here, because the next round renames
        // it again.
        clock.onPause = nullptr;
        if (!std::filesystem::exists(folder)) std::filesystem::rename(aside, folder);

        EXPECT_EQ(object.FileSystem(), QStringLiteral("msdos"));
        EXPECT_EQ(object.mountPath().toStdString(), folder);
        EXPECT_EQ(object.GetMediaInfo().freeSize > 0, c.freeSizeRead);
        EXPECT_EQ(clock.pauses(500ms) - start, c.pauses);
    }
}

TEST_F(VolumeInformationTest, NoBsdNameChangesNothing) {
    Card object;
    object.acquireVolumeInformation();
    EXPECT_EQ(object.FileSystem(), QString());
    EXPECT_EQ(clock.pauses(), 0u);
}

TEST(WqMediaTest, StandardUdfWarning) {
    modeltest::RecordingPresenter presenter;
    ScopedAlertPresenter scoped(presenter);
    // kivudf contains udf and must stay silent, so the name has to be compared as a whole.
    for (const char* fileSystem : {"udf", "kivudf", "msdos", "-", ""}) {
        SCOPED_TRACE(fileSystem);
        presenter.shown.clear();
        Card card;
        card.setFileSystem(QString::fromLatin1(fileSystem));
        card.checkStandardUDF();
        if (std::string(fileSystem) != "udf") {
            EXPECT_TRUE(presenter.shown.empty());
            continue;
        }
        ASSERT_EQ(presenter.shown.size(), 1u);
        AlertContent expected;
        expected.style = AlertStyle::Warning;
        expected.messageText = Strings::localized(QStringLiteral("MESSAGE_CAUTION_STANDARD_UDF"));
        EXPECT_EQ(presenter.shown.front(), expected);
    }
}

// ---- the Kiv UDF format -----------------------------------------------------------------------

constexpr std::uint64_t kEraseBlockBytes = 4096ULL * 2048;

// A Kiv card on "sdb" answering as in the PCIe slot, the card object on its medium, a recording
// delegate and a clock recording pauses.
class UdfFormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine.diskArbitration().setVolumesFolder(dir.file("volumes"));
        sim::KivCardSpec spec;
        spec.id = "card";
        // Integer division rounds down to whole erase blocks of 8388608 bytes: 4000000000 holds
        // 476 of them, so the capacity is 3992977408 bytes.
        spec.capacityBytes = 4000000000ULL / kEraseBlockBytes * kEraseBlockBytes;
        spec.serial = {1, 2, 3, 4, 5, 6, 7, 8};
        spec.image = dir.file("card.img");
        kivCard = sim::SimKivCard::create(spec);
        disk = &machine.addDisk(kivCard->diskSpec("sdb"));
        disk->setScsiResponder(kivCard->responder(sim::KivTransportProfile::DeviceNode));
        object = std::make_unique<Card>(cardtest::mediumEntry("sdb"));
        object->SetDelegate(&delegate);
    }

    std::size_t writes() const {
        std::size_t n = 0;
        for (const sim::LogEntry& e : disk->log())
            if (e.wrote()) ++n;
        return n;
    }
    bool blankSent() const {
        for (const sim::KivCardLogEntry& e : kivCard->log())
            if (e.cdb.size() >= 4 && e.cdb[0] == 0xFB && e.cdb[2] == 0x00 && e.cdb[3] == 0x04) return true;
        return false;
    }
    static bool haveTool(const char* name) {
        return testsupport::runShell(std::string("command -v ") + name + " >/dev/null 2>&1").status == 0;
    }

    // object is declared last and therefore destroyed first, while the delegate and the machine it
    // works with still exist.
    platformtest::TempDir dir;
    sim::SimMachine machine;
    platform::ScopedMachine scoped{machine};
    PauseClock clock;
    platform::ScopedClock clockGuard{clock};
    drivetest::SyslogCapture syslog;
    LogCapture log;
    std::shared_ptr<sim::SimKivCard> kivCard;
    sim::SimDevice* disk = nullptr;
    RecordingDelegate delegate;
    std::unique_ptr<Card> object;
};

TEST_F(UdfFormatTest, FormatsTheCardAsKivUdf) {
    if (!haveTool("udfinfo") || !haveTool("7zz")) GTEST_SKIP() << "udfinfo (udftools) or 7zz (7zip) is missing";
    for (int option : {WqMedia::kOptionQuick, WqMedia::kOptionFull}) {
        SCOPED_TRACE(option);
        delegate.progress.clear();
        delegate.finishes.clear();
        kivCard->clearLog();
        // The finish text is a result digit and the index: index 3 gives 13 on success, and in the
        // failure test index 7 gives 07. The progress values are increments, sent in both options
        // alike.
        EXPECT_TRUE(object->formatUDFWithIndex(3, option));
        EXPECT_EQ(delegate.progress, (std::vector<int>{40, 50}));
        EXPECT_EQ(delegate.finishes, QStringList{QStringLiteral("13")});
        EXPECT_EQ(blankSent(), option == WqMedia::kOptionFull);  // the physical format

        const std::string image = testsupport::shellQuote(kivCard->spec().image);
        // Two outside programs look at the image file itself: udfinfo for a readable volume with
        // the right label, 7zz by testing what is in it.
        const auto info = testsupport::runShell("udfinfo " + image + " 2>&1");
        EXPECT_EQ(info.status, 0) << info.output;
        EXPECT_NE(info.output.find("label=QUELN_UDF\n"), std::string::npos) << info.output;
        const auto test = testsupport::runShell("7zz t " + image + " 2>&1");
        EXPECT_EQ(test.status, 0) << test.output;
        EXPECT_NE(test.output.find("Everything is Ok"), std::string::npos) << test.output;
    }
}

TEST_F(UdfFormatTest, EveryFailureSendsOneFinish) {
    // Both failures show after both progress steps: even without a BSD name 40 and 50 are reported
    // first, then one finish with the result digit 0, and one error line.
    const struct {
        const char* what;
        bool medium;
        bool writeFault;
        const char* logged;  // the start of the one error line
    } cases[] = {
        {"write fault", true, true, "formatUDFWithIndex error write error"},
        {"no BSD name", false, false, "formatUDFWithIndex error no BSD Name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        delegate.progress.clear();
        delegate.finishes.clear();
        log.lines.clear();
        sim::Faults faults;
        if (c.writeFault) faults.failWriteAt = 1;
        disk->setFaults(faults);
        Card card(c.medium ? cardtest::mediumEntry("sdb") : platform::DeviceEntry());
        card.SetDelegate(&delegate);

        EXPECT_FALSE(card.formatUDFWithIndex(7, WqMedia::kOptionQuick));
        EXPECT_EQ(delegate.progress, (std::vector<int>{40, 50}));
        EXPECT_EQ(delegate.finishes, QStringList{QStringLiteral("07")});
        const QStringList errors = log.lines.filter(QRegularExpression(QStringLiteral("^formatUDFWithIndex error")));
        ASSERT_EQ(errors.size(), 1) << log.lines.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(errors.front().startsWith(QString::fromLatin1(c.logged))) << errors.front().toStdString();
    }
    disk->setFaults({});
}

TEST_F(UdfFormatTest, CancelEndsWithoutFinish) {
    for (int cancelAt : {40, 50}) {
        SCOPED_TRACE(cancelAt);
        delegate.progress.clear();
        delegate.finishes.clear();
        disk->clearLog();
        delegate.onProgress = [&](int increment) {
            // The cancel comes from inside the format, at a chosen step, so no second thread is
            // needed.
            if (increment == cancelAt) object->Cancel();
        };
        EXPECT_FALSE(object->formatUDFWithIndex(2, WqMedia::kOptionQuick));
        EXPECT_TRUE(delegate.finishes.isEmpty());
        // A cancel at 40 stops the format before the second step is reported; one at 50 comes
        // after both, and then at least one write is expected on the card.
        const std::vector<int> expected = cancelAt == 40 ? std::vector<int>{40} : std::vector<int>{40, 50};
        EXPECT_EQ(delegate.progress, expected);
        EXPECT_EQ(writes() == 0, cancelAt == 40);  // cancelled before the engine runs: nothing written
        object->ExecuteFormat(WqMedia::kFileSystemKivUdf, WqMedia::kOptionQuick, 2);  // clears the flag
    }
}

} // namespace
