// The storage tab's decision tables: the connect decision, the pop-up titles, the file-system
// pop-up and its format types, the volume-label rules, the details' texts, the health group, the
// SMART counter comparison, the sheet choice and the format's result messages.
#include "app/core/StorageTabRules.h"
#include "app/support/AppTestSupport.h"

#include "model/base/Strings.h"


#include <gtest/gtest.h>

namespace {

// Registration is looked at before the other inputs: the values of the first row give Known for a
// registered drive and Hold for one that is not. For an unregistered drive the outcome turns on
// the RAID text together with the disk count, the vandrel flag and the second serial. "-"
// therefore gives Ask with vandrel false but Drop with vandrel true.
TEST(StorageTabRulesTest, ConnectDecisionTable) {
    using D = StorageConnectDecision;
    const struct {
        bool registered;
        const char* raid;
        int disks;
        bool vandrel;
        bool serial2;
        D expected;
    } cases[] = {
        {true, "JBOD", 1, true, false, D::Known},   // a registered drive is never held or dropped
        {true, "-", 1, false, false, D::Known},
        {false, "JBOD", 1, true, false, D::Hold},   // the first half of a two-disk JBOD
        {false, "JBOD", 2, true, false, D::Ask},    // its partner came: one drive of two disks
        {false, "RAID 1", 1, true, false, D::Drop}, // the RAID drive without its second serial
        {false, "RAID 0", 1, true, true, D::Ask},
        {false, "-", 1, false, false, D::Ask},      // an ordinary drive
        {false, "-", 1, true, false, D::Drop},
    };
    // The inputs are streamed because a failure inside the loop reports the same source line
    // whichever row caused it.
    for (const auto& c : cases)
        EXPECT_EQ(storageConnectDecision(c.registered, QString::fromLatin1(c.raid), c.disks, c.vandrel, c.serial2),
                  c.expected)
            << c.registered << " " << c.raid << " " << c.disks << " " << c.vandrel << " " << c.serial2;

    // The outcome comes from a plain integer code: 1 and 0 separate kept from dropped, and -1000
    // is a distinct result that must not be lumped in with 0.
    EXPECT_EQ(storageRegistrationOutcome(1), StorageRegistrationOutcome::Registered);
    EXPECT_EQ(storageRegistrationOutcome(0), StorageRegistrationOutcome::Dropped);
    EXPECT_EQ(storageRegistrationOutcome(-1000), StorageRegistrationOutcome::Rebuild);
}

TEST(StorageTabRulesTest, TargetPopUpTitles) {
    // An entry with true is a disk heading and leaves its name empty, because the heading's title
    // is built from the drive name. An entry with false is a volume, indented by three blanks. A
    // repeated volume title gets one line end for each earlier copy, so the third CLIPS ends in
    // two and the strings stay distinct.
    const std::vector<StorageTargetEntry> oneDisk{{true, {}}, {false, QStringLiteral("CLIPS")},
                                                  {false, QStringLiteral("CLIPS")}, {false, QStringLiteral("CLIPS")}};
    EXPECT_EQ(storageTargetTitles(QStringLiteral("Studio"), 1, oneDisk),
              (QStringList{QStringLiteral("Studio"), QStringLiteral("   CLIPS"), QStringLiteral("   CLIPS\n"),
                           QStringLiteral("   CLIPS\n\n")}));
    // With two disks the headings are numbered from 1. The count of repeated titles runs on across
    // the disks: the A under Box-2 is the second A of the whole list and so gets a line end,
    // although it is the first on its own disk.
    const std::vector<StorageTargetEntry> twoDisks{{true, {}}, {false, QStringLiteral("A")}, {true, {}},
                                                   {false, QStringLiteral("A")}};
    EXPECT_EQ(storageTargetTitles(QStringLiteral("Box"), 2, twoDisks),
              (QStringList{QStringLiteral("Box-1"), QStringLiteral("   A"), QStringLiteral("Box-2"),
                           QStringLiteral("   A\n")}));
    // A drive whose record has gone names its disk "".
    EXPECT_EQ(storageTargetTitles(QString(), 1, {{true, {}}}), QStringList{QString()});
    // Headings come from the entries and not from the disk count, so an empty list gives no titles
    // even though a name and one disk are passed.
    EXPECT_TRUE(storageTargetTitles(QStringLiteral("x"), 1, {}).isEmpty());
}

TEST(StorageTabRulesTest, FileSystemPopUpAndFormatTypes) {
    // The flag takes FAT32 out of the front of the list, which moves the other titles up by one.
    // The index-to-type table below has to follow that shift.
    EXPECT_EQ(storageFileSystemTitles(false),
              (QStringList{QStringLiteral("FAT32"), QStringLiteral("HFS+"), QStringLiteral("exFAT")}));
    EXPECT_EQ(storageFileSystemTitles(true), (QStringList{QStringLiteral("HFS+"), QStringLiteral("exFAT")}));
    // The index is a position in the pop-up, the type a fixed number: 0 FAT32, 1 HFS+, 2 exFAT.
    // With vandrel set the type is the index plus one, so index 1 means exFAT, type 2. The range
    // has to be judged on the index before adding: -1 would otherwise become 0, and index 2 would
    // become 3.
    const struct {
        int index;
        bool vandrel;
        std::optional<int> type;
    } cases[] = {
        {0, false, 0}, {1, false, 1}, {2, false, 2}, {3, false, std::nullopt}, {-1, false, std::nullopt},
        {0, true, 1},  {1, true, 2},  {2, true, std::nullopt},
        {-1, true, std::nullopt},  // no selection on the RAID drive would have been type 0: refused
    };
    for (const auto& c : cases) EXPECT_EQ(storageFormatType(c.index, c.vandrel), c.type) << c.index << c.vandrel;
}

TEST(StorageTabRulesTest, VolumeLabelRules) {
    using C = VolumeLabelCheck;
    // Eleven characters is the longest label accepted for types 0 and 2; the rows with one more
    // letter check the other side of the limit.
    const QString eleven = QStringLiteral("ABCDEFGHIJK");
    const QString nonAscii11 = QString(11, QChar(0x00E9));  // 11 characters, 22 UTF-8 bytes
    // The unit of length depends on the type. Type 0 allows 11 UTF-8 bytes, type 2 allows 11
    // UTF-16 units, and type 1 allows 255 UTF-8 bytes. Five letters of two bytes each make 10
    // bytes, so for type 0 they pass the length and fail on the character instead. Type 1 refuses
    // a colon, a slash and a leading dot, yet accepts a dot or plus further in. An empty label is
    // valid for types 0 and 1.
    const struct {
        QString label;
        int type;
        C expected;
    } cases[] = {
        {QString(), 0, C::Valid},
        {QString(), 1, C::Valid},
        {eleven, 0, C::Valid},
        {eleven, 2, C::Valid},
        {eleven + QLatin1Char('L'), 0, C::TooLong},
        {eleven + QLatin1Char('L'), 2, C::TooLong},
        {QStringLiteral("abc def!"), 0, C::Valid},  // lower case, a blank and "!" pass
        {QStringLiteral("a-b^c~{}@`_"), 2, C::Valid},
        {QStringLiteral("A.B"), 0, C::BadCharacter},
        {QStringLiteral("A+B"), 2, C::BadCharacter},
        {nonAscii11, 2, C::BadCharacter},        // 11 UTF-16 units: long enough, but not ASCII
        {nonAscii11, 0, C::TooLong},             // 22 UTF-8 bytes: the length is judged first
        {QString(6, QChar(0x00E9)), 0, C::TooLong},  // 12 bytes
        {QString(5, QChar(0x00E9)), 0, C::BadCharacter},
        {QStringLiteral(".hidden"), 1, C::BadCharacter},
        {QStringLiteral("a:b"), 1, C::BadCharacter},
        {QStringLiteral("a/b"), 1, C::BadCharacter},
        {QStringLiteral("Mein Laufwerk. +"), 1, C::Valid},
        {QString(255, QLatin1Char('x')), 1, C::Valid},
        {QString(256, QLatin1Char('x')), 1, C::TooLong},
        {QString(128, QChar(0x00E9)), 1, C::TooLong},  // 256 UTF-8 bytes
        {QStringLiteral(".") + QString(300, QLatin1Char('x')), 1, C::TooLong},  // length first
    };
    for (const auto& c : cases)
        EXPECT_EQ(checkVolumeLabel(c.label, c.type), c.expected) << c.label.toStdString() << " type " << c.type;
    // Length is judged before characters, yet its key has the higher number. A label that breaks
    // both rules therefore shows 6002.
    EXPECT_EQ(volumeLabelErrorKey(C::TooLong), QStringLiteral("ERROR_EX_6002"));
    EXPECT_EQ(volumeLabelErrorKey(C::BadCharacter), QStringLiteral("ERROR_EX_6001"));

    // Blanks and tabs go at both ends, line ends stay; blanks only become empty.
    EXPECT_EQ(trimVolumeLabel(QStringLiteral(" \tCLIPS A \t")), QStringLiteral("CLIPS A"));
    // QString compares a null and an empty string as equal, so this holds whichever of the two the
    // trim returns.
    EXPECT_EQ(trimVolumeLabel(QStringLiteral("   ")), QString());
    // Trimming stops at the first character that is neither blank nor tab. The last blank goes,
    // the line end before it stays, and the leading line end is kept too.
    EXPECT_EQ(trimVolumeLabel(QStringLiteral("\nA\n ")), QStringLiteral("\nA\n"));
}

TEST(StorageTabRulesTest, DetailTexts) {
    // The image is picked from the model name. Two of the name forms share icon_qtr_blk, while a
    // name that matches no special form, the empty one included, falls back to icon_qtr.
    EXPECT_EQ(storageDeviceImageName(QStringLiteral("QTR-RA8T")), QStringLiteral("icon_tbox"));
    EXPECT_EQ(storageDeviceImageName(QStringLiteral("QTR-SC1T")), QStringLiteral("icon_qtr_blk"));
    EXPECT_EQ(storageDeviceImageName(QStringLiteral("QTR-HC2T")), QStringLiteral("icon_qtr_blk"));
    EXPECT_EQ(storageDeviceImageName(QStringLiteral("QTR-S512")), QStringLiteral("icon_qtr"));
    EXPECT_EQ(storageDeviceImageName(QString()), QStringLiteral("icon_qtr"));

    EXPECT_EQ(storageFileSystemText(QStringLiteral("msdos"), 1), QStringLiteral("FAT32"));
    EXPECT_EQ(storageFileSystemText(QStringLiteral("hfs"), 1), QStringLiteral("HFS+"));
    EXPECT_EQ(storageFileSystemText(QStringLiteral("exfat"), 1), QStringLiteral("exFAT"));
    // An unrecognised file system gives "Unknown", which is a different answer from the "-" below.
    EXPECT_EQ(storageFileSystemText(QStringLiteral("ntfs"), 1), QStringLiteral("Unknown"));
    // The number is judged before the name: a known file system still gives "-" when the number is
    // 2 or 0.
    EXPECT_EQ(storageFileSystemText(QStringLiteral("exfat"), 2), QStringLiteral("-"));
    EXPECT_EQ(storageFileSystemText(QStringLiteral("exfat"), 0), QStringLiteral("-"));

    // A single value stands alone without a number. With two, both are numbered from 1, and a
    // missing reading keeps its place as "-", so the numbers still match the disks.
    EXPECT_EQ(storagePerDiskText({QStringLiteral("1.0 TB")}), QStringLiteral("1.0 TB"));
    EXPECT_EQ(storagePerDiskText({QStringLiteral("1.0 TB"), QStringLiteral("-")}), QStringLiteral("(1) 1.0 TB / (2) -"));
}

TEST(StorageTabRulesTest, HealthGroupTable) {
    // Status 0 to 2 select an image, a text and a message. The rows for 3 and -1 check that a
    // value on either side of that range gives empty texts and no reading.
    const struct {
        int status;
        bool reading;
        const char* image;
        const char* text;
        const char* message;
    } cases[] = {
        {0, true, "icon_ok", "Good", "MESSAGE_GOOD_REWRITING_STORAGE"},
        {1, true, "icon_warning", "Warning", "MESSAGE_CAUTION_REWRITING_STORAGE"},
        {2, true, "icon_error36", "Bad", "MESSAGE_ERROR_REWRITING_STORAGE"},
        {3, false, "", "", ""},
        {-1, false, "", "", ""},
    };
    for (const auto& c : cases) {
        const StorageHealthGroup g = storageHealthGroup(c.status);
        // The group stays visible even without a reading, since it then carries the no-reading
        // message.
        EXPECT_TRUE(g.visible);
        EXPECT_EQ(g.showReading, c.reading) << c.status;
        EXPECT_EQ(g.imageName, QString::fromLatin1(c.image));
        EXPECT_EQ(g.statusText, QString::fromLatin1(c.text));
        EXPECT_EQ(g.messageKey, QString::fromLatin1(c.message));
        // The two message keys exclude each other: with a reading this one is empty and messageKey
        // is set, without one it is the other way round.
        EXPECT_EQ(g.noReadingKey, c.reading ? QString() : QStringLiteral("MESSAGE_CAUTION_NOREWRITING_STORAGE"));
    }
}

// Builds the live form of a SMART value. A byte such as 0x80 becomes negative where char is
// signed, so code that reads it back must go through an unsigned byte type.
QByteArray raw(std::initializer_list<unsigned> bytes) {
    QByteArray a;
    for (unsigned b : bytes) a.append(static_cast<char>(b));
    return a;
}
// The same bytes in the store's container type. smartRawCounter and storageSmartWarnings are fed
// both forms, and they must give comparable numbers.
StoreBytes stored(std::initializer_list<unsigned> bytes) {
    StoreBytes a;
    for (unsigned b : bytes) a.push_back(static_cast<std::uint8_t>(b));
    return a;
}

TEST(StorageTabRulesTest, SmartCounterComparison) {
    // Little-endian, 6 bytes; longer values keep their low 6 bytes.
    EXPECT_EQ(smartRawCounter(raw({0x01, 0x02, 0, 0, 0, 0})), 0x0201U);
    // The sixth byte is the highest: 0x80 shifted left by 40 bits. The row fails if the sum is
    // made in 32 bits or the byte is sign-extended.
    EXPECT_EQ(smartRawCounter(raw({0, 0, 0, 0, 0, 0x80})), 0x800000000000ULL);
    // A value shorter than six bytes counts its missing high bytes as zero.
    EXPECT_EQ(smartRawCounter(raw({0x05})), 5U);
    EXPECT_EQ(smartRawCounter(stored({1, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF})), 1U);

    const QByteArray id191 = raw({191}), id192 = raw({192}), id5 = raw({5});
    // As counters these are 3 for attribute 191 and 256 for attribute 192, whose 1 sits in the
    // second byte. Attribute 5 holds a large number on purpose, so that it has clearly grown from
    // its stored zero.
    const SmartLiveValues live{{id191, raw({3, 0, 0, 0, 0, 0})},
                               {id192, raw({0, 1, 0, 0, 0, 0})},
                               {id5, raw({9, 9, 9, 9, 9, 9})}};
    // The first argument is the low byte of attribute 191, the second the second byte of attribute
    // 192. A v192hi of 1 therefore means 256, equal to the live value, and 2 means 512.
    const auto baseline = [&](unsigned v191, unsigned v192hi) {
        return SmartRawValues{{stored({191}), stored({v191, 0, 0, 0, 0, 0})},
                              {stored({192}), stored({0, v192hi, 0, 0, 0, 0})},
                              {stored({5}), stored({0, 0, 0, 0, 0, 0})}};
    };
    // Both grown: both keys, in attribute order; attribute 5 has no warning key.
    int logged = 0;
    // The stored values are 2 and 0 against live 3 and 256, so both attributes warn. The callback
    // runs for the attributes that produce a key; the count of 2 below shows that attribute 5 does
    // not reach it although it grew.
    EXPECT_EQ(storageSmartWarnings(live, baseline(2, 0), [&](const SmartWarningSeen& s) {
                  ++logged;
                  if (s.key == QLatin1String("ST1-44")) {
                      EXPECT_EQ(s.live, 3U);
                      EXPECT_EQ(s.stored, 2U);
                      // The hex text keeps the bytes in their raw order, low byte first, so a
                      // counter of 3 does not read as 000000000003.
                      EXPECT_EQ(s.liveHex, QStringLiteral("030000000000"));
                  }
              }),
              (QStringList{QStringLiteral("ST1-44"), QStringLiteral("ST1-43")}));
    EXPECT_EQ(logged, 2);
    // Equal or smaller: nothing.
    EXPECT_TRUE(storageSmartWarnings(live, baseline(3, 1)).isEmpty());
    // Here 3 is below 200 and 256 is below 512. The callback is left out in these calls, which the
    // function must accept.
    EXPECT_TRUE(storageSmartWarnings(live, baseline(200, 2)).isEmpty());
    // No stored block, or no stored value for the attribute: nothing.
    EXPECT_TRUE(storageSmartWarnings(live, std::nullopt).isEmpty());
    // A block that exists but holds no attributes must behave like an absent one: a missing stored
    // value is not taken as zero, or each live counter would seem to have grown.
    EXPECT_TRUE(storageSmartWarnings(live, SmartRawValues{}).isEmpty());

    // Merging keeps the keys already in the list in front and skips one that is there, so ST1-43
    // appears once and only ST1-44 is added.
    QStringList keys{QStringLiteral("ST1-43")};
    appendWarningKeys(keys, {QStringLiteral("ST1-44"), QStringLiteral("ST1-43")});
    EXPECT_EQ(keys, (QStringList{QStringLiteral("ST1-43"), QStringLiteral("ST1-44")}));
}

TEST(StorageTabRulesTest, FormatSheetAndConfirmation) {
    // Type 1 uses the spinner whatever the flag says. With vandrel set type 2 uses it as well,
    // while types 0 and 2 without the flag do not.
    const struct {
        int type;
        bool vandrel;
        bool spinner;
    } sheets[] = {{0, false, false}, {1, false, true}, {2, false, false}, {1, true, true}, {2, true, true}};
    for (const auto& s : sheets) EXPECT_EQ(storageFormatUsesSpinner(s.type, s.vandrel), s.spinner) << s.type << s.vandrel;

    // The first flag chooses DISK or DRIVE in the key, the second QUICK or FULL. Take care with
    // the words: DRIVE belongs to false here, while the texts checked below say "drive" for a
    // whole disk and "volume" otherwise.
    EXPECT_EQ(storageFormatConfirmationKey(true, true), QStringLiteral("MESSAGE_SELECT_DISK_QUICK"));
    EXPECT_EQ(storageFormatConfirmationKey(true, false), QStringLiteral("MESSAGE_SELECT_DISK_FULL"));
    EXPECT_EQ(storageFormatConfirmationKey(false, true), QStringLiteral("MESSAGE_SELECT_DRIVE_QUICK"));
    EXPECT_EQ(storageFormatConfirmationKey(false, false), QStringLiteral("MESSAGE_SELECT_DRIVE_FULL"));
    // The question and warning name the drive or the volume, never a card, and say the data goes.
    apptest::ShippedResources resources;
    for (const bool wholeDisk : {true, false}) {
        // The localized text is checked, not the key, so a wrong wording in the string resources
        // fails here too. The words looked for are English and matched with their case.
        const QString question = Strings::localized(QString::fromLatin1(storageFormatQuestionKey(wholeDisk)));
        const QString caution = Strings::localized(QString::fromLatin1(storageFormatCautionKey(wholeDisk)));
        const QString medium = wholeDisk ? QStringLiteral("drive") : QStringLiteral("volume");
        EXPECT_TRUE(question.contains(medium)) << question.toStdString();
        EXPECT_FALSE(question.contains(QStringLiteral("card"))) << question.toStdString();
        EXPECT_TRUE(caution.contains(QStringLiteral("on the ") + medium + QStringLiteral(" will be erased")))
            << caution.toStdString();
    }
}

TEST(StorageTabRulesTest, FormatResultMessages) {
    using M = StorageFormatResultMessage;
    // Builds the common error shape: both leading flags true, then the code, message and
    // informative texts. The last flag stays false unless a row asks for it.
    const auto panel = [](const char* code, const char* message, const char* informative, bool replace = false) {
        return M{true, true, QString::fromLatin1(code), QString::fromLatin1(message), QString::fromLatin1(informative), replace};
    };
    // For most failures listed the shown number is 6000 plus the code, so 2 gives 6002 and 60
    // gives 6060. The exceptions are -1 and 9, which count as a cancel, and 7, which falls back to
    // 6900. Code 50 shows 6050 but shares the informative text of 6060. Codes 0 and 3 carry no
    // number and clear the first flag. The last flag depends on the type as well: code 2 sets it
    // for type 2 but not for type 0.
    const struct {
        int code;
        int type;
        M expected;
    } cases[] = {
        {-1, 0, panel("2003", "MESSAGE_CANCEL", "ERROR_2003")},
        {9, 0, panel("2003", "MESSAGE_CANCEL", "ERROR_2003")},
        {0, 0, M{false, false, {}, QStringLiteral("MESSAGE_COMPLETE"), {}, false}},
        {2, 0, panel("6002", "MESSAGE_ERROR_FORMAT", "ERROR_6002")},
        {2, 2, panel("6002", "MESSAGE_ERROR_FORMAT", "ERROR_6002", true)},
        {3, 0, M{false, true, {}, QStringLiteral("ERROR_EX_6003"), {}, false}},
        {4, 2, panel("6004", "MESSAGE_ERROR_FORMAT", "ERROR_6004", true)},
        {6, 0, panel("6006", "MESSAGE_ERROR_FORMAT", "ERROR_6006")},
        {10, 0, panel("6010", "MESSAGE_ERROR_FORMAT", "ERROR_6010")},
        {60, 1, panel("6060", "MESSAGE_ERROR_FORMAT", "ERROR_6060")},
        {50, 0, panel("6050", "MESSAGE_ERROR_FORMAT", "ERROR_6060")},
        {7, 0, panel("6900", "MESSAGE_ERROR_FORMAT", "ERROR_6900")},
    };
    for (const auto& c : cases) EXPECT_EQ(storageFormatResultMessage(c.code, c.type), c.expected) << c.code;
}

}  // namespace
