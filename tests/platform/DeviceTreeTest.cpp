// The device tree core: paths, matching, notifications through the dispatcher, detached
// entries and the fault knobs, on a tree built by hand (no backend).
#include "platform/DeviceTree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using platform::DeviceEntry;
using platform::DeviceTree;
using platform::EntryFaults;
using platform::EntryMatch;
using platform::EntrySpec;
using platform::PropertyDict;
using platform::PropertyValue;
using platform::QueueDispatcher;

namespace {

// Builds one entry with its whole subtree. The order of the class chain matters: its first element
// is the entry's own class and the rest are its superclasses. The location comes last and may be
// left out, which gives a path component without "@".
EntrySpec spec(std::string name, std::vector<std::string> chain = {}, PropertyDict props = {},
               std::vector<EntrySpec> children = {}, std::string location = {}) {
    EntrySpec s;
    s.name = std::move(name);
    s.location = std::move(location);
    s.classChain = std::move(chain);
    s.properties = std::move(props);
    s.children = std::move(children);
    return s;
}

// A reader with a card: USB device -> SCSI nub -> whole medium -> partition scheme -> partition.
EntrySpec readerWithCard() {
    // Five entries, one below the other, so a parent-first walk from the reader gives fixed
    // indices: 0 reader, 1 nub, 2 medium, 3 scheme, 4 partition. The tests below count on these,
    // and on idVendor being unsigned while "Partition ID" is signed.
    return spec("MOLA-KR41", {"IOUSBDevice", "IOService"}, {{"idVendor", 61639u}, {"USB Serial Number", "KR41-1"}},
                {spec("IOSCSIPeripheralDeviceType00", {"IOSCSIPeripheralDeviceNub", "IOService"},
                      {{"Vendor Identification", "Tavo"}},
                      {spec("Tavo MOLA-KR41 Media", {"IOMedia", "IOStorage", "IOService"},
                            {{"BSD Name", "sdb"}, {"Whole", true}, {"Size", 1024u * 1024u}},
                            {spec("FDisk_partition_scheme", {"IOPartitionScheme", "IOStorage", "IOService"}, {},
                                  {spec("sdb1", {"IOMedia", "IOStorage", "IOService"},
                                        {{"BSD Name", "sdb1"}, {"Whole", false}, {"Partition ID", 1}})})})})},
                "14100000");
}

// Each test gets a fresh tree and a fresh queue. Subscriptions are locals of the test bodies, so
// they end before the tree and the queue they refer to.
class DeviceTreeTest : public ::testing::Test {
protected:
    // For attached entries: path() gives kReturnNoDevice once an entry is detached, and the
    // expectation here would then fail.
    std::string pathOf(const DeviceEntry& e) const {
        std::string p;
        EXPECT_EQ(tree.path(e, p), platform::kReturnSuccess);
        return p;
    }
    // Unlike pathOf, this also works on a detached entry, so the termination callbacks can use it.
    std::string nameOf(const DeviceEntry& e) const {
        std::string n;
        EXPECT_EQ(tree.name(e, n), platform::kReturnSuccess);
        return n;
    }
    // The entry itself is not in the result: below the root the first element is the first
    // attached entry, and below the reader it is the nub. A parent comes before its children.
    std::vector<DeviceEntry> below(const DeviceEntry& e) const {
        std::vector<DeviceEntry> out;
        EXPECT_EQ(tree.descendants(e, out), platform::kReturnSuccess);
        return out;
    }

    DeviceTree tree;
    // Holds what the tree posts until a test calls drain(), which runs it on the calling thread.
    // This lets the tests look at the state between a change and its delivery.
    QueueDispatcher queue;
};

// ---- paths ------------------------------------------------------------------------------

TEST_F(DeviceTreeTest, PathsAreUniqueAndTheSameHoweverTheEntryIsReached) {
    std::vector<std::string> notified;
    // An empty match takes every entry. The path is read when the callback runs in the drain,
    // after all the siblings below have been attached, so it must agree with the walk made later.
    auto sub = tree.notifyFirstMatch(EntryMatch{}, queue, [&](const DeviceEntry& e) { notified.push_back(pathOf(e)); });

    tree.attach({}, readerWithCard());
    // Siblings whose components would coincide: same name, same name and location, a name
    // that reads as name@location, names holding "/" that read as a deeper path.
    tree.attach({}, spec("disk"));
    // An empty parent attaches below the root. Two entries equal in both name and location are
    // allowed and must still get different paths.
    tree.attach({}, spec("disk"));
    tree.attach({}, spec("disk", {}, {}, {}, "1"));
    tree.attach({}, spec("disk", {}, {}, {}, "1"));
    // Its plain name reads just like the component of the two entries before it, name "disk" at
    // location "1".
    tree.attach({}, spec("disk@1"));
    tree.attach({}, spec("a", {}, {}, {spec("x")}));
    tree.attach({}, spec("a/x"));
    // The clash is tried in both orders: "a" with its child "x" came before "a/x", while here
    // "b/y" comes before "b" with its child "y".
    tree.attach({}, spec("b/y"));
    tree.attach({}, spec("b", {}, {}, {spec("y")}));
    queue.drain();

    std::vector<std::string> walked;
    std::set<std::string> distinct;
    for (const DeviceEntry& e : below(tree.root())) {
        const std::string p = pathOf(e);
        walked.push_back(p);
        distinct.insert(p);
        // The round trip must lead back to the very same entry, by path and by id. If two entries
        // shared a path, the lookup could return one of them at most.
        EXPECT_EQ(tree.fromPath(p), e) << p;
        EXPECT_EQ(tree.fromId(e.id()), e) << p;
    }
    // The set drops duplicates and the vector keeps them, so the sizes agree just when all the
    // paths differ.
    EXPECT_EQ(distinct.size(), walked.size()) << "two entries share a path";
    EXPECT_EQ(notified, walked);  // first-match delivers in tree order, with the same texts
    EXPECT_EQ(walked.front(), "IOService:/MOLA-KR41@14100000");
    // Index 3 is the partition scheme, after reader, nub and medium. Its component has no "@"
    // because it was given no location, while the reader's has one.
    EXPECT_EQ(walked[3], "IOService:/MOLA-KR41@14100000/IOSCSIPeripheralDeviceType00/Tavo MOLA-KR41 Media/"
                         "FDisk_partition_scheme");
    EXPECT_EQ(pathOf(tree.root()), "IOService:/");
    EXPECT_EQ(tree.fromPath("IOService:/"), tree.root());
    // An unknown path gives an empty entry, which tests as false.
    EXPECT_FALSE(tree.fromPath("IOService:/nothing"));
}

// ---- matching ---------------------------------------------------------------------------

TEST_F(DeviceTreeTest, MatchingForms) {
    const PropertyDict characteristics{
        {"Product Name", "QTR-S512"}, {"SMART Capable", true}, {"Inner", PropertyDict{{"Level", 2}}}};
    tree.attach({}, readerWithCard());
    // As 64-bit patterns -1 and UINT64_MAX are the same, so these two properties show whether the
    // comparison heeds the sign. The cases below ask for each with the other's value and expect no
    // match.
    tree.attach({}, spec("IOAHCIBlockStorageDevice", {"IOBlockStorageDevice", "IOService"},
                         {{"Device Characteristics", characteristics}, {"Minus", -1}, {"Big", UINT64_MAX}}));

    struct Case {
        const char* what;
        EntryMatch match;
        // Expected names in tree order; the comparison below heeds order as well as content.
        std::vector<std::string> names;
    };
    auto props = [](PropertyDict d) {
        EntryMatch m;
        m.properties = std::move(d);
        return m;
    };
    // Criteria in one match must all hold. Both media conform to IOMedia, but "Whole" is true on
    // the medium and false on sdb1, so one entry is left.
    EntryMatch classAndProps = EntryMatch::byClass("IOMedia");
    classAndProps.properties = {{"Whole", true}};
    // Each half fits some entry, the prefix the medium and the class the reader, but no entry fits
    // both. A matcher content with either one would find something here.
    EntryMatch prefixAndClass = EntryMatch::byNamePrefix("Tavo MOLA-");
    prefixAndClass.className = "IOUSBDevice";
    // A class matches anywhere in an entry's chain. IORegistryEntry stands in none of the chains
    // given here and still matches all six attached entries; the root is not among the results.
    const std::vector<Case> cases = {
        {"class itself", EntryMatch::byClass("IOMedia"), {"Tavo MOLA-KR41 Media", "sdb1"}},
        {"superclass", EntryMatch::byClass("IOStorage"), {"Tavo MOLA-KR41 Media", "FDisk_partition_scheme", "sdb1"}},
        {"IORegistryEntry holds for all",
         EntryMatch::byClass("IORegistryEntry"),
         {"MOLA-KR41", "IOSCSIPeripheralDeviceType00", "Tavo MOLA-KR41 Media", "FDisk_partition_scheme", "sdb1",
          "IOAHCIBlockStorageDevice"}},
        {"unknown class", EntryMatch::byClass("IOFireWireDevice"), {}},
        {"exact name", EntryMatch::byName("MOLA-KR41"), {"MOLA-KR41"}},
        {"exact name is not a prefix", EntryMatch::byName("MOLA-KR4"), {}},
        {"name prefix", EntryMatch::byNamePrefix("IOSCSIPeripheralDeviceType00"), {"IOSCSIPeripheralDeviceType00"}},
        {"prefix longer than the name", EntryMatch::byNamePrefix("sdb1 and more"), {}},
        {"class and property", classAndProps, {"Tavo MOLA-KR41 Media"}},
        {"prefix and a class it lacks", prefixAndClass, {}},
        {"unsigned property by a signed value", props({{"idVendor", 61639}}), {"MOLA-KR41"}},
        {"signed property by an unsigned value", props({{"Partition ID", 1u}}), {"sdb1"}},
        {"-1 is not the largest unsigned", props({{"Minus", UINT64_MAX}}), {}},
        {"the largest unsigned is not -1", props({{"Big", -1}}), {}},
        {"text is not a number", props({{"Partition ID", "1"}}), {}},
        {"nested dictionary, equal",
         props({{"Device Characteristics", characteristics}}),
         {"IOAHCIBlockStorageDevice"}},
        {"nested dictionary, one inner value differs",
         props({{"Device Characteristics", PropertyDict{{"Product Name", "QTR-S512"},
                                                        {"SMART Capable", true},
                                                        {"Inner", PropertyDict{{"Level", 3}}}}}}),
         {}},
        {"nested dictionary, a subset is not equal",
         props({{"Device Characteristics", PropertyDict{{"Product Name", "QTR-S512"}}}}),
         {}},
        {"missing key", props({{"Whole", true}, {"No Such Key", 1}}), {}},
    };
    for (const Case& c : cases) {
        std::vector<DeviceEntry> found;
        // Finding nothing is a success with an empty list, not an error, as the cases without
        // names show.
        ASSERT_EQ(tree.matching(c.match, found), platform::kReturnSuccess) << c.what;
        std::vector<std::string> names;
        for (const DeviceEntry& e : found) {
            names.push_back(nameOf(e));
            // The single-entry test must agree with the search on each entry the search found.
            EXPECT_TRUE(tree.matches(e, c.match)) << c.what;
        }
        EXPECT_EQ(names, c.names) << c.what;
    }
}

// ---- notifications ----------------------------------------------------------------------

TEST_F(DeviceTreeTest, FirstMatchReportsPresentEntriesAndLaterSubtreesOnceTheirChildrenExist) {
    tree.attach({}, spec("Tavo Kiv Media", {"IOMedia", "IOService"}));
    std::vector<DeviceEntry> present;
    // What a callback saw at the time it ran: the children are counted inside the callback, since
    // a later count would not show whether they were there when the entry was told.
    struct Seen {
        std::string name;
        std::size_t children;
        std::thread::id thread;
    };
    std::vector<Seen> seen;
    // Entries already in the tree are handed over through the last argument, at once and without
    // the queue. The callback gets those attached from here on.
    auto sub = tree.notifyFirstMatch(
        EntryMatch::byClass("IOMedia"), queue,
        [&](const DeviceEntry& e) {
            std::vector<DeviceEntry> kids;
            tree.children(e, kids);
            seen.push_back({nameOf(e), kids.size(), std::this_thread::get_id()});
        },
        &present);
    ASSERT_EQ(present.size(), 1u);
    EXPECT_EQ(nameOf(present[0]), "Tavo Kiv Media");

    // A backend attaching on a thread of its own: nothing runs there, nothing before the drain.
    std::thread backend([&] { tree.attach({}, readerWithCard()); });
    // Joined before any check, so the attach is complete and an empty "seen" means the callback
    // did not run on the backend's thread.
    backend.join();
    EXPECT_TRUE(seen.empty());
    // One post for each matching entry, the medium and sdb1. The reader, the nub and the scheme
    // are not IOMedia and cost no post.
    EXPECT_EQ(queue.pending(), 2u);
    EXPECT_EQ(queue.drain(), 2u);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].name, "Tavo MOLA-KR41 Media");
    EXPECT_EQ(seen[0].children, 1u);  // its partition scheme was there when it was told
    EXPECT_EQ(seen[1].name, "sdb1");
    // Callbacks run on the thread that drains, here the test's own, and not on the one that
    // attached.
    for (const Seen& s : seen) EXPECT_EQ(s.thread, std::this_thread::get_id());
    EXPECT_EQ(queue.drain(), 0u);  // each told once

    // An entry attached below an existing one.
    std::vector<DeviceEntry> media;
    tree.matching(EntryMatch::byName("sdb1"), media);
    // The subscription covers the whole tree at any depth, not just new entries below the root.
    tree.attach(media.at(0), spec("Tavo Kiv Media", {"IOMedia", "IOService"}));
    queue.drain();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].name, "Tavo Kiv Media");
}

TEST_F(DeviceTreeTest, TerminatedTellsADetachedSubtreeChildrenFirstWithTheEntriesStillReadable) {
    const DeviceEntry reader = tree.attach({}, readerWithCard());
    std::vector<std::string> gone;
    auto sub = tree.notifyTerminated(EntryMatch{}, queue, [&](const DeviceEntry& e) {
        // By the time the callback runs the whole subtree is already detached, yet the name can
        // still be read through the entry handed over.
        EXPECT_FALSE(tree.attached(e));
        gone.push_back(nameOf(e));
    });
    std::vector<std::string> mediaGone;
    // The class filter applies to each entry of the subtree, not to the one that was detached: the
    // reader is no IOMedia, but the two media below it are told, again child first.
    auto mediaSub = tree.notifyTerminated(EntryMatch::byClass("IOMedia"), queue,
                                          [&](const DeviceEntry& e) { mediaGone.push_back(nameOf(e)); });

    tree.detach(reader);
    EXPECT_TRUE(gone.empty());
    queue.drain();
    EXPECT_EQ(gone, (std::vector<std::string>{"sdb1", "FDisk_partition_scheme", "Tavo MOLA-KR41 Media",
                                              "IOSCSIPeripheralDeviceType00", "MOLA-KR41"}));
    EXPECT_EQ(mediaGone, (std::vector<std::string>{"sdb1", "Tavo MOLA-KR41 Media"}));

    tree.detach(reader);  // a second detach tells nothing
    // The root can't be detached: the call changes nothing and posts nothing.
    tree.detach(tree.root());
    EXPECT_EQ(queue.drain(), 0u);
    EXPECT_TRUE(tree.attached(tree.root()));
}

TEST_F(DeviceTreeTest, InterestTellsPropertyChangesAndTerminatedAsTheLastMessage) {
    const DeviceEntry reader = tree.attach({}, readerWithCard());
    std::vector<DeviceEntry> media;
    tree.matching(EntryMatch::byName("Tavo MOLA-KR41 Media"), media);
    ASSERT_EQ(media.size(), 1u);
    std::vector<std::uint32_t> messages;
    // Interest is bound to one entry, not to a match: changes to its parent, the reader, do not
    // come through here.
    auto sub = tree.notifyInterest(media[0], queue, [&](const DeviceEntry& e, std::uint32_t message) {
        EXPECT_EQ(e, media[0]);
        messages.push_back(message);
    });
    ASSERT_TRUE(sub);

    // Adding the key and removing it again are two changes and give two messages. They are not
    // merged, although the properties end up as they began.
    tree.setProperty(media[0], "Writable", false);
    tree.removeProperty(media[0], "Writable");
    tree.removeProperty(media[0], "No Such Key");            // nothing changed: nothing told
    tree.setProperty(reader, "USB Serial Number", "other");  // another entry
    EXPECT_TRUE(messages.empty());
    queue.drain();
    EXPECT_EQ(messages, (std::vector<std::uint32_t>{platform::kEntryMessagePropertiesChanged,
                                                    platform::kEntryMessagePropertiesChanged}));

    messages.clear();
    // The medium ends along with its ancestor: detaching the reader is enough for the medium's own
    // interest to be told.
    tree.detach(reader);
    tree.setProperty(media[0], "Writable", true);  // after the end: nothing more
    queue.drain();
    EXPECT_EQ(messages, std::vector<std::uint32_t>{platform::kEntryMessageTerminated});

    // Neither a detached entry nor an empty one can be watched. The result is then null, so a
    // caller must check it before counting on messages.
    EXPECT_FALSE(tree.notifyInterest(media[0], queue, [](const DeviceEntry&, std::uint32_t) {}));
    EXPECT_FALSE(tree.notifyInterest(DeviceEntry(), queue, [](const DeviceEntry&, std::uint32_t) {}));
}

TEST_F(DeviceTreeTest, ANotificationDestroyedBeforeTheDrainDeliversNothing) {
    int told = 0;
    auto first = tree.notifyFirstMatch(EntryMatch{}, queue, [&](const DeviceEntry&) { ++told; });
    auto gone = tree.notifyTerminated(EntryMatch{}, queue, [&](const DeviceEntry&) { ++told; });
    const DeviceEntry reader = tree.attach({}, readerWithCard());
    auto interest = tree.notifyInterest(reader, queue, [&](const DeviceEntry&, std::uint32_t) { ++told; });
    tree.setProperty(reader, "locationID", 0x14100000u);
    tree.detach(reader);
    // Shows that there was something to deliver. Without it, the count of zero at the end would
    // also hold if nothing had ever been posted.
    EXPECT_GT(queue.pending(), 0u);
    // Destroying the notification must also cancel what it has already posted: the posts stay in
    // the queue, but running them reaches no callback.
    first.reset();
    gone.reset();
    interest.reset();
    queue.drain();
    EXPECT_EQ(told, 0);
}

TEST_F(DeviceTreeTest, ACallbackMayDestroyItsOwnNotification) {
    // Declared ahead of the subscription so that the callback can reach its own handle through the
    // reference it captures.
    std::unique_ptr<platform::Notification> sub;
    int told = 0;
    sub = tree.notifyFirstMatch(EntryMatch::byClass("IOMedia"), queue, [&](const DeviceEntry&) {
        // Counted before the reset, so the callback uses none of its captures after its
        // notification has gone.
        ++told;
        sub.reset();
    });
    tree.attach({}, readerWithCard());  // two media: the second is dropped
    queue.drain();
    EXPECT_EQ(told, 1);
    EXPECT_FALSE(sub);
}

// A dispatcher that takes its time over every post and tells whether one was still being made
// after its owner closed it.
class SlowDispatcher final : public platform::Dispatcher {
public:
    // The posted work is dropped, never run; what counts is when the post happens. The flag is
    // read after the pause, so a post that began before the close and outlasted it is caught too.
    void post(std::function<void()>) override {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (closed.load()) late = true;
    }
    // Atomic because the test thread sets it while the attaching thread may be inside post(); the
    // same goes for "late" the other way round.
    std::atomic<bool> closed{false};
    std::atomic<bool> late{false};
};

TEST_F(DeviceTreeTest, NothingIsPostedToADispatcherOnceItsNotificationIsDestroyed) {
    std::atomic<bool> stop{false};
    // Attaches and detaches without a break, so that posts keep coming from another thread while
    // the subscription is being destroyed.
    std::thread changer([&] {
        while (!stop.load()) tree.detach(tree.attach({}, spec("hot-plugged")));
    });
    for (int i = 0; i < 50; ++i) {
        // The dispatcher is declared before the subscription and so outlives it. The tree must
        // hold no use of it beyond the reset, as a new one is made each round.
        SlowDispatcher d;
        auto sub = tree.notifyFirstMatch(EntryMatch{}, d, [](const DeviceEntry&) {});
        // Longer than one post of 200 microseconds, so the changer has time to get into a post and
        // the reset is likely to meet one under way. Fifty rounds vary the timing.
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        // Must wait for a post under way and let no other start. If it returned early, that post
        // would wake up after "closed" is set and mark itself late.
        sub.reset();
        d.closed = true;  // from here on the dispatcher may be gone
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a post under way ends
        // An EXPECT and not an ASSERT: leaving the test here would destroy the changer thread
        // while still joinable, which ends the whole program.
        EXPECT_FALSE(d.late.load()) << "iteration " << i;
    }
    stop = true;
    // The changer uses the fixture's tree, so it has to be finished before the test returns.
    changer.join();
}

// ---- detached entries -------------------------------------------------------------------

TEST_F(DeviceTreeTest, ADetachedEntryStaysReadable) {
    const DeviceEntry reader = tree.attach({}, readerWithCard());
    std::vector<DeviceEntry> all = below(reader);
    const DeviceEntry nub = all.at(0);
    // Taken while the entry is still attached, as the path can't be asked for afterwards; it
    // serves to show below that the old path leads nowhere.
    const std::string nubPath = pathOf(nub);
    const std::uint64_t id = nub.id();
    tree.detach(reader);

    EXPECT_EQ(nameOf(nub), "IOSCSIPeripheralDeviceType00");
    // The class name is the first element of the chain given to spec().
    EXPECT_EQ(tree.className(nub), "IOSCSIPeripheralDeviceNub");
    EXPECT_TRUE(tree.conformsTo(nub, "IOSCSIPeripheralDeviceNub"));
    EXPECT_EQ(tree.property(nub, "Vendor Identification"), PropertyValue("Tavo"));
    EXPECT_EQ(tree.properties(nub).size(), 1u);
    EXPECT_EQ(tree.location(reader), "14100000");
    EXPECT_FALSE(tree.attached(nub));
    // A failed read must leave the caller's string alone, hence a text that would show any write.
    std::string p = "unchanged";
    EXPECT_EQ(tree.path(nub, p), platform::kReturnNoDevice);
    EXPECT_EQ(p, "unchanged");
    // The links are cut inside the detached subtree as well: the nub loses its parent and its
    // child, although the reader and the medium were detached along with it.
    EXPECT_FALSE(tree.parent(nub));
    std::vector<DeviceEntry> kids;
    // Having no children left is a success with an empty list, unlike path(), which reports an
    // error for the same entry.
    EXPECT_EQ(tree.children(nub, kids), platform::kReturnSuccess);
    EXPECT_TRUE(kids.empty());
    EXPECT_FALSE(tree.fromPath(nubPath));
    EXPECT_FALSE(tree.fromId(id));
    // The id stays with the handle, even though looking it up in the tree finds nothing any more.
    EXPECT_EQ(nub.id(), id);
    EXPECT_FALSE(tree.attach(nub, spec("late")));  // nothing attaches below a detached entry
}

// ---- fault knobs ------------------------------------------------------------------------

TEST_F(DeviceTreeTest, FaultKnobsFailTheirReadUntilCleared) {
    const DeviceEntry reader = tree.attach({}, readerWithCard());
    constexpr int kCode = platform::kReturnNotPermitted;
    struct Case {
        const char* what;
        // The codes stand in the order name, path, property, children, and 0 means no fault.
        EntryFaults faults;
        bool nameFails, pathFails, propertyFails, childrenFail;
    };
    const std::vector<Case> cases = {
        {"name", {kCode, 0, 0, 0}, true, false, false, false},
        {"path", {0, kCode, 0, 0}, false, true, false, false},
        {"property", {0, 0, kCode, 0}, false, false, true, false},
        {"children", {0, 0, 0, kCode}, false, false, false, true},
        {"none", {}, false, false, false, false},
    };
    for (const Case& c : cases) {
        // Sets all four knobs at once, so each row also clears the one before it, and the last row
        // shows the entry reading normally again.
        tree.setFaults(reader, c.faults);
        std::string text;
        EXPECT_EQ(tree.name(reader, text), c.nameFails ? kCode : platform::kReturnSuccess) << c.what;
        EXPECT_EQ(tree.path(reader, text), c.pathFails ? kCode : platform::kReturnSuccess) << c.what;
        // A property read returns no code: its fault shows as a missing value, and for the whole
        // dictionary as an empty one.
        EXPECT_EQ(tree.property(reader, "idVendor").has_value(), !c.propertyFails) << c.what;
        EXPECT_EQ(tree.properties(reader).empty(), c.propertyFails) << c.what;
        std::vector<DeviceEntry> out;
        EXPECT_EQ(tree.children(reader, out), c.childrenFail ? kCode : platform::kReturnSuccess) << c.what;
        EXPECT_EQ(tree.descendants(reader, out), c.childrenFail ? kCode : platform::kReturnSuccess) << c.what;
        // The knobs are the entry's own: its children read as ever.
        EXPECT_EQ(pathOf(below(tree.root()).at(1)), "IOService:/MOLA-KR41@14100000/IOSCSIPeripheralDeviceType00")
            << c.what;
    }

    std::vector<DeviceEntry> out;
    // This knob belongs to the tree and not to an entry: the search itself fails and adds nothing
    // to the list. Setting it to 0 brings back both media.
    tree.setMatchingFault(kCode);
    EXPECT_EQ(tree.matching(EntryMatch::byClass("IOMedia"), out), kCode);
    EXPECT_TRUE(out.empty());
    tree.setMatchingFault(0);
    EXPECT_EQ(tree.matching(EntryMatch::byClass("IOMedia"), out), platform::kReturnSuccess);
    EXPECT_EQ(out.size(), 2u);
}

}  // namespace
