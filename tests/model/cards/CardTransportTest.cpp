// The card objects of every transport against the card emulator: what they read from the card,
// the command blocks the card receives, the physical-format and erase polling, the expire-bit
// query and its gate, and the card-level format's failure endings. Waits run on a manual clock.
#include "model/support/CardLabSupport.h"  // first: see there

#include "model/cards/CardCommandMedia.h"
#include "model/cards/DeviceKiv_Express.h"
#include "model/cards/DeviceKiv_ExpressDK.h"
#include "model/cards/DeviceKiv_KR41.h"
#include "model/cards/DeviceKiv_KR42.h"
#include "model/cards/DeviceKiv_KR43.h"
#include "model/cards/DeviceKiv_KW500.h"

#include "model/support/ModelTestSupport.h"

#include "platform/DiskArbitration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace cardlab;
using platform::sim::KivCardFaults;
using platform::sim::KivCommandFault;
using platform::sim::KivCommandMatch;
using platform::sim::KivFaultKind;

// One command as the emulator logged it. Equality covers the whole block, so a wrong trailing
// byte, a wrong block length (10, 12 or 16 bytes depending on transport and command) or a wrong
// data length all make two blocks differ.
struct Block {
    Bytes cdb;
    std::uint32_t length;
    bool operator==(const Block& o) const { return cdb == o.cdb && length == o.length; }
};

// Lets gtest print a block in a failure message. The bytes are cast to int because a uint8_t would
// be streamed as a character, and std::dec is needed because std::hex stays set on the stream: a
// BLANK shows as "fb 0 0 4 0 ... / 0".
std::ostream& operator<<(std::ostream& os, const Block& b) {
    for (auto c : b.cdb) os << std::hex << static_cast<int>(c) << ' ';
    return os << "/ " << std::dec << b.length;
}

// Keeps the order in which the card received the commands, which the order checks below rely on.
// The log also holds what making the card sent, so tests call clearLog() just before the action
// they judge.
std::vector<Block> blocks(const CardLab& lab, const TransportCase& c) {
    std::vector<Block> out;
    for (const auto& e : lab.commands(c)) out.push_back({e.cdb, e.dataLength});
    return out;
}

// Recognises an erase in both layouts: sent directly, 0xFB has 0x19 at byte 3; wrapped in 0xFC or
// 0xF7, 0xF2 stands at byte 2 and 0x19 moves to byte 4. The wrapped reads carry 0xF1 at byte 2, so
// they do not match.
bool isErase(const Block& b) {
    return (b.cdb[0] == 0xFB && b.cdb[3] == 0x19) || ((b.cdb[0] == 0xFC || b.cdb[0] == 0xF7) && b.cdb[2] == 0xF2);
}
// Byte 2 must be tested too, since BLANK is also 0xFB with 0x04 at byte 3 but has 0 at byte 2. The
// last byte is left out on purpose: the driver extension sends 0x00 there, the other transports
// 0x01.
bool isExpireBitQuery(const Block& b) { return b.cdb[0] == 0xFB && b.cdb[2] == 0xCC && b.cdb[3] == 0x04; }

std::size_t count(const std::vector<Block>& log, bool (*what)(const Block&)) {
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), what));
}

// Builds a fault that answers matching commands with sense key 3 (medium error) and additional
// code 0x11 (unrecovered read error). The text is either an opcode alone, as "0x25", or an opcode
// with what follows from byte 2: "0xFB/0x000F" stands for a block with 00 0F at bytes 2 and 3. It
// must parse, because the result is dereferenced unchecked.
KivCommandFault senseFault(const char* match) {
    KivCommandFault f;
    f.match = *KivCommandMatch::parse(match);
    f.key = 0x03;
    f.asc = 0x11;
    return f;
}

// Hands the card a fresh fault set holding just f, so faults meant to act together cannot be built
// up by calling this twice.
void setCommandFault(CardLab& lab, const TransportCase& c, KivCommandFault f) {
    KivCardFaults faults;
    faults.commands = {f};
    lab.card(c)->setFaults(faults);
}

// The later readers' blocks: the reads wrapped in 0xF7.
const std::vector<Block> kLaterReaderReadBlocks = {
    {{0x5A, 0, 0x20, 0, 0, 0, 0, 0x01, 0x09, 0, 0, 0}, 2048},
    {{0xF7, 0, 0xF1, 0, 0x08, 0, 0, 0, 0, 0, 0x01, 0x01}, 2048},
    {{0xF7, 0, 0xF1, 0, 0x08, 0xFF, 0xFF, 0xF8, 0, 0, 0x01, 0x01}, 2048},
    {{0xFB, 0, 0xCC, 0x04, 0, 0, 0, 0, 0, 0, 0x01, 0x01}, 2048}};

// Same order as kFormatBlocks below, since tests pick the entries by index. It differs from the
// first reader's list in the progress poll, which has 0x20 at byte 3 instead of 0x12. It has to be
// defined before kFormatBlocks, which copies it during static initialisation, and that runs in
// definition order within a source file.
const std::vector<Block> kLaterReaderFormatBlocks = {
    {Bytes(12, 0), 0},
    {{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 50},
    {{0xFB, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
    {{0xFB, 0, 0, 0x20, 0x01, 0, 0, 0, 0, 0, 0, 0}, 0},
    {{0xFB, 0, 0, 0x0F, 0, 0, 0, 0, 0, 0, 0x01, 0}, 2048}};

// The blocks each transport reads the card with, byte for byte, with their data-in lengths.
const std::map<Transport, std::vector<Block>> kReadBlocks = {
    {Transport::Pci,
     {{{0x5A, 0, 0x20, 0, 0, 0, 0, 0x01, 0x09, 0, 0, 0, 0, 0, 0, 0}, 265},
      {{0xFB, 0, 0, 0x08, 0, 0, 0, 0, 0, 0, 0x01, 0}, 2048},
      {{0xFB, 0, 0, 0x08, 0, 0xFF, 0xFF, 0xF8, 0, 0, 0x01, 0}, 2048},
      {{0xFB, 0, 0xCC, 0x04, 0, 0, 0, 0, 0, 0, 0x01, 0x01}, 2048}}},
    {Transport::Dext,
     {{{0x5A, 0, 0x20, 0, 0, 0, 0, 0x01, 0x09, 0}, 265},
      {{0xFB, 0, 0, 0x08, 0, 0, 0, 0, 0, 0, 0x01, 0}, 2048},
      {{0xFB, 0, 0, 0x08, 0, 0xFF, 0xFF, 0xF8, 0, 0, 0x01, 0}, 2048},
      {{0xFB, 0, 0xCC, 0x04, 0, 0, 0, 0, 0, 0, 0x01, 0x00}, 2048}}},
    {Transport::KR41,
     {{{0x5A, 0, 0x20, 0, 0, 0, 0, 0x01, 0x09, 0, 0, 0}, 2048},
      {{0xFC, 0, 0xF1, 0, 0x08, 0, 0, 0, 0, 0, 0x01, 0x01}, 2048},
      {{0xFC, 0, 0xF1, 0, 0x08, 0xFF, 0xFF, 0xF8, 0, 0, 0x01, 0x01}, 2048},
      {{0xFB, 0, 0xCC, 0x04, 0, 0, 0, 0, 0, 0, 0x01, 0x01}, 2048}}},
    {Transport::KR42, kLaterReaderReadBlocks},
    {Transport::KR43, kLaterReaderReadBlocks},
    {Transport::KW500, kLaterReaderReadBlocks},
};

// The format-time blocks: TEST UNIT READY, READ CAPACITY, BLANK, GET PROGRESS, READ RESPONSE
// REGISTER, in that order.
const std::map<Transport, std::vector<Block>> kFormatBlocks = {
    {Transport::Pci,
     {{Bytes(12, 0), 100},
      {{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8},
      {{0xFB, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{0xFB, 0, 0, 0x12, 0x01, 0, 0, 0, 0, 0, 0, 0}, 16},
      {{0xFB, 0, 0, 0x0F, 0, 0, 0, 0, 0, 0, 0x01, 0}, 2048}}},
    {Transport::Dext,
     {{Bytes(12, 0), 100},
      {{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8},
      {{0xFB, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{0xFB, 0, 0, 0x20, 0x01, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{0xFB, 0, 0, 0x0F, 0, 0, 0, 0, 0, 0, 0x01, 0}, 2048}}},
    {Transport::KR41,
     {{Bytes(12, 0), 0},
      {{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 50},
      {{0xFB, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{0xFB, 0, 0, 0x12, 0x01, 0, 0, 0, 0, 0, 0, 0}, 0},
      {{0xFB, 0, 0, 0x0F, 0, 0, 0, 0, 0, 0, 0x01, 0}, 2048}}},
    {Transport::KR42, kLaterReaderFormatBlocks},
    {Transport::KR43, kLaterReaderFormatBlocks},
    {Transport::KW500, kLaterReaderFormatBlocks},
};

// The parameter names the transport and the emulated card behind it. Each test makes its own
// CardLab, so faults, logs and the manual clock start afresh.
class CardTransportTest : public testing::TestWithParam<TransportCase> {};

INSTANTIATE_TEST_SUITE_P(Transports, CardTransportTest, testing::ValuesIn(kTransports), transportName);

// Checks the values the card object holds once it is made, then repeats the read with an empty log
// to compare the commands themselves, in order, with kReadBlocks.
TEST_P(CardTransportTest, ReadsIdentityGeometryAndLifeFromTheCard) {
    CardLab lab;
    const auto card = lab.make(GetParam().transport);
    ASSERT_NE(card, nullptr);

    EXPECT_EQ(card->Name(), QStringLiteral("01:23:45:67:89:ab:cd:ef-20190621:080706"));
    EXPECT_EQ(card->serialNumber(), card->Name());
    // The geometry gives 512 erase blocks x 4096 sectors x 2048 bytes = 4 GiB, so the "64GB"
    // expected further down cannot have been calculated from it; it is a text of its own.
    const MEDIA_SYSTEM_INFO info = card->GetMediaInfo();
    EXPECT_EQ(info.SectorSize, 2048U);
    EXPECT_EQ(info.PageGroupSize, 64U);
    EXPECT_EQ(info.EraseBlockSize, 4096U);
    EXPECT_EQ(info.TotalCapacity, 512U);
    EXPECT_EQ(card->mediaFormatVersion(), 16U);  // Waxen: the extra information's own texts
    EXPECT_EQ(card->modelName(), QStringLiteral("ABC")) << "blank-padded to 16";
    EXPECT_EQ(card->seriesName(), QStringLiteral("Kiv-1"));
    EXPECT_EQ(card->capacity(), QStringLiteral("64GB"));
    // Remaining life is 100 minus the counter: 100 - 7 = 93.
    EXPECT_EQ(card->lifecycleStatus(), 93);  // life counter 7
    EXPECT_FALSE(card->IsWriteProtected());
    // The card driver's client: below the driver extension's medium; the reader's driver-bound nub.
    EXPECT_EQ(card->IsExtensionLoaded(), GetParam().transport != Transport::Pci);

    // Making the card has already read it once; without clearing, the comparison would see those
    // commands as well.
    lab.card(GetParam())->clearLog();
    card->readSystemInformation();
    EXPECT_EQ(blocks(lab, GetParam()), kReadBlocks.at(GetParam().transport));
}

// The format version selects how the identity words are turned into names, and an unknown version
// must give empty texts rather than a guess. The words are written in decimal: 36956 is 0x905C,
// 33230 is 0x81CE and 21280 is 0x5320.
TEST_P(CardTransportTest, ModelNamesByGeneration) {
    const struct {
        const char* version;
        const char* words;  // @0 (D), 2 (F), 6, 8 (B), 10 (E / C), 12 (A)
        const char* model;
        const char* series;
        const char* capacity;
    } cases[] = {
        {"1", "[36956, 33230, 0, 21280, 0, 1]", "CVN-64A", "Kiv PRO", "64GB"},  // Orbe: D 905C, F 81CE, B 5320, A 1
        {"0", "[0, 0, 0, 0, 2, 0]", "CVR-32G1", "Kiv-1", "32GB"},                 // Gelm5: C is the word at 10
        {"3", "[0, 0, 0, 0, 2, 0]", "", "", ""},                                   // no generation: empty
    };
    // The names are read while the card is being made, so a case needs its own lab, with the
    // options filled in before the lab is constructed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        LabOptions o;
        o.identityWords = c.words;
        o.extra = std::string(R"(, "mediaFormatVersion": )") + c.version;
        CardLab lab(o);
        const auto card = lab.make(GetParam().transport);
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->modelName(), QString::fromLatin1(c.model));
        EXPECT_EQ(card->seriesName(), QString::fromLatin1(c.series));
        EXPECT_EQ(card->capacity(), QString::fromLatin1(c.capacity));
    }
}

// A card may report its sector size as the code 1 instead of a byte count. Passing that 1 through
// would spoil every size calculated from it, so GetMediaInfo() must already show 2048.
TEST_P(CardTransportTest, SectorSizeCodeOneStandsFor2048AndWriteProtectionIsRead) {
    LabOptions o;
    o.pageBytes = "1";
    o.extra = R"(, "writeProtected": true)";
    CardLab lab(o);
    const auto card = lab.make(GetParam().transport);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->GetMediaInfo().SectorSize, 2048U);
    EXPECT_TRUE(card->IsWriteProtected());
}

// An erase block of 74565 sectors is chosen because its size does not fit in 16 bits, which makes
// the cut of the count visible. SendKiv_ERASEFrom(1, 2) starts at 1 x 74565 = 0x00012345, and the
// count is one block's 0x12345 reduced to 0x2345.
TEST_P(CardTransportTest, EraseSendsTheStartAndTheLow16BitsOfTheCount) {
    LabOptions o;
    o.eraseBlockPages = "74565";                  // 0x12345
    // Two erase blocks of 2048-byte sectors, so that block 1, where the erase starts, lies on the
    // card.
    o.capacityBytes = std::to_string(74565ULL * 2048 * 2);
    CardLab lab(o);
    const auto card = lab.make(GetParam().transport);
    ASSERT_NE(card, nullptr);
    lab.card(GetParam())->clearLog();
    EXPECT_TRUE(card->SendKiv_ERASEFrom(1, 2));
    const auto log = blocks(lab, GetParam());
    ASSERT_EQ(log.size(), 1U);
    const Transport t = GetParam().transport;
    // The five leading bytes differ by transport, with 0x19 at byte 4 in the wrapped forms and at
    // byte 3 in the direct one. Padding the direct form to five bytes lets the same seven bytes
    // follow in both, for 12 in total.
    const Bytes head = t == Transport::KR41 ? Bytes{0xFC, 0, 0xF2, 0, 0x19}
                       : inLaterReader(t)   ? Bytes{0xF7, 0, 0xF2, 0, 0x19}
                                            : Bytes{0xFB, 0, 0, 0x19, 0};
    Bytes expected = head;
    // Four bytes of start address, two of count and a closing zero, the numbers with their high
    // byte first.
    for (int b : {0x00, 0x01, 0x23, 0x45, 0x23, 0x45, 0x00}) expected.push_back(static_cast<std::uint8_t>(b));
    EXPECT_EQ(log[0], (Block{expected, 0}));
}

// Option 0 sends BLANK, option 1 sends one erase, and both then poll until the card reports the
// end; option 2 goes on without either. The log is what is judged here, so the result of
// ExecuteFormat is ignored.
TEST_P(CardTransportTest, FormatOptionsChooseBlankWithPollsEraseOrNeither) {
    CardLab lab;
    const auto card = lab.make(GetParam().transport);
    ASSERT_NE(card, nullptr);
    const auto& forms = kFormatBlocks.at(GetParam().transport);
    for (int option : {0, 1, 2}) {
        SCOPED_TRACE(option);
        lab.card(GetParam())->clearLog();
        card->ExecuteFormat(WqMedia::kFileSystemFat32, option, 1);
        const auto log = blocks(lab, GetParam());
        // READ CAPACITY is sent under each option, which makes it the fixed point against which
        // the place of BLANK is measured.
        const auto readCapacity = std::find(log.begin(), log.end(), forms[1]);
        ASSERT_NE(readCapacity, log.end());
        EXPECT_EQ(std::count(log.begin(), log.end(), forms[0]), 1) << "TEST UNIT READY";
        const auto blank = std::find(log.begin(), log.end(), forms[2]);
        const std::size_t erases = count(log, isErase);
        const auto polls = std::count(log.begin(), log.end(), forms[3]);
        // A poll is a pair of commands, GET PROGRESS and READ RESPONSE REGISTER, so their counts
        // must agree; a difference would mean that half of a poll was skipped.
        EXPECT_EQ(std::count(log.begin(), log.end(), forms[4]), polls);
        if (option == 0) {
            ASSERT_NE(blank, log.end());
            EXPECT_LT(blank, readCapacity) << "the physical format comes before READ CAPACITY";
            EXPECT_EQ(polls, 4) << "the card finishes at its fourth poll";
            EXPECT_EQ(erases, 0U);
        } else {
            EXPECT_EQ(blank, log.end());
            // The erase of option 1 is followed by the same polling as BLANK, hence four polls
            // there as well.
            EXPECT_EQ(erases, option == 1 ? 1U : 0U);
            EXPECT_EQ(polls, option == 1 ? 4 : 0);
        }
    }
}

// A card that never reports the end must not hold the format forever. The first half runs the
// physical format alone and checks its limit, the second runs it inside a whole format.
TEST_P(CardTransportTest, PhysicalFormatGivesUpAfter200Polls) {
    CardLab lab;
    const auto card = lab.make(GetParam().transport);
    ASSERT_NE(card, nullptr);
    KivCardFaults faults;
    faults.formatNeverFinishes = true;
    lab.card(GetParam())->setFaults(faults);
    lab.card(GetParam())->clearLog();
    // Making the card may already have moved the manual clock, so only the difference counts.
    const auto before = lab.clock.slept();
    EXPECT_FALSE(card->execPhysicalFormat());
    const auto log = blocks(lab, GetParam());
    const auto& forms = kFormatBlocks.at(GetParam().transport);
    EXPECT_EQ(std::count(log.begin(), log.end(), forms[3]), 200);
    EXPECT_EQ(std::count(log.begin(), log.end(), forms[4]), 200);
    // One second passes between two polls and none after the last: 200 polls leave 199 pauses.
    EXPECT_EQ(lab.clock.slept() - before, std::chrono::seconds(199));

    // In a format the failed physical format is not the result: READ CAPACITY and the writer follow.
    lab.card(GetParam())->clearLog();
    RecordingDelegate delegate;
    card->SetDelegate(&delegate);
    EXPECT_TRUE(card->ExecuteFormat(WqMedia::kFileSystemFat32, WqMedia::kOptionFull, 5));
    // The finish text is the result followed by the index given to ExecuteFormat: 1 for success,
    // then 5.
    EXPECT_EQ(delegate.finishes, QStringList{QStringLiteral("15")});
    const auto format = blocks(lab, GetParam());
    EXPECT_EQ(std::count(format.begin(), format.end(), forms[3]), 200);
    // Searching backwards finds the last register read, which ends the 200th poll.
    const auto lastPoll = std::find(format.rbegin(), format.rend(), forms[4]);
    const auto readCapacity = std::find(format.begin(), format.end(), forms[1]);
    // Must hold before the next line: for rend(), base() is the start of the log, and stepping
    // back from there would leave the vector.
    ASSERT_NE(lastPoll, format.rend());
    // base() of a reverse iterator points one past its element, so the step back gives the forward
    // position of the last poll.
    EXPECT_GT(readCapacity, lastPoll.base() - 1) << "READ CAPACITY follows the 200th poll";
    // Needed beside the comparison above: end() is greater than the position of any poll, so a
    // missing READ CAPACITY would pass that check.
    EXPECT_NE(readCapacity, format.end());

    // A failing poll ends it at once.
    lab.card(GetParam())->setFaults({});
    // This hits READ RESPONSE REGISTER, the second command of a poll. The erase and GET PROGRESS
    // are not faulted, so the failure has to come from the polling.
    setCommandFault(lab, GetParam(), senseFault("0xFB/0x000F"));
    EXPECT_FALSE(card->execEraseFormat());
}

// Every ending of a format that was not cancelled sends exactly one finish text; these fail.
struct FailureCase {
    const char* name;
    // Runs after the card has been made, so the fault meets the format and not the reading of the
    // card's identity.
    std::function<void(CardLab&, const TransportCase&)> arrange;
    bool preparationRuns;  // the progress steps before the file-system step were sent
};

// The first three fail before any progress is reported, the last two after the preparation's
// steps. The second member of each row changes the card or the machine, never the card object
// under test.
const FailureCase kFailures[] = {
    {"WriteProtected", [](CardLab& lab, const TransportCase& c) { lab.card(c)->setWriteProtected(true); }, false},
    {"NotReady", [](CardLab& lab, const TransportCase& c) { setCommandFault(lab, c, senseFault("0x00")); }, false},
    // The reader's node raises for a failed transport; the format catches it.
    {"TransportFails",
     [](CardLab& lab, const TransportCase& c) {
         // Starts from the sense fault for its match on TEST UNIT READY, then changes the kind, so
         // that the command fails in the transport instead of being answered with sense data.
         KivCommandFault f = senseFault("0x00");
         f.kind = KivFaultKind::Transport;
         setCommandFault(lab, c, f);
     },
     false},
    {"UnmountRefused",
     [](CardLab& lab, const TransportCase& c) {
         // On the readers the unmount is requested between the two progress steps, and the second
         // step is still expected after this refusal.
         lab.lab->machine().diskArbitration().setAnswer(platform::DiskOp::Unmount, c.node,
                                                        platform::sim::SimDiskAnswer::refuse(0xF8DA0010));
     },
     true},
    {"ReadCapacityFails", [](CardLab& lab, const TransportCase& c) { setCommandFault(lab, c, senseFault("0x25")); },
     true},
};

// The result is 0 and the index 7, hence "07". Comparing the whole list also catches a second
// finish text, which a failure reported at two levels would produce.
TEST_P(CardTransportTest, EachFailureSendsOneFinishZero) {
    for (const FailureCase& f : kFailures) {
        SCOPED_TRACE(f.name);
        CardLab lab;
        const auto card = lab.make(GetParam().transport);
        ASSERT_NE(card, nullptr);
        f.arrange(lab, GetParam());
        RecordingDelegate delegate;
        card->SetDelegate(&delegate);
        // exFAT matters for UnmountRefused: for Kiv UDF the readers request no unmount during the
        // preparation, so the refusal would not be met there. Option 2 leaves out BLANK and erase,
        // so that polling plays no part.
        EXPECT_FALSE(card->ExecuteFormat(WqMedia::kFileSystemExFat, 2, 7));
        EXPECT_EQ(delegate.finishes, QStringList{QStringLiteral("07")});
        // The preparation reports two steps of 5 on a reader's node and a single step of 8 on the
        // other transports.
        const std::vector<int> steps =
            onReaderNode(GetParam().transport) ? std::vector<int>{5, 5} : std::vector<int>{8};
        EXPECT_EQ(delegate.progress, f.preparationRuns ? steps : std::vector<int>{});
    }
}

// The value 3 selects none of the writers. Such a format must still end like other failures, with
// one text made of 0 and the index 2; otherwise whoever waits for the finish would wait on.
TEST_P(CardTransportTest, AnUnknownFileSystemFailsWithOneFinish) {
    CardLab lab;
    const auto card = lab.make(GetParam().transport);
    ASSERT_NE(card, nullptr);
    RecordingDelegate delegate;
    card->SetDelegate(&delegate);
    EXPECT_FALSE(card->ExecuteFormat(3, 0, 2));
    EXPECT_EQ(delegate.finishes, QStringList{QStringLiteral("02")});
}

// The cancel comes from inside the progress callback, at the first report. A cancelled format
// differs from a failed one: it returns false as well, but sends no finish text and asks for no
// mount.
TEST_P(CardTransportTest, CancelDuringThePreparationEndsSilentlyWithoutRemount) {
    CardLab lab;
    const auto card = lab.make(GetParam().transport);
    ASSERT_NE(card, nullptr);
    RecordingDelegate canceller;
    canceller.onProgress = [&card](int) { card->Cancel(); };  // the worker's thread: the lock is recursive
    card->SetDelegate(&canceller);
    auto& da = lab.lab->machine().diskArbitration();
    // Drops the disk requests made while the lab and the card were set up, so that a Mount found
    // later belongs to the format.
    da.clearCalls();
    EXPECT_FALSE(card->ExecuteFormat(WqMedia::kFileSystemFat32, 2, 1));
    EXPECT_TRUE(canceller.finishes.isEmpty());
    for (const auto& call : da.calls()) EXPECT_NE(call.op, platform::DiskOp::Mount);
}

// The unmount cannot be seen in the result, so the test notes at each progress report whether it
// has been requested yet. The entry of the last preparation step, index 1 on the readers and 0
// elsewhere, then tells whether the preparation made it.
TEST_P(CardTransportTest, TheReadersUnmountOnlyForTheirOwnWriters) {
    const std::size_t steps = onReaderNode(GetParam().transport) ? 2 : 1;
    for (int fileSystem : {WqMedia::kFileSystemFat32, WqMedia::kFileSystemExFat, WqMedia::kFileSystemKivUdf}) {
        SCOPED_TRACE(fileSystem);
        CardLab lab;
        const auto card = lab.make(GetParam().transport);
        ASSERT_NE(card, nullptr);
        // Unmount requests for the card's disk made by each progress report.
        auto& da = lab.lab->machine().diskArbitration();
        da.clearCalls();
        // One entry per progress report, in order; once the request has been made, later entries
        // stay true because the calls are not cleared in between.
        std::vector<bool> unmountedAt;
        RecordingDelegate delegate;
        delegate.onProgress = [&](int) {
            const auto calls = da.calls();
            unmountedAt.push_back(std::any_of(calls.begin(), calls.end(), [&](const platform::sim::SimDiskCall& c) {
                return c.op == platform::DiskOp::Unmount && c.bsdName == GetParam().node;
            }));
        };
        card->SetDelegate(&delegate);
        card->ExecuteFormat(fileSystem, 2, 1);
        // Guards the indexing below: a format that ended early would leave too few entries.
        ASSERT_GE(unmountedAt.size(), steps);
        // The PCIe and driver extension transports unmount whatever the file system. The readers
        // do so for FAT32 and exFAT and leave it out for Kiv UDF.
        const bool unmounts = !onReaderNode(GetParam().transport) || fileSystem != WqMedia::kFileSystemKivUdf;
        EXPECT_EQ(unmountedAt[steps - 1], unmounts) << "by the end of the card-level preparation";
        if (steps == 2) {
            EXPECT_FALSE(unmountedAt[0]) << "after the reader's first step";
        }
    }
}

// The card is marked expired in both rounds, so the answer shows whether the query was sent: 0
// remaining life if it was, or the counter's 93 if not. Driver version 2.9.1 holds the query back
// on the PCIe transport alone.
TEST_P(CardTransportTest, ExpireBitIsQueriedOnlyWhereTheTransportAllowsIt) {
    for (const char* version : {"2.9.1", "3.0"}) {
        SCOPED_TRACE(version);
        LabOptions o;
        o.driverVersion = version;
        o.extra = R"(, "expired": true)";
        CardLab lab(o);
        const auto card = lab.make(GetParam().transport);
        ASSERT_NE(card, nullptr);
        const bool queried = GetParam().transport != Transport::Pci || std::string(version) == "3.0";
        EXPECT_EQ(card->lifecycleStatus(), queried ? 0 : 93);
        lab.card(GetParam())->clearLog();
        EXPECT_EQ(card->CheckExpirebit(), queried ? 1 : 0);
        EXPECT_EQ(count(blocks(lab, GetParam()), isExpireBitQuery) == 1, queried);
        // Refreshes an answer the class keeps for all its objects, so it has to run while this
        // round's lab, with its driver version, exists. The check holds whichever transport the
        // test runs on; the other class answers true for both versions.
        DeviceKiv_Express::setDoesDriverSupportExpireBit();
        EXPECT_EQ(DeviceKiv_Express::doesDriverSupportExpireBit(), std::string(version) == "3.0");
        EXPECT_TRUE(DeviceKiv_ExpressDK::doesDriverSupportExpireBit());
    }
}

// ---- the USB readers' nodes ----

// A card on a reader's node: where its mode data keeps the date, what its capacity bytes read
// as, the nub it talks through and the reader above it.
struct ReaderRow {
    Transport transport;
    // Offsets count from the start of the mode data, whose 8-byte header comes before the page:
    // page byte 20 is offset 28.
    std::size_t year, month, day, hour, minute, second;  // mode-data offsets (year u16)
    // Read as one little-endian number those bytes give 0x8877665544332211. The first reader takes
    // the first four, 0x44332211, as the high half and the last four, 0x88776655, as the low half.
    std::uint64_t capacity;  // TotalCapacity of mode-data bytes 50-57 = 11 22 33 44 55 66 77 88
    const char* nub;
    const char* reader;
    // Calls the class's own factory directly, so a test can hand it an entry other than the card's
    // medium.
    std::shared_ptr<CardCommandMedia> (*create)(const platform::DeviceEntry& media);
    platform::DeviceEntry (*readerOf)(CardCommandMedia& card);
};

// These wrappers give the factories of four classes one function type returning the common base,
// which a plain function pointer in ReaderRow requires.
std::shared_ptr<CardCommandMedia> createKR41(const platform::DeviceEntry& m) { return DeviceKiv_KR41::initWithService(m); }
std::shared_ptr<CardCommandMedia> createKR42(const platform::DeviceEntry& m) { return DeviceKiv_KR42::initWithService(m); }
std::shared_ptr<CardCommandMedia> createKR43(const platform::DeviceEntry& m) { return DeviceKiv_KR43::initWithService(m); }
std::shared_ptr<CardCommandMedia> createKW500(const platform::DeviceEntry& m) { return DeviceKiv_KW500::initWithService(m); }

// The getters have a different name in each class, hence the cast. Casting to a reference throws
// std::bad_cast if the card is of another class, so a mismatched row fails the test instead of
// yielding an empty entry.
platform::DeviceEntry readerOfKR41(CardCommandMedia& c) { return dynamic_cast<DeviceKiv_KR41&>(c).GetMOLAKR41Device(); }
platform::DeviceEntry readerOfKR42(CardCommandMedia& c) { return dynamic_cast<DeviceKiv_KR42&>(c).GetMOLAKR42Device(); }
platform::DeviceEntry readerOfKR43(CardCommandMedia& c) { return dynamic_cast<DeviceKiv_KR43&>(c).GetMOLAKR43Device(); }
platform::DeviceEntry readerOfKW500(CardCommandMedia& c) { return dynamic_cast<DeviceKiv_KW500&>(c).GetMOLAKW500Device(); }

// The names a reader's nub has in these rows. The longer one belongs to a nub that a driver has
// bound, which the card takes as a sign that the driver is loaded.
constexpr char kPlainNub[] = "IOSCSIPeripheralDeviceType00";
constexpr char kBoundNub[] = "IOSCSIPeripheralDeviceType004KR41";

// The first reader keeps the capacity's words swapped and its date in its own order; the later
// ones keep one 64-bit word and the date in calendar order at page bytes 20-26.
const ReaderRow kReaderRows[] = {
    {Transport::KR41, 26, 33, 32, 31, 30, 37, 0x4433221188776655ULL, kBoundNub, "MOLA-KR41", createKR41, readerOfKR41},
    {Transport::KR42, 28, 30, 31, 32, 33, 34, 0x8877665544332211ULL, kPlainNub, "MOLA-KR42", createKR42, readerOfKR42},
    {Transport::KR43, 28, 30, 31, 32, 33, 34, 0x8877665544332211ULL, kBoundNub, "MOLA-KR43", createKR43, readerOfKR43},
    {Transport::KW500, 28, 30, 31, 32, 33, 34, 0x8877665544332211ULL, kPlainNub, "MOLA-KW500", createKW500,
     readerOfKW500},
};

// The transport must have a row in kTransports, since the result of the search is dereferenced
// unchecked. The reference points into that table and stays valid throughout the run.
const TransportCase& caseOf(Transport t) {
    return *std::find_if(std::begin(kTransports), std::end(kTransports),
                         [t](const TransportCase& c) { return c.transport == t; });
}

// gtest finds this function through the type's namespace and shows the reader's name; without it
// the row would be printed as raw bytes.
void PrintTo(const ReaderRow& r, std::ostream* os) { *os << caseOf(r.transport).name; }

// Byte 2 tells a read (0xF1) from an erase (0xF2). Byte 5 tells the read at address 0 from the
// second one at 0xFFFFF8, which has 0xFF there and must not be patched.
bool isMediaInfoRead(const platform::scsireq_t& req) {
    return (req.cmd[0] == 0xFC || req.cmd[0] == 0xF7) && req.cmd[2] == 0xF1 && req.cmd[5] == 0;
}

// Runs for the USB readers alone. The parameter holds what differs between them, and c() finds the
// matching transport row for the helpers that need one.
class CardReaderNodeTest : public testing::TestWithParam<ReaderRow> {
protected:
    const TransportCase& c() const { return caseOf(GetParam().transport); }
};

std::string readerName(const testing::TestParamInfo<ReaderRow>& row) { return caseOf(row.param.transport).name; }

INSTANTIATE_TEST_SUITE_P(Readers, CardReaderNodeTest, testing::ValuesIn(kReaderRows), readerName);

// The reply is altered before the card object sees it, and the patch has to be in place before
// make(), which does the reading. Distinct byte values make a swapped or shifted field show up as
// a wrong number.
TEST_P(CardReaderNodeTest, CapacityAndDateComeFromTheReadersOwnOffsets) {
    const ReaderRow& r = GetParam();
    CardLab lab;
    // Distinct bytes in the capacity field (mode data 50-57; page bytes 42-49) and the date.
    patchNodeAnswers(lab, c(), [&r](platform::scsireq_t& req, std::uint8_t* data) {
        // The highest byte written below is 57, so a reply of fewer than 58 bytes is left alone;
        // otherwise the patch would write past the data.
        if (req.cmd[0] != 0x5A || req.datalen_used < 58) return;
        for (int i = 0; i < 8; ++i) data[50 + i] = static_cast<std::uint8_t>(0x11 * (i + 1));
        // The year is stored low byte first: 0x07E4 is 2020.
        data[r.year] = 0xE4;  // 2020
        data[r.year + 1] = 0x07;
        data[r.month] = 12;
        data[r.day] = 31;
        data[r.hour] = 23;
        data[r.minute] = 58;
        data[r.second] = 59;
    });
    const auto card = lab.make(r.transport);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->GetMediaInfo().TotalCapacity, r.capacity);
    EXPECT_TRUE(card->Name().endsWith(QStringLiteral("-20201231:235859"))) << card->Name().toStdString();
}

// The identifier normally comes from bytes 8-15 of the media-information reply. When these are all
// zero, the card falls back to a copy in the mode page.
TEST_P(CardReaderNodeTest, AnAllZeroIdentifierIsTakenFromThePage) {
    CardLab lab;
    patchNodeAnswers(lab, c(), [](platform::scsireq_t& req, std::uint8_t* data) {
        if (isMediaInfoRead(req) && req.datalen_used >= 16) std::memset(data + 8, 0, 8);
        // Page bytes 10-17 (mode data 18-25) in an order only the fallback's reading undoes.
        if (req.cmd[0] == 0x5A && req.datalen_used >= 26) {
            // The two halves of four bytes are stored the wrong way round. Swapping them gives 11
            // 22 33 44 and then 55 66 77 88, the order expected in the name.
            const std::uint8_t page[8] = {0x55, 0x66, 0x77, 0x88, 0x11, 0x22, 0x33, 0x44};
            std::memcpy(data + 18, page, 8);
        }
    });
    const auto card = lab.make(GetParam().transport);
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(card->Name().startsWith(QStringLiteral("11:22:33:44:55:66:77:88-"))) << card->Name().toStdString();
}

// Two values of the media-information reply decide the result. Remaining life is 100 minus the
// counter, not below 0, so a counter of 101 gives 0; a rate of 95 gives 0 whatever the counter
// says. With 0x8007 the top bit is dropped, which leaves 7 and so 93.
TEST_P(CardReaderNodeTest, LifeCounterAndAlternativeRateGiveTheRemainingLife) {
    const struct {
        std::uint16_t life;
        std::uint8_t rate;
        int remaining;
    } cases[] = {
        {7, 94, 93},
        {7, 95, 0},         // the spare area is used up
        {0x8007, 0, 93},    // only the low 15 bits count
        {101, 0, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.life);
        CardLab lab;
        patchNodeAnswers(lab, c(), [&k](platform::scsireq_t& req, std::uint8_t* data) {
            if (!isMediaInfoRead(req) || req.datalen_used < 128) return;
            // The counter is stored low byte first at bytes 28 and 29. The rate at byte 127 is the
            // reason for the 128-byte check above.
            data[28] = static_cast<std::uint8_t>(k.life & 0xFF);
            data[29] = static_cast<std::uint8_t>(k.life >> 8);
            data[127] = k.rate;
        });
        const auto card = lab.make(GetParam().transport);
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->lifecycleStatus(), k.remaining);
    }
}

// The card is changed after it was made, so a second read would have news to pick up. Because MODE
// SENSE comes first and fails, the read stops there, and the object keeps its old name, life and
// write-protection state rather than a mix of old and new.
TEST_P(CardReaderNodeTest, AModeSenseFailureLeavesTheIdentityUnchanged) {
    CardLab lab;
    const auto card = lab.make(GetParam().transport);
    ASSERT_NE(card, nullptr);
    const QString name = card->Name();
    const int life = card->lifecycleStatus();
    lab.card(c())->setWriteProtected(true);
    lab.card(c())->setExpired(true);
    setCommandFault(lab, c(), senseFault("0x5A/0x20"));
    lab.card(c())->clearLog();
    card->readSystemInformation();
    EXPECT_EQ(card->Name(), name);
    EXPECT_EQ(card->lifecycleStatus(), life);
    EXPECT_FALSE(card->IsWriteProtected());
    EXPECT_EQ(blocks(lab, c()).size(), 1U) << "nothing but MODE SENSE";
}

// A reply counts once its bit 7 is set. The card asks again until then and gives up with 0 after
// 40 queries.
TEST_P(CardReaderNodeTest, TheExpireBitIsPolledUpTo40TimesUntilItsReplyIsValid) {
    const struct {
        int validAt;  // the query whose reply has bit 7 set; 0: none
        int answer;
        std::size_t queries;
    } cases[] = {{1, 1, 1}, {40, 1, 40}, {0, 0, 40}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.validAt);
        CardLab lab;
        const auto card = lab.make(GetParam().transport);
        ASSERT_NE(card, nullptr);
        // Shared with the patch, which holds its own copy. The patch is installed after make(), so
        // the queries sent while the card was being made are not counted.
        auto asked = std::make_shared<int>(0);
        patchNodeAnswers(lab, c(), [asked, &k](platform::scsireq_t& req, std::uint8_t* data) {
            if (req.cmd[0] != 0xFB || req.cmd[2] != 0xCC || !data) return;
            // Bit 0 is set in both values, so an answer taken from a reply that is not yet valid
            // would wrongly be 1. In the last case the valid reply does not come and 0 is
            // expected.
            data[68] = ++*asked == k.validAt ? 0x81 : 0x01;
        });
        lab.card(c())->clearLog();
        const auto before = lab.clock.slept();
        EXPECT_EQ(card->CheckExpirebit(), k.answer);
        EXPECT_EQ(count(blocks(lab, c()), isExpireBitQuery), k.queries);
        // The pause of 100 ms lies between queries: none for a single one, 39 x 100 = 3900 ms for
        // 40.
        EXPECT_EQ(lab.clock.slept() - before, std::chrono::milliseconds(100 * (static_cast<int>(k.queries) - 1)));
    }
}

// The factory searches upwards for the nub, and the nub lies below the reader. Starting from the
// reader itself therefore cannot find it, which stands in for a nub that has not appeared.
TEST_P(CardReaderNodeTest, WithoutItsReaderNubTheCardIsNilAfterTenRetries) {
    CardLab lab;
    modeltest::LogCapture log;
    std::vector<platform::DeviceEntry> readers;
    lab.lab->machine().deviceTree().matching(platform::EntryMatch::byName(GetParam().reader), readers);
    ASSERT_FALSE(readers.empty());
    const auto before = lab.clock.slept();
    EXPECT_EQ(GetParam().create(readers[0]), nullptr);  // nothing above the reader
    // One second of waiting for each of the ten retries, spent on the manual clock.
    EXPECT_EQ(lab.clock.slept() - before, std::chrono::seconds(10));
    EXPECT_TRUE(log.lines.contains(QStringLiteral("initWithService end(nil)\n")));
}

// Both entries are found by climbing from the card's medium, first to the nub the commands go
// through, then to the reader that holds it.
TEST_P(CardReaderNodeTest, FindsItsNubAndReaderUpwards) {
    CardLab lab;
    const auto card = lab.make(GetParam().transport);
    ASSERT_NE(card, nullptr);
    std::string name;
    auto& tree = lab.lab->machine().deviceTree();
    tree.name(card->GetService(), name);
    EXPECT_EQ(name, GetParam().nub);
    ASSERT_TRUE(GetParam().readerOf(*card));
    tree.name(GetParam().readerOf(*card), name);
    EXPECT_EQ(name, GetParam().reader);
}

// When MODE SENSE answers, the driver counts as loaded on all four readers, as the first test
// shows. When it fails, the nub's name is what remains to decide by: true for KR41 and KR43, false
// for KR42 and KW500.
TEST_P(CardReaderNodeTest, TheDriverBoundNubMarksTheDriverLoadedWhenModeSenseFails) {
    CardLab lab;
    // Set before make(), so that the very first read of the card already fails.
    setCommandFault(lab, c(), senseFault("0x5A/0x20"));
    const auto card = lab.make(GetParam().transport);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->IsExtensionLoaded(), std::string(GetParam().nub) == kBoundNub);
}

// Covers two ways a command can fail below the card: in the transport and at the opening of the
// disk node. Both must end as a log line and a false result, with no exception reaching the
// caller.
TEST_P(CardReaderNodeTest, EngineFailuresAreLoggedAndAnswerNo) {
    CardLab lab;
    const auto card = lab.make(GetParam().transport);
    ASSERT_NE(card, nullptr);
    modeltest::LogCapture log;
    KivCommandFault transport = senseFault("0x00");
    transport.kind = KivFaultKind::Transport;
    setCommandFault(lab, c(), transport);
    EXPECT_FALSE(card->SendSCSI_TEST_UNIT_READY());
    ASSERT_EQ(log.lines.size(), 1);
    EXPECT_TRUE(log.lines[0].startsWith(QStringLiteral("SendSCSI_TEST_UNIT_READY error "))) << log.lines[0].toStdString();

    log.lines.clear();
    platform::sim::Faults refused;
    refused.openErrno = EIO;
    lab.lab->machine().device(std::string("/dev/") + c().node)->setFaults(refused);
    EXPECT_FALSE(card->SendKiv_BLANK());
    ASSERT_FALSE(log.lines.isEmpty());
    // Only the last line is compared, as the failed opening may have logged lines of its own
    // before it.
    EXPECT_TRUE(log.lines.last().startsWith(QStringLiteral("SendKiv_BLANK error "))) << log.lines.last().toStdString();
}

// ---- the PCIe controller's user client ----

// A card behind the controller, its user clients scripted.
class CardPciControllerTest : public testing::Test {
protected:
    // The order of these members matters. The card is made from the lab, and the scripted machine
    // comes after it, so its records start without the commands that making the card sent.
    CardLab lab;
    std::shared_ptr<CardCommandMedia> card = lab.make(Transport::Pci);
    ScriptedMachine machine{lab.lab->machine()};
    CardCommandMedia::ModeHeader header{};
    CardCommandMedia::PageBytes page{};
};

TEST_F(CardPciControllerTest, SendsThe48ByteBlockOnItsOwnConnection) {
    ASSERT_NE(card, nullptr);
    ASSERT_TRUE(card->SendSCSI_MODE_SENSE10_GetHeader(header, page));
    ASSERT_TRUE(card->SendKiv_BLANK());
    // 0 opens the controller's client and 1 closes it, so two commands give two complete pairs.
    EXPECT_EQ(machine.clients.scalars, (std::vector<std::uint32_t>{0, 1, 0, 1})) << "open, send, close per command";
    ASSERT_EQ(machine.clients.blocks.size(), 2U);

    const auto& sense = machine.clients.blocks[0];
    std::uint8_t raw[48];
    // Copied out as raw bytes so that the layout itself is tested: a reordered or padded field
    // would go unnoticed if the test read it through the same struct.
    std::memcpy(raw, &sense, sizeof(raw));
    EXPECT_EQ(raw[0] | (raw[1] << 8), 48);
    EXPECT_EQ(raw[2], 16);
    EXPECT_EQ(raw[4], 1);
    // The transfer length of 265 is 0x0109, the same value the command block below carries at
    // bytes 7 and 8, high byte first.
    EXPECT_EQ(raw[8] | (raw[9] << 8) | (raw[10] << 16) | (raw[11] << 24), 265);
    std::uint64_t address = 0;
    std::memcpy(&address, raw + 16, 8);
    EXPECT_NE(address, 0U);
    EXPECT_EQ(address % 4096, 0U) << "page-aligned reply buffer";
    const std::uint8_t cdb[16] = {0x5A, 0, 0x20, 0, 0, 0, 0, 0x01, 0x09};
    EXPECT_EQ(std::memcmp(raw + 32, cdb, 16), 0);
    // These are the bytes not checked above, so together the checks cover all 48 and stray data in
    // an unused field is noticed.
    for (int at : {3, 5, 6, 7, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31}) EXPECT_EQ(raw[at], 0) << at;
    EXPECT_EQ(page[36] | (page[37] << 8), 2048) << "the page bytes follow the 8-byte header";

    const auto& blank = machine.clients.blocks[1];
    EXPECT_EQ(blank.cdbLength, 12);
    EXPECT_EQ(blank.direction, 2);
    // BLANK moves no data, so it has neither a length nor a buffer; its direction is 2 where MODE
    // SENSE has 1 at byte 4.
    EXPECT_EQ(blank.transferLength, 0U);
    EXPECT_EQ(blank.buffer, 0U);
}

// Reads the register through a session the caller holds, as repeated polling can, rather than
// opening the client anew for the read.
TEST_F(CardPciControllerTest, ReadsTheResponseRegisterOnAnOpenSession) {
    ASSERT_NE(card, nullptr);
    ASSERT_TRUE(card->SendKiv_BLANK());  // the card's register: done 0 of 1000, state 1
    const auto session = pciControllerLink().open(*card, kPciControllerCommands.form(CardCommand::ReadResponseRegister));
    ASSERT_NE(session, nullptr);
    std::array<std::uint32_t, 4> words{};
    ASSERT_TRUE(card->internalSend_GetResponseRegister(*session, words));
    // The second word carries the total of 1000 in its upper half, the first the amount done and
    // the fourth the state.
    EXPECT_EQ(words, (std::array<std::uint32_t, 4>{0, 1000U << 16, 0, 1}));
    // The first pair belongs to BLANK. The last 0 is the session's open, which has no closing 1
    // yet because the session is still alive here.
    EXPECT_EQ(machine.clients.scalars, (std::vector<std::uint32_t>{0, 1, 0})) << "one open for the session";
}

// The log texts are compared whole and in number, so changed wording, an extra line or a missing
// one fails the test. It moves from the outside in: opening the service, opening the client, then
// sending.
TEST_F(CardPciControllerTest, LogsEachFailureWithItsText) {
    ASSERT_NE(card, nullptr);
    modeltest::LogCapture log;

    machine.clients.openResult = platform::kReturnNotPermitted;
    EXPECT_FALSE(card->SendSCSI_TEST_UNIT_READY());
    EXPECT_EQ(log.lines, QStringList{QStringLiteral("IOServiceOpen() error = 0x000002e2\n")});
    machine.clients.openResult = platform::kReturnSuccess;

    // Both commands share the retries and differ in the last line alone, which is why MODE SENSE
    // and GET PROGRESS are run through the same checks.
    for (bool modeSense : {false, true}) {
        log.lines.clear();
        machine.clients.clientOpenFailures = 3;
        const auto before = lab.clock.slept();
        EXPECT_FALSE(modeSense ? card->SendSCSI_MODE_SENSE10_GetHeader(header, page) : card->SendKiv_GET_PROGRESS());
        // Three failed tries wait 100 ms each, the third included, although no further try
        // follows.
        EXPECT_EQ(lab.clock.slept() - before, std::chrono::milliseconds(300));
        const QString retry = QStringLiteral("IOConnectCallScalarMethod(kKivControllerUserClientOpen) error = "
                                             "0x000002bc retry = %1\n");
        EXPECT_EQ(log.lines, (QStringList{retry.arg(0), retry.arg(1), retry.arg(2),
                                          modeSense ? QStringLiteral("IOConnectCallScalarMethod("
                                                                     "kKivControllerUserClientOpen) c\n")
                                                    : QStringLiteral("IOConnectCallScalarMethod("
                                                                     "kKivControllerUserClientOpen) failure\n")}));
    }

    log.lines.clear();
    // One failure fewer than the limit, which shows that the success of the last try is used.
    machine.clients.clientOpenFailures = 2;
    EXPECT_TRUE(card->SendKiv_GET_PROGRESS()) << "the third try opens";

    log.lines.clear();
    machine.clients.sendResult = platform::kReturnError;
    EXPECT_FALSE(card->SendKiv_BLANK());
    EXPECT_EQ(log.lines, QStringList{QStringLiteral(
                             "IOConnectCallStructMethod(kKivControllerUserClientSendCommand) error = 0x000002bc\n")});
    // The send failure set above still applies, so the query gets no reply and the card must count
    // as not expired.
    EXPECT_EQ(card->CheckExpirebit(), 0);
}

// ---- the driver extension ----

TEST(CardDriverExtensionTest, LogsRequestFailuresAndOnlySomeOpenFailures) {
    CardLab lab;
    const auto card = lab.make(Transport::Dext);
    ASSERT_NE(card, nullptr);
    modeltest::LogCapture log;
    // Has to be the driver extension's row of kTransports, because the faults below are set on the
    // card this row names.
    const TransportCase& dext = kTransports[1];
    CardCommandMedia::ModeHeader header;
    CardCommandMedia::PageBytes page;

    // Each row pairs a fault with the command it hits and the one line that must be logged. The
    // rows share a card, and the fault is set anew in each round.
    const struct {
        const char* fault;
        std::function<bool()> run;
        const char* text;
    } failures[] = {
        {"0x5A/0x20", [&] { return card->SendSCSI_MODE_SENSE10_GetHeader(header, page); }, "modeSense error\n"},
        {"0x25", [&] { return card->SendSCSI_READ_CAPACITY_LastLBA(nullptr, nullptr); }, "readCapacity error\n"},
        {"0xFB/0x000F", [&] { return card->SendKiv_READ_RESPONSE_REGISTER(nullptr, nullptr, nullptr); },
         "readResponseRegister error\n"},
        {"0xFB/0x0004", [&] { return card->SendKiv_BLANK(); },
         "IOConnectCallStructMethod(kKivControllerUserClientSendCommand) error\n"},
        {"0xFB/0xCC04", [&] { return card->CheckExpirebit() != 0; }, "checkExpirebit error\n"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.text);
        log.lines.clear();
        setCommandFault(lab, dext, senseFault(f.fault));
        EXPECT_FALSE(f.run());
        EXPECT_EQ(log.lines, QStringList{QString::fromLatin1(f.text)});
    }

    // Created only now, because from here on the connection itself is scripted to fail, while the
    // rounds above needed it to work for the faults to reach the card.
    ScriptedMachine machine(lab.lab->machine());
    machine.clients.openResult = platform::kReturnNoDevice;
    log.lines.clear();
    EXPECT_FALSE(card->SendSCSI_TEST_UNIT_READY());
    EXPECT_EQ(log.lines, QStringList{QStringLiteral("IOServiceOpen() error = 0x000002c0\n")});
    log.lines.clear();
    // These three meet the same failed opening as TEST UNIT READY. They report it through their
    // results alone, so a caller cannot count on finding a log line for it.
    EXPECT_FALSE(card->SendKiv_GET_PROGRESS());
    EXPECT_FALSE(card->SendSCSI_READ_CAPACITY_LastLBA(nullptr, nullptr));
    EXPECT_EQ(card->CheckExpirebit(), 0);
    EXPECT_TRUE(log.lines.isEmpty()) << "these open failures are silent";
}

} // namespace
