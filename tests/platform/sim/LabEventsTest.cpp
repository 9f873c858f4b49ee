// The lab's events file: replay at load, several labs on one folder, torn, malformed and failing
// lines, and the watcher thread delivering through the subscribers' dispatchers.
#include "platform/DeviceTree.h"
#include "platform/Dispatcher.h"
#include "platform/sim/Lab.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace platformtest;
using platform::DeviceEntry;
using platform::EntryMatch;
using platform::QueueDispatcher;
using platform::sim::Lab;

namespace {

// The default lab: card-a in the PCIe slot, card-b in reader kr42-1, card-c in reader kr41-1,
// card-d on the shelf; each reader has one slot.
class LabEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::copy_file(std::filesystem::path(ORLUNE_SOURCE_DIR) / "resources/lab-old-pcie-driver/lab.json",
                                   dir.file("lab.json"));
    }

    // Appends raw text to the events file, as a writer that may die half-way would.
    void appendRaw(const std::string& text) const { std::ofstream(dir.file("events"), std::ios::app) << text; }

    static std::set<std::string> mediaPaths(Lab& lab) {
        platform::DeviceTree& tree = lab.machine().deviceTree();
        std::vector<DeviceEntry> media;
        EXPECT_EQ(tree.matching(EntryMatch::byClass("IOMedia"), media), platform::kReturnSuccess);
        std::set<std::string> out;
        for (const DeviceEntry& e : media) {
            std::string p;
            EXPECT_EQ(tree.path(e, p), platform::kReturnSuccess);
            out.insert(p);
        }
        return out;
    }

    static std::string holderOf(const Lab& lab, const std::string& card) {
        const auto place = lab.placeOf(card);
        return place ? place->holder + "/" + std::to_string(place->slot) : "shelf";
    }

    TempDir dir;
};

const std::string kRemoveB = R"({"op":"remove","card":"card-b"})";
const std::string kInsertD = R"({"op":"insert","card":"card-d","holder":"kr42-1","slot":0})";

TEST_F(LabEventsTest, EventsAreReplayedAtLoadAndLabsOnOneFolderSeeTheSameMachine) {
    auto first = Lab::load(dir.path());
    auto second = Lab::load(dir.path());
    const std::set<std::string> before = mediaPaths(*first);

    Lab::appendEvent(dir.path(), kRemoveB);
    EXPECT_EQ(first->pollEvents(), 1u);
    EXPECT_EQ(mediaPaths(*first).size(), before.size() - 1);
    Lab::appendEvent(dir.path(), kInsertD);
    EXPECT_EQ(first->pollEvents(), 1u);
    EXPECT_EQ(first->pollEvents(), 0u);  // each applied once
    EXPECT_EQ(second->pollEvents(), 2u);
    auto later = Lab::load(dir.path());  // started after the events: the same machine
    EXPECT_EQ(later->pollEvents(), 0u);

    for (Lab* lab : {first.get(), second.get(), later.get()}) {
        EXPECT_EQ(holderOf(*lab, "card-b"), "shelf");
        EXPECT_EQ(holderOf(*lab, "card-d"), "kr42-1/0");
        EXPECT_EQ(mediaPaths(*lab), before);  // card-d where card-b was
    }
}

TEST_F(LabEventsTest, TornMalformedAndFailingLinesAreReportedAndSkippedWhole) {
    auto lab = Lab::load(dir.path());
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    struct Line {
        std::string text;
        const char* reported;  // nullptr: applied
    };
    const std::vector<Line> lines = {
        {kRemoveB, nullptr},
        // A writer that died half-way, then the next event on the same line.
        {R"({"op":"insert","card":"card-d","hol{"op":"remove","card":"card-c"})", "not valid JSON"},
        {"not an event", "not valid JSON"},
        {deep, "nested deeper than 32 levels"},
        {R"(["op","remove"])", "must be an object"},
        {R"({"op":"explode"})", "unknown operation \"explode\""},
        {R"({"op":"remove"})", "card: missing"},
        {R"({"op":"remove","card":"card-c","extra":1})", "extra: unknown field"},
        {R"({"op":"insert","card":"card-x","holder":"kr42-1","slot":0})", "card-x"},  // unknown card
        {R"({"op":"insert","card":"card-d","holder":"kr41-1","slot":0})", "kr41-1"},  // occupied slot
        {R"({"op":"insert","card":"card-a","holder":"kr42-1","slot":0})", "card-a"},  // not on the shelf
        {R"({"op":"insert","card":"card-d","holder":"kr42-1","slot":-1})", "slot"},   // no such slot number
        {R"({"op":"fault","device":"card-a","fault":{"noMedium":"yes"}})", "noMedium"},
        {"", nullptr},  // blank lines are passed over
        {kInsertD, nullptr},
    };
    std::string text;
    for (const Line& l : lines) text += l.text + "\n";
    appendRaw(text);

    ::testing::internal::CaptureStderr();
    const std::size_t applied = lab->pollEvents();
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(applied, 2u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string head = "/events: line " + std::to_string(i + 1) + " skipped: ";
        const auto at = report.find(head);
        if (!lines[i].reported) {
            EXPECT_EQ(at, std::string::npos) << report;
            continue;
        }
        ASSERT_NE(at, std::string::npos) << lines[i].text.substr(0, 80) << "\n" << report;
        const std::string said = report.substr(at, report.find('\n', at) - at);
        EXPECT_NE(said.find(lines[i].reported), std::string::npos) << said;
    }
    // Nothing of a skipped line was applied.
    EXPECT_EQ(holderOf(*lab, "card-a"), "pcie/0");
    EXPECT_EQ(holderOf(*lab, "card-b"), "shelf");
    EXPECT_EQ(holderOf(*lab, "card-c"), "kr41-1/0");
    EXPECT_EQ(holderOf(*lab, "card-d"), "kr42-1/0");
    EXPECT_FALSE(lab->card("card-a")->faults().noMedium);

    // A line still being written is left until its newline comes.
    appendRaw(R"({"op":"remove","card":"card-d"})");
    EXPECT_EQ(lab->pollEvents(), 0u);
    EXPECT_EQ(holderOf(*lab, "card-d"), "kr42-1/0");
    appendRaw("\n");
    EXPECT_EQ(lab->pollEvents(), 1u);
    EXPECT_EQ(holderOf(*lab, "card-d"), "shelf");
}

TEST_F(LabEventsTest, FaultEventsSetAndClearACardsKnobs) {
    auto lab = Lab::load(dir.path());
    lab->applyEvent(R"({"op":"fault","device":"card-b","fault":[{"noMedium":true},)"
                    R"({"command":"0xFB/0x0004","sense":"3/0C/00"}]})");
    EXPECT_TRUE(lab->card("card-b")->faults().noMedium);
    EXPECT_EQ(lab->card("card-b")->faults().commands.size(), 1u);
    // A bad fault changes nothing; another card's id is refused.
    EXPECT_THROW(lab->applyEvent(R"({"op":"fault","device":"card-b","fault":{"command":"0xFB"}})"), std::runtime_error);
    EXPECT_TRUE(lab->card("card-b")->faults().noMedium);
    EXPECT_THROW(lab->applyEvent(R"({"op":"fault","device":"kr42-9","fault":{}})"), std::runtime_error);
    lab->applyEvent(R"({"op":"fault","device":"card-b","fault":{}})");
    EXPECT_FALSE(lab->card("card-b")->faults().noMedium);
    EXPECT_TRUE(lab->card("card-b")->faults().commands.empty());
}

TEST_F(LabEventsTest, AppendingRefusesAnythingButOneLine) {
    EXPECT_THROW(Lab::appendEvent(dir.path(), ""), std::invalid_argument);
    EXPECT_THROW(Lab::appendEvent(dir.path(), kRemoveB + "\n" + kInsertD), std::invalid_argument);
    EXPECT_FALSE(std::filesystem::exists(dir.file("events")));
    // Lines of concurrent writers never interleave.
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) Lab::appendEvent(dir.path(), kRemoveB);
        });
    for (std::thread& t : writers) t.join();
    std::ifstream in(dir.file("events"));
    int count = 0;
    for (std::string line; std::getline(in, line); ++count) ASSERT_EQ(line, kRemoveB);
    EXPECT_EQ(count, 800);
}

// A last line written without its newline (by hand) loses nothing: the next event appended
// starts a line of its own, and an event a writer glued onto such a line is read all the same.
TEST_F(LabEventsTest, ALastLineWithoutNewlineLosesNoEvent) {
    appendRaw(kRemoveB);  // no newline
    Lab::appendEvent(dir.path(), kInsertD);
    auto lab = Lab::load(dir.path());
    EXPECT_EQ(holderOf(*lab, "card-b"), "shelf");
    EXPECT_EQ(holderOf(*lab, "card-d"), "kr42-1/0");

    // Glued by another writer: both events, in order; a torn event with one glued on stays one
    // malformed line.
    const std::string removeD = R"({"op":"remove","card":"card-d"})";
    appendRaw(removeD + " " + R"({"op":"insert","card":"card-b","holder":"kr42-1","slot":0})" + "\n");
    appendRaw(R"({"op":"remove","card":"card-b{"op":"remove","card":"card-c"})" "\n");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(lab->pollEvents(), 2u);
    const std::string report = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(holderOf(*lab, "card-d"), "shelf");
    EXPECT_EQ(holderOf(*lab, "card-b"), "kr42-1/0");
    EXPECT_EQ(holderOf(*lab, "card-c"), "kr41-1/0");
    EXPECT_NE(report.find("/events: line 4 skipped: "), std::string::npos) << report;
}

// Neither lab.json nor events may be anything but a regular file: a FIFO is refused, never
// opened to wait for a writer, and nothing is appended to it.
TEST_F(LabEventsTest, AFifoAsLabFileOrEventsIsRefused) {
    ASSERT_EQ(::mkfifo(dir.file("events").c_str(), 0600), 0);
    for (int round = 0; round < 2; ++round) {
        const std::string fifo = dir.file(round == 0 ? "events" : "lab.json");
        SCOPED_TRACE(fifo);
        try {
            Lab::load(dir.path());
            ADD_FAILURE() << "loaded";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(fifo + " is a FIFO, not a regular file"), std::string::npos) << e.what();
        }
        if (round == 0) {
            EXPECT_THROW(Lab::appendEvent(dir.path(), kRemoveB), std::runtime_error);
            ASSERT_EQ(::unlink(fifo.c_str()), 0);
            ASSERT_EQ(::unlink(dir.file("lab.json").c_str()), 0);
            ASSERT_EQ(::mkfifo(dir.file("lab.json").c_str(), 0600), 0);
        }
    }
}

TEST_F(LabEventsTest, TheWatcherAppliesNewEventsAndSubscribersAreToldThroughTheirDispatcher) {
    QueueDispatcher queue;  // outlives the lab, whose watcher posts to it
    std::vector<std::string> told;
    auto lab = Lab::load(dir.path());
    platform::DeviceTree& tree = lab->machine().deviceTree();
    const auto self = std::this_thread::get_id();
    auto came = tree.notifyFirstMatch(EntryMatch::byClass("IOMedia"), queue, [&](const DeviceEntry&) {
        EXPECT_EQ(std::this_thread::get_id(), self);
        told.push_back("+");
    });
    auto went = tree.notifyTerminated(EntryMatch::byClass("IOMedia"), queue, [&](const DeviceEntry&) {
        EXPECT_EQ(std::this_thread::get_id(), self);
        told.push_back("-");
    });
    lab->watchEvents();
    lab->watchEvents();  // once is enough

    auto waitFor = [&](const char* sign) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            queue.drain();
            if (std::find(told.begin(), told.end(), sign) != told.end()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    Lab::appendEvent(dir.path(), kRemoveB);
    EXPECT_TRUE(waitFor("-"));
    Lab::appendEvent(dir.path(), kInsertD);
    EXPECT_TRUE(waitFor("+"));
    EXPECT_EQ(holderOf(*lab, "card-d"), "kr42-1/0");
    // The lab goes while its watcher waits: the watcher stops first.
    lab.reset();
}

}  // namespace
