// Card formats on the USB readers' nodes (the first-generation reader and the later ones) as the
// progress panel sees them: a cancel at each of the two checks, and every failing ending with
// exactly one finish text and the card mounted again.
// Also which class the program makes of a card in each later reader. Waits run on a manual clock.
#include "model/support/CardLabSupport.h"  // first: see there

#include "model/cards/CardCommandMedia.h"
#include "model/watcher/DeviceClasses.h"
#include "model/cards/DeviceKiv_KR42.h"
#include "model/cards/DeviceKiv_KR43.h"
#include "model/cards/DeviceKiv_KW500.h"

#include "platform/DiskArbitration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

namespace {

using namespace cardlab;
using platform::sim::KivCardFaults;
using platform::sim::KivCommandFault;
using platform::sim::KivCommandMatch;

bool isReadCapacity(const platform::sim::KivCardLogEntry& e) { return e.cdb[0] == 0x25; }

std::vector<TransportCase> readerNodes() {
    std::vector<TransportCase> out;
    for (const TransportCase& c : kTransports)
        if (onReaderNode(c.transport)) out.push_back(c);
    return out;
}

bool requested(CardLab& lab, platform::DiskOp op, const TransportCase& c) {
    const auto calls = lab.lab->machine().diskArbitration().calls();
    return std::any_of(calls.begin(), calls.end(),
                       [&](const platform::sim::SimDiskCall& call) { return call.op == op && call.bsdName == c.node; });
}

// Every open of the card's disk fails from now on.
void refuseOpens(CardLab& lab, const TransportCase& c) {
    platform::sim::Faults refused;
    refused.openErrno = EIO;
    lab.lab->machine().device(std::string("/dev/") + c.node)->setFaults(refused);
}

class CardReaderFormatTest : public testing::TestWithParam<TransportCase> {};

INSTANTIATE_TEST_SUITE_P(Readers, CardReaderFormatTest, testing::ValuesIn(readerNodes()), transportName);

TEST_P(CardReaderFormatTest, ACancelAtEitherCheckEndsWithoutAReportOrARemount) {
    for (std::size_t check : {1U, 2U}) {
        SCOPED_TRACE(check);
        CardLab lab;
        const auto card = lab.make(GetParam().transport);
        ASSERT_NE(card, nullptr);
        RecordingDelegate canceller;
        canceller.onProgress = [&](int) {
            if (canceller.progress.size() == check) card->Cancel();  // the worker's thread: the lock is recursive
        };
        card->SetDelegate(&canceller);
        lab.lab->machine().diskArbitration().clearCalls();
        lab.card(GetParam())->clearLog();

        EXPECT_FALSE(card->ExecuteFormat(WqMedia::kFileSystemFat32, WqMedia::kOptionFull, 1));
        EXPECT_TRUE(canceller.finishes.isEmpty());
        EXPECT_EQ(canceller.progress, std::vector<int>(check, 5));
        EXPECT_EQ(requested(lab, platform::DiskOp::Unmount, GetParam()), check == 2) << "unmounted between the checks";
        EXPECT_FALSE(requested(lab, platform::DiskOp::Mount, GetParam()));
        const auto log = lab.commands(GetParam());
        EXPECT_EQ(std::count_if(log.begin(), log.end(), isReadCapacity), 0) << "nothing after the check";
    }
}

// Endings that fail after the preparation: each sends one finish text with 0 and the index,
// and the card is mounted again.
struct Ending {
    const char* name;
    int fileSystem;
    std::function<void(CardLab&, const TransportCase&, RecordingDelegate&)> arrange;
};

const Ending kEndings[] = {
    {"ReadCapacityFails", WqMedia::kFileSystemExFat,
     [](CardLab& lab, const TransportCase& c, RecordingDelegate&) {
         KivCommandFault f;
         f.match = *KivCommandMatch::parse("0x25");
         f.key = 0x03;
         f.asc = 0x11;
         KivCardFaults faults;
         faults.commands = {f};
         lab.card(c)->setFaults(faults);
     }},
    {"UnknownFileSystem", 3, [](CardLab&, const TransportCase&, RecordingDelegate&) {}},
    // The writer cannot open the card's disk: every open fails once READ CAPACITY has answered.
    {"WriterCannotOpen", WqMedia::kFileSystemFat32,
     [](CardLab& lab, const TransportCase& c, RecordingDelegate&) {
         CardLab* l = &lab;
         patchNodeAnswers(lab, c, [l, c](platform::scsireq_t& req, std::uint8_t*) {
             if (req.cmd[0] == 0x25) refuseOpens(*l, c);
         });
     }},
    // The engine's UDF format raises: it cannot open the card's disk.
    {"UdfEngineFails", WqMedia::kFileSystemKivUdf,
     [](CardLab& lab, const TransportCase& c, RecordingDelegate& delegate) {
         delegate.onProgress = [&lab, c](int increment) {
             if (increment == 40) refuseOpens(lab, c);
         };
     }},
};

TEST_P(CardReaderFormatTest, EachFailingEndingSendsOneFinishZeroAndRemounts) {
    for (const Ending& e : kEndings) {
        SCOPED_TRACE(e.name);
        CardLab lab;
        const auto card = lab.make(GetParam().transport);
        ASSERT_NE(card, nullptr);
        RecordingDelegate delegate;
        e.arrange(lab, GetParam(), delegate);
        card->SetDelegate(&delegate);
        lab.lab->machine().diskArbitration().clearCalls();
        EXPECT_FALSE(card->ExecuteFormat(e.fileSystem, WqMedia::kOptionQuick, 9));
        EXPECT_EQ(delegate.finishes, QStringList{QStringLiteral("09")});
        EXPECT_TRUE(requested(lab, platform::DiskOp::Mount, GetParam())) << "mounted again";
    }
}

// ---- the classes the program makes ----

struct MadeClass {
    Transport transport;
    const char* media;
    ReaderModelClasses DeviceClasses::*model;
    const std::type_info& type;
    const char* reader;
};

const MadeClass kMade[] = {
    {Transport::KR42, "Tavo MOLA-KR42 Media", &DeviceClasses::kr42, typeid(DeviceKiv_KR42), "MOLA-KR42"},
    {Transport::KR43, "Tavo MOLA-KR43 Media", &DeviceClasses::kr43, typeid(DeviceKiv_KR43), "MOLA-KR43"},
    {Transport::KW500, "Tavo MOLA-KW500 Media", &DeviceClasses::kw500, typeid(DeviceKiv_KW500), "MOLA-KW500"},
};

TEST(CardLaterReaderClassesTest, EachReaderModelMakesItsCardAndFindsOnlyItsOwnReader) {
    CardLab lab;
    const DeviceClasses classes = DeviceClasses::standard();
    auto& tree = lab.lab->machine().deviceTree();
    for (const MadeClass& m : kMade) {
        SCOPED_TRACE(m.media);
        std::vector<platform::DeviceEntry> media;
        tree.matching(platform::EntryMatch::byName(m.media), media);
        ASSERT_EQ(media.size(), 1U);
        const ReaderModelClasses& model = classes.*m.model;
        ASSERT_TRUE(model.createCard);
        const auto card = model.createCard(media[0]);
        ASSERT_NE(card, nullptr);
        const auto& made = *card;
        EXPECT_EQ(typeid(made), m.type);
        EXPECT_FALSE(card->serialNumber().isEmpty());
        for (const MadeClass& other : kMade) {
            const platform::DeviceEntry reader = (classes.*other.model).readerOf(*card);
            if (&other == &m) {
                std::string name;
                ASSERT_TRUE(reader);
                tree.name(reader, name);
                EXPECT_EQ(name, m.reader);
            } else {
                EXPECT_FALSE(reader) << other.reader;
            }
        }
    }
}

} // namespace
