// The engine facade: what escapes an operation and how it is coded, the callback and cancel
// flag, device questions, the log lines, the formatted code text, and one operation at a time.
#include "engine/support/FormatterTestSupport.h"

#include "engine/scsi/BsaicInformation.h"
#include "engine/base/ErrorCodes.h"
#include "engine/format/KivUtility.h"
#include "engine/base/KivUtilityException.h"
#include "engine/format/KivUtilityImpl.h"
#include "engine/base/EngineLock.h"
#include "engine/drive/DriveCtrl.h"
#include "engine/format/FormatterImpl.h"
#include "engine/udf/check/KivVolumeStatus.h"
#include "engine/udf/repair/RepairerImpl.h"
#include "engine/base/ProcessCallback.h"
#include "engine/scsi/SptiCtrlPCI.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace flowtest;
using namespace std::chrono_literals;

// The operations of the facade that run a format, each on a path that needs no device (the
// callback's answer to the first report, 0, decides).
enum class Operation { CardFormat, DiskFat, DiskExFat, Volume };

// Both whole-disk cases call doFormatDisk and differ in the label argument: a char string goes
// with FAT32, a UTF-16 label record with exFAT. The disk and volume cases ask for the zero-fill
// (true), the card case does not.
void run(k::KivUtility& facade, Operation op) {
    k::UTF16StringInformation label;
    label.text = kExFatLabel.data();
    label.characterLength = static_cast<std::uint32_t>(kExFatLabel.size());
    // A UTF-16 unit takes two bytes: the label "Ärchiv" has 6 units, so characterLength is 6 and
    // byteLength is 12.
    label.byteLength = label.characterLength * 2;
    switch (op) {
    case Operation::CardFormat: facade.doFormat("/dev/sdb", false, "QUELN_UDF", k::FS_KIV_UDF); break;
    case Operation::DiskFat: facade.doFormatDisk("/dev/sdb", true, "", k::FS_FAT32, 512, kDiskLast); break;
    case Operation::DiskExFat: facade.doFormatDisk("/dev/sdb", true, &label, k::FS_EXFAT, 512, kDiskLast); break;
    case Operation::Volume:
        facade.doFormatVolume("/dev/sdb1", true, "", k::FS_FAT32, 512, kVolumeFirst, kVolumeLast);
        break;
    }
}

// Runs every operation against every thrown object, 16 pairs. A foreign exception must come out as
// a KivUtilityException that carries the step the operation had reached; an engine exception must
// keep the numbers it was thrown with.
TEST(KivUtilityTest, WhatEscapesAnOperationIsCoded) {
    struct Thrown {
        const char* what;
        std::function<void()> raise;
        // True when the thrown object is already a KivUtilityException, so its own action and code
        // word are expected instead of the operation's.
        bool engine;
        // Expected code of what the caller catches: 1 for anything derived from std::exception, 2
        // for any other type, and the thrown code itself for an engine failure.
        std::uint64_t code;
        std::string text;
    };
    const Thrown thrown[] = {
        {"std::runtime_error", [] { throw std::runtime_error("boom"); }, false, 1, "std::exception boom"},
        {"std::bad_alloc", [] { throw std::bad_alloc(); }, false, 1, "std::exception std::bad_alloc"},
        {"an int", [] { throw 7; }, false, 2, "Unknown exception"},
        {"an engine failure",
         [] { throw k::KivUtilityException(__FILE__, __LINE__, "raise", "engine says no", 0x12345, 9, 99); }, true,
         0x12345, "engine says no"},
    };
    // The step expected at the first report, as action and code word, with the text the two make:
    // 3 and 30 give "003-0030". The card format is still at 0 and 0 by then.
    struct Op {
        Operation op;
        int action;
        int codeWord;
        const char* formatted;
    };
    const Op ops[] = {{Operation::CardFormat, 0, 0, "000-0000"},
                      {Operation::DiskFat, 3, 30, "003-0030"},
                      {Operation::DiskExFat, 3, 30, "003-0030"},
                      {Operation::Volume, 5, 60, "005-0060"}};
    for (const Op& o : ops) {
        for (const Thrown& t : thrown) {
            SCOPED_TRACE(std::to_string(static_cast<int>(o.op)) + " " + t.what);
            Answers answers;
            // The throw comes out of the very first report, which is why this test can name
            // /dev/sdb without setting up a rig.
            answers.throwAt = 0;
            answers.thrower = t.raise;
            k::KivUtility facade(nullptr);
            facade.setCallback(&answers);
            try {
                run(facade, o.op);
                // The expectations sit in the catch block, so a format that swallowed the
                // exception would pass unnoticed without this line.
                ADD_FAILURE() << "no exception";
            } catch (k::KivUtilityException& e) {
                EXPECT_EQ(e.code(), t.code);
                // A substring search, because what() may hold more than the message itself.
                EXPECT_NE(std::string(e.what()).find(t.text), std::string::npos) << e.what();
                // 9 and 99 are the last two constructor arguments of the engine failure in the
                // table. Seeing them here shows that the facade did not overwrite them with its
                // own step.
                EXPECT_EQ(e.gldAction(), t.engine ? 9 : o.action);
                EXPECT_EQ(e.gldCode(), t.engine ? 99 : o.codeWord);
                if (!t.engine) {
                    EXPECT_STREQ(e.gldFormatedCode(), o.formatted);
                }
            }
        }
    }
}

// Null stands for the default callback both at construction and later: setting null after a real
// callback must bring the default back, not leave the old pointer or a null one.
TEST(KivUtilityTest, NullCallbackSelectsTheDefault) {
    k::KivUtilityImpl impl(0);
    EXPECT_EQ(impl.callback(), &k::defaultCallBack);
    Answers answers;
    impl.setCallback(&answers);
    EXPECT_EQ(impl.callback(), &answers);
    impl.setCallback(nullptr);
    EXPECT_EQ(impl.callback(), &k::defaultCallBack);
    // True means go on, so an operation without a caller's callback is not cancelled by it.
    EXPECT_TRUE(k::defaultCallBack.progress(30));

    // A format with the default callback runs to its end.
    DiskRig rig(Flow::DiskFat);
    impl.doFormatDisk("/dev/sdb", false, "", k::FS_FAT32, 512, kDiskLast);
    EXPECT_FALSE(impl.isTaskCanceled());
    EXPECT_TRUE(contains(rig.mounted(), "/dev/sdb1"));
}

// Three formats run on the same facade, so the flag has to go false, true, false. Each step relies
// on the state the one before left, and their order matters.
TEST(KivUtilityTest, CancelFlagFollowsTheLastDiskOrVolumeFormat) {
    for (Flow flow : {Flow::DiskFat, Flow::Volume}) {
        SCOPED_TRACE(flowName(flow));
        DiskRig rig(flow);
        k::KivUtility facade(nullptr);
        // The last sector is a parameter so that the third run can pass one that makes the format
        // fail.
        const auto format = [&](Answers& answers, std::uint64_t last) {
            facade.setCallback(&answers);
            if (flow == Flow::Volume)
                facade.doFormatVolume("/dev/sdb1", true, "", k::FS_FAT32, 512, kVolumeFirst, last);
            else
                facade.doFormatDisk("/dev/sdb", true, "", k::FS_FAT32, 512, last);
        };
        const std::uint64_t last = flow == Flow::Volume ? kVolumeLast : kDiskLast;
        Answers plain;
        format(plain, last);
        EXPECT_FALSE(facade.isTaskCanceled()) << "after a format nobody cancelled";

        Answers stopping;
        // Stopping at 90 needs the zero-fill, which both calls in the lambda request with true.
        stopping.stopAt = {90};  // the zero-fill's report
        const auto started = rig.clock.now();
        format(stopping, last);
        EXPECT_TRUE(facade.isTaskCanceled()) << "after a cancel during the zero-fill";
        // The zero-fill wiped the medium's start: the remount finds nothing and does not wait
        // for it, so the caller's cancel is never held for the mount's time-out.
        EXPECT_LT(rig.clock.now() - started, std::chrono::seconds(1));

        // Cleared when the next format starts, even one that fails.
        Answers next;
        // A last sector of 100 makes the format throw. The flag is still true from the cancelled
        // run, so reading false afterwards proves that it is cleared at the start and not only on
        // success.
        EXPECT_THROW(format(next, 100), k::KivUtilityException);
        EXPECT_FALSE(facade.isTaskCanceled());
    }
}

TEST(KivUtilityTest, FormattedCodeText) {
    struct Case {
        std::uint16_t action;
        std::uint32_t code;
        const char* text;
    };
    // The action is padded to three digits and the code to four, joined by a dash, and the result
    // is cut to eight characters. So 255 and 65535 would give "255-65535" but yield "255-6553",
    // and 1234 with 5 turns from "1234-0005" into "1234-000".
    const Case cases[] = {{3, 30, "003-0030"}, {5, 60, "005-0060"}, {0, 0, "000-0000"},
                          {2, 9999, "002-9999"}, {255, 65535, "255-6553"}, {1234, 5, "1234-000"},
                          {65535, 4294967295u, "65535-42"}};
    k::KivUtility facade(nullptr);
    for (const Case& c : cases) EXPECT_STREQ(facade.makeGLDFormatedCode(c.action, c.code), c.text);
}

// ---- device questions ---------------------------------------------------------------------

TEST(KivUtilityTest, InformationStartsAllOnesForCards) {
    {
        SCOPED_TRACE("card without a medium");
        CardRig rig(Transport::Reader);
        // The faults are read, changed and written back, so that any other fault setting of the
        // card stays as it was.
        sim::KivCardFaults f = rig.card->faults();
        f.noMedium = true;
        rig.card->setFaults(f);
        k::BsaicInformation info;
        k::KivUtility(nullptr).getInformation("/dev/sdb", false, info);
        EXPECT_EQ(info.kind, static_cast<std::uint32_t>(k::KIND_MOLA_READER));
        EXPECT_FALSE(info.mediaExist);
        // All ones in a signed field reads as -1; the unsigned fields below show the same pattern
        // as the largest value of their width. A caller can thus tell a value that was never
        // filled in from a real zero.
        EXPECT_EQ(info.capacity, -1);
        EXPECT_EQ(info.vendorValue, std::numeric_limits<std::uint64_t>::max());
        // Despite its name this field is compared with 16 one bits, not 8.
        EXPECT_EQ(info.vendorByte, 0xFFFF);
        EXPECT_EQ(info.vendorWord, 0xFFFFFFFFu);
    }
    {
        SCOPED_TRACE("card");
        CardRig rig(Transport::DeviceNode);
        // The version has to be registered before the query, which is expected to return it
        // unchanged in driverVersion.
        rig.machine.setDriverVersion(k::SptiCtrlPCI::kCardDriverBundle, "3.1.4");
        k::BsaicInformation info;
        k::KivUtility(nullptr).getInformation("/dev/sdb", false, info);
        EXPECT_EQ(info.kind, static_cast<std::uint32_t>(k::KIND_PCIE_CARD));
        EXPECT_TRUE(info.isKiv);
        EXPECT_EQ(info.driverVersion, "3.1.4");
        EXPECT_EQ(info.capacity, static_cast<std::int64_t>(rig.card->spec().capacityBytes));
        EXPECT_EQ(info.fileSystem, static_cast<std::uint32_t>(k::FS_UNKNOWN));
    }
}

TEST(KivUtilityTest, FormattableAndRepairableAnswerFalseForUnusableCards) {
    struct Case {
        const char* what;
        Transport transport;
        // Changes the card's specification as the rig is built; null leaves the good card as it
        // is.
        CardRig::Tweak tweak;
        // A missing medium is a fault set on the finished card, not part of its specification, so
        // it has a field of its own.
        bool noMedium;
        bool formattable;
    };
    const Case cases[] = {
        {"good card", Transport::DeviceNode, nullptr, false, true},
        {"write protected", Transport::DeviceNode, [](sim::KivCardSpec& s) { s.writeProtected = true; }, false, false},
        {"not a Kiv card", Transport::DeviceNode, [](sim::KivCardSpec& s) { s.deviceName = "Oth"; }, false, false},
        {"bad page group", Transport::DeviceNode, [](sim::KivCardSpec& s) { s.pageGroupPages = 3; }, false, false},
        {"no medium", Transport::Reader, nullptr, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CardRig rig(c.transport, c.tweak);
        if (c.noMedium) {
            sim::KivCardFaults f = rig.card->faults();
            f.noMedium = true;
            rig.card->setFaults(f);
        }
        // Both file systems are asked about with the same expectation: what rules these cards out
        // does not depend on the format wanted.
        EXPECT_EQ(k::KivUtility(nullptr).isFormattable("/dev/sdb", false, k::FS_KIV_UDF), c.formattable);
        EXPECT_EQ(k::KivUtility(nullptr).isFormattable("/dev/sdb", false, k::FS_FAT32), c.formattable);
    }

    struct Repair {
        const char* what;
        MountAnswer answer;
        bool repairable;
    };
    // Only the inconsistent status makes a volume repairable. A good volume has nothing to repair,
    // and a device error also answers false rather than throwing.
    for (const Repair& r : {Repair{"inconsistent", status(platform::MOUNT_STATUS_INCONSISTED_VOLUME), true},
                            Repair{"good", status(0), false},
                            Repair{"device error", status(platform::MOUNT_STATUS_DEVICE_ERROR), false}}) {
        SCOPED_TRACE(r.what);
        CardRig rig(Transport::DeviceNode);
        MountScript script(*rig.disk, {r.answer});
        EXPECT_EQ(k::KivUtility(nullptr).isRepairable("/dev/sdb", false), r.repairable);
    }

    // A device that cannot be opened is an error, not a "no".
    CardRig rig(Transport::DeviceNode);
    // The open itself fails with EIO. Both questions must then throw KIV_ERR_OPEN, so a caller can
    // tell "could not ask" from "not suitable".
    sim::Faults refused;
    refused.openErrno = EIO;
    rig.disk->setFaults(refused);
    cardtest::expectKivError(k::KIV_ERR_OPEN, {},
                             [] { k::KivUtility(nullptr).isFormattable("/dev/sdb", false, k::FS_KIV_UDF); });
    cardtest::expectKivError(k::KIV_ERR_OPEN, {}, [] { k::KivUtility(nullptr).isRepairable("/dev/sdb", false); });
}

// The facade's repair is the repairer's: a consistent volume is not repaired, and the callback
// is not left in the repair relay.
TEST(KivUtilityTest, RepairGoesThroughTheRepairer) {
    CardRig rig(Transport::DeviceNode);
    MountScript script(*rig.disk, {status(0)});
    k::KivUtility facade(nullptr);
    facade.setCallback(&rig.answers);
    cardtest::expectKivError(k::KIV_ERR_NOT_REPAIRABLE,
                             {"Error: Not Repairable MountStatus=0x00000000 WriteProtectReasonFlags=0x00000000"},
                             [&] { facade.doRepair("/dev/sdb"); });
    // Only the opening report arrives, so the refusal comes before any repair work is reported.
    EXPECT_EQ(join(rig.answers.reports), "0");
    // The relay is a global pointer. It must be null again even though doRepair left by an
    // exception, or later progress could reach a callback that is gone.
    EXPECT_EQ(k::gProgressRepair.get(), nullptr);
    // No call reached the arbiter, so a refused repair leaves the volume's mount state alone.
    EXPECT_TRUE(rig.arbiter().calls().empty());
}

// Where no card file system answers the mount-information request, the drive controllers of
// every engine operation answer through the engine's own volume check.
TEST(KivUtilityTest, EntryPointsInstallTheVolumeStatusReader) {
    // The reader is shared by all drive controllers and outlives the object that installed it. It
    // is set to null before each of the three constructors, since otherwise the first one's work
    // would make the other two checks pass.
    k::DriveCtrl::setVolumeStatusReader(nullptr);
    { k::KivUtility facade(nullptr); }
    EXPECT_EQ(k::DriveCtrl::volumeStatusReader(), &k::checkKivVolumeStatus);
    k::DriveCtrl::setVolumeStatusReader(nullptr);
    { k::FormatterImpl formatter(0); }
    EXPECT_EQ(k::DriveCtrl::volumeStatusReader(), &k::checkKivVolumeStatus);
    k::DriveCtrl::setVolumeStatusReader(nullptr);
    { k::RepairerImpl repairer; }
    EXPECT_EQ(k::DriveCtrl::volumeStatusReader(), &k::checkKivVolumeStatus);
}

// The card objects' road: the implementation with the card's driver-extension service, label
// "QUELN_UDF".
TEST(KivUtilityTest, CardFormatThroughTheDriverExtension) {
    CardRig rig(Transport::DriverExtension);
    MountScript script(*rig.disk, {status(0)});
    k::KivUtilityImpl impl(rig.service);
    impl.setCallback(&rig.answers);
    impl.doFormat("/dev/sdb", false, "QUELN_UDF", k::FS_KIV_UDF);
    EXPECT_EQ(join(rig.answers.reports), "0 15 30 45 60 75 90 100");
    EXPECT_TRUE(rig.cardMounted());
    // The script holds a single status, yet the format asks for the mount information more than
    // once.
    EXPECT_GT(script.asked(), 1);
}

// ---- log ----------------------------------------------------------------------------------

TEST(KivUtilityTest, EachOperationLogsOneStartAndOneEndLine) {
    foundationtest::RecordingLog first;
    foundationtest::RecordingLog other;
    {
        k::KivUtility facade(&first);  // a sink given to the constructor becomes the engine's
        EXPECT_EQ(&k::logOut(), &first);
        // A null sink selects the default log, just as a null callback selects the default
        // callback.
        facade.setLogBase(nullptr);
        EXPECT_EQ(&k::logOut(), &k::defaultLog);
        facade.setLogBase(&first);
    }

    DiskRig rig(Flow::DiskExFat);
    rig.log.lines.clear();  // the rig's sink is the engine's now
    // A null sink in the constructor leaves the current one in place: the lines checked below
    // still arrive in the rig's log.
    k::KivUtility facade(nullptr);
    k::UTF16StringInformation label;
    label.text = kExFatLabel.data();
    label.characterLength = static_cast<std::uint32_t>(kExFatLabel.size());
    label.byteLength = label.characterLength * 2;
    facade.doFormatDisk("/dev/sdb", false, &label, k::FS_EXFAT, 512, kDiskLast);

    int starts = 0;
    int ends = 0;
    for (const auto& line : rig.log.lines) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test.
        if (line.text.rfind("doFormat start", 0) == 0) {
            ++starts;
            EXPECT_EQ(line.level, foundationtest::RecordingLog::Information);
            // The UTF-16 label as UTF-8 text.
            EXPECT_EQ(line.text, "doFormat start: disk=\"/dev/sdb\" bPhysicalFoamrt=false FileSystem=exFAT "
                                 "volumeLabel=\"\xC3\x84rchiv\"");
        }
        if (line.text == "doFormat end") ++ends;
    }
    // The exact count also guards the checks inside the loop, which would never run if no start
    // line were logged.
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(ends, 1);
}

// ---- one operation at a time ----------------------------------------------------------------

// A callback that holds the report of 30 until released.
class Holding final : public quelnkiv::ProcessCallback {
public:
    bool progress(unsigned percent) override {
        if (percent != 30) return true;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_holding = true;
        m_cv.notify_all();
        // wait_for gives up the mutex while it waits, which lets waitUntilHolding and release get
        // in. The predicate covers a release that came first, and the 20 seconds keep a failed
        // test from hanging for good.
        m_cv.wait_for(lock, 20s, [this] { return m_released; });
        return true;
    }
    // False means that the first format did not reach its report of 30 within 20 seconds.
    bool waitUntilHolding() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, 20s, [this] { return m_holding; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_holding = false;
    bool m_released = false;
};

// What the test waits for while the first operation holds the engine: the second operation
// either comes to the lock and waits there (EngineLock's wait observer) or enters and reports.
class SecondOperation {
public:
    void waitingForTheLock() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_waiting = true;
        m_cv.notify_all();
    }
    void entered() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entered = true;
        m_cv.notify_all();
    }
    // True once either happened; false only if neither did within the time-out (a hang).
    bool waitUntilWaitingOrEntered() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, 20s, [this] { return m_waiting || m_entered; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_waiting = false;
    bool m_entered = false;
};

// observeLockWait takes no argument, so it finds the test's object through this pointer. It is not
// locked: the test sets it before the second thread starts and clears it after both threads are
// joined.
SecondOperation* g_secondOperation = nullptr;

void observeLockWait() {
    if (g_secondOperation) g_secondOperation->waitingForTheLock();
}

class Counting final : public quelnkiv::ProcessCallback {
public:
    explicit Counting(SecondOperation& operation) : m_operation(operation) {}
    bool progress(unsigned percent) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_reports.push_back(percent);
        }
        // Signalled after the report is stored and m_mutex released. A test woken by this call
        // therefore finds the report in reports(), and the two objects' mutexes are never held
        // together.
        m_operation.entered();
        return true;
    }
    // Returns a copy made under the lock, because the test reads the reports while the second
    // format may still be adding to them.
    std::vector<unsigned> reports() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }

private:
    SecondOperation& m_operation;
    std::mutex m_mutex;
    std::vector<unsigned> m_reports;
};

// The first format is parked inside its report of 30, a second is started on another thread, and
// the test looks at whether the second has reported anything before it lets the first go on.
TEST(KivUtilityTest, OneEngineOperationAtATime) {
    devtest::TempDir dir;
    sim::SimMachine machine;
    platform::ScopedMachine guard(machine);
    platform::ManualClock clock;
    platform::ScopedClock clockGuard(clock);
    machine.diskArbitration().setVolumesFolder(dir / "volumes");
    // Two separate disks, so that only the engine's lock, and not a shared device, can hold the
    // second format back.
    for (const char* name : {"sdb", "sdc"}) {
        sim::DiskSpec s;
        s.name = name;
        s.image = dir / (std::string(name) + ".img");
        s.sizeBytes = kDiskBytes;
        machine.addDisk(s);
    }

    Holding holding;
    SecondOperation second;
    Counting counting(second);
    std::thread first([&] {
        k::KivUtility facade(nullptr);
        facade.setCallback(&holding);
        facade.doFormatDisk("/dev/sdb", false, "", k::FS_FAT32, 512, kDiskLast);
    });
    ASSERT_TRUE(holding.waitUntilHolding());
    // From here on only the second operation can come to the lock while it is held.
    g_secondOperation = &second;
    // The previous observer is kept and put back at the end, because the setting outlives this
    // test.
    const k::EngineLock::WaitObserver previous = k::EngineLock::setWaitObserverForTesting(&observeLockWait);
    std::thread secondThread([&] {
        k::KivUtility facade(nullptr);
        facade.setCallback(&counting);
        facade.doFormatDisk("/dev/sdc", false, "", k::FS_FAT32, 512, kDiskLast);
    });
    // Waits for a definite event instead of sleeping: either the second format is seen at the lock
    // or it has made a report. A slow thread start thus cannot pass for correct waiting.
    const bool decided = second.waitUntilWaitingOrEntered();
    EXPECT_TRUE(decided) << "the second format neither waited for the lock nor started";
    EXPECT_TRUE(counting.reports().empty()) << "a second format started while the first ran";
    // Must come before the joins: the first format stays in its callback until released or timed
    // out, and the second waits for the first.
    holding.release();
    first.join();
    secondThread.join();
    k::EngineLock::setWaitObserverForTesting(previous);
    g_secondOperation = nullptr;
    // Calling back() on an empty vector is undefined, so the test stops here if the second format
    // never reported. A last report of 100 shows that it ran to its end once the lock was free.
    ASSERT_FALSE(counting.reports().empty());
    EXPECT_EQ(counting.reports().back(), 100u);
}

} // namespace
