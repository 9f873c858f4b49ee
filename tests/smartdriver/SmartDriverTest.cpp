// The SMART pass-through driver and its user client over a recording SCSI transport: what reaches
// the device, every result code with its kernel log lines, and that every task goes back to the
// pool and every descriptor is released on every path.
#include "smartdriver/GLDSMARTDriver.h"
#include "smartdriver/GLDSMARTUserClient.h"
#include "smartdriver/support/SmartDriverTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace platform::kernel;
using smarttest::DriverFixture;
using smarttest::identify12;
using smarttest::record;

// The fixture state sits in DriverFixture, apart from the gtest base, so that a test can also
// build further fixtures of its own, as the failure table below does for each case. gtest makes a
// new object per test, so driver, client, transport, logs and buffer start fresh every time.
class SmartDriver : public ::testing::Test, public DriverFixture {};

TEST_F(SmartDriver, CdbLengthsOtherThan12Or16AreRefusedWithNothingSent) {
    // The values sit on both sides of 12 and 16, plus 0 and 255, the largest the cast to eight
    // bits keeps. 6 and 10 are ordinary SCSI command lengths and are refused all the same.
    for (unsigned length : {0U, 6U, 10U, 11U, 13U, 15U, 17U, 255U}) {
        SCOPED_TRACE(length);
        auto rec = record(identify12(), buffer.data());
        rec.cdbLength = static_cast<std::uint8_t>(length);
        EXPECT_EQ(call(rec), returnCode(kIOReturnBadArgument));
        EXPECT_TRUE(transport->sent.empty());
        expectAllReturned();
        // A buffer still equal to the sentinel shows that the refusal came before anything was
        // written to the caller's memory.
        EXPECT_EQ(buffer, sentinel());
    }
}

TEST_F(SmartDriver, TwelveByteCdbSendsBytes32To43AndSixteenSends32To47) {
    auto rec = record(identify12(), buffer.data());
    // The filler would show up in the sent CDB if the driver copied the whole field instead of the
    // stated length.
    std::memset(rec.cdb + 12, 0xEE, 4);  // ignored with length 12
    ASSERT_EQ(call(rec), 0);
    ASSERT_EQ(transport->sent.size(), 1U);
    EXPECT_EQ(transport->sent[0].cdb, std::vector<std::uint8_t>(rec.cdb, rec.cdb + 12));
    EXPECT_EQ(transport->sent[0].timeoutMs, 10000U);
    EXPECT_EQ(transport->sent[0].requested, 512U);
    EXPECT_TRUE(transport->sent[0].fromTarget);

    const std::vector<std::uint8_t> smart16 = {0x85, 0x08, 0x0E, 0, 0xD0, 0, 1, 0, 0, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0};
    auto rec16 = record(smart16, buffer.data());
    ASSERT_EQ(call(rec16), 0);
    // The list of sent commands grows across calls, so the second command is entry 1 and the first
    // stays at entry 0.
    ASSERT_EQ(transport->sent.size(), 2U);
    EXPECT_EQ(transport->sent[1].cdb, smart16);
    expectAllReturned();
}

TEST_F(SmartDriver, MethodIndexOtherThanZeroIsLoggedAndUnsupported) {
    // The large index pins the log to unsigned printing: 0xFFFFFFFF has to appear as 4294967295,
    // not as -1.
    for (std::uint32_t index : {1U, 0xFFFFFFFFU}) {
        // The comparison below is with the complete log, so lines of the previous round have to go
        // first.
        logs.clear();
        auto rec = record(identify12(), buffer.data());
        EXPECT_EQ(connection->callStruct(index, &rec, sizeof rec, nullptr, nullptr), returnCode(kIOReturnUnsupported));
        EXPECT_EQ(logs, (std::vector<std::string>{"Invalid Method Index (" + std::to_string(index) + ")\n"}));
    }
    EXPECT_TRUE(transport->sent.empty());
}

TEST_F(SmartDriver, StructuresOtherThan48BytesOrScalarsAreRefusedBeforeTheMethodRuns) {
    auto rec = record(identify12(), buffer.data());
    // One byte longer than the record, so that the size of 49 is backed by real storage. It starts
    // with a valid record, which leaves the size as the only reason for a refusal.
    std::uint8_t big[49] = {};
    std::memcpy(big, &rec, sizeof rec);
    for (std::size_t size : {std::size_t{0}, std::size_t{47}, std::size_t{49}})
        EXPECT_EQ(connection->callStruct(0, big, size, nullptr, nullptr), returnCode(kIOReturnBadArgument)) << size;
    const std::uint64_t scalar = 1;
    // Goes to the client itself in order to pass a scalar next to a valid record. The client
    // answers with the bare IOReturn, whereas results that come through the connection are
    // compared after returnCode().
    EXPECT_EQ(client->externalMethod(0, &scalar, 1, &rec, sizeof rec), kIOReturnBadArgument);
    EXPECT_TRUE(transport->sent.empty());
    expectAllReturned();
}

TEST_F(SmartDriver, SuccessWritesTheWholeTransferLengthWithZerosPastAShortTransfer) {
    transport->data.assign(512, 0x5A);
    // With 512 bytes requested and 100 moved, bytes 0 to 99 hold 0x5A, bytes 100 to 511 hold 0 and
    // byte 512 onwards keeps 0xA5. The copy to the caller therefore follows the requested length,
    // not the realized one, and a caller cannot tell from the result that the transfer was short.
    transport->realized = 100;  // the device moved 100 bytes
    auto rec = record(identify12(), buffer.data());
    ASSERT_EQ(call(rec), 0);
    for (std::size_t i = 0; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], i < 100 ? 0x5A : (i < 512 ? 0 : 0xA5)) << i;  // nothing past 512 touched
    expectAllReturned();
}

TEST_F(SmartDriver, CheckConditionIsSuccessAndTheSenseDoesNotReachTheCaller) {
    // The transport still reports a completed task here; just the SCSI status says that the device
    // refused the command. A task that does not complete is the time-out case of the failure
    // table, which does give an error.
    transport->status = 0x02;
    transport->sense = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0};
    transport->realized = 0;
    auto rec = record(identify12(), buffer.data());
    EXPECT_EQ(call(rec), 0);
    // With nothing moved, the caller gets result 0 and 512 zero bytes, so the refusal shows in
    // neither the result nor a sense field.
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 512, [](std::uint8_t b) { return b == 0; }));
    expectAllReturned();
}

// Each failure on the way: its result, its log lines, whether the device saw the command, and the
// caller's buffer untouched.
struct FailureCase {
    const char* name;
    // Runs on the case's own fixture after the client is connected and before the command is
    // issued.
    std::function<void(DriverFixture&)> inject;
    // The driver's own code; the test passes it through returnCode() before comparing it with what
    // the connection answers.
    IOReturn result;
    // The complete log in order, not just lines that have to occur among others.
    std::vector<std::string> logs;
    // True for the time-out alone, the one case in which the failure happens after the command has
    // reached the transport.
    bool sent;
};

TEST_F(SmartDriver, EachInjectedFailureHasItsCodeAndLogAndReturnsEverything) {
    // Every case ends with this line, completed by its result as eight lower-case hex digits:
    // kIOReturnError gives e00002bc. A new failure path in the driver has to end with it too.
    const std::string exec = "*** com_tavo_memory_apps_GLDSMARTDriver::SCSICmdExecute failure. code = 0x";
    // Both prepare cases inject 0xE00002BE and expect that same value back, so the driver has to
    // hand on the code it was given. The faults that are mere flags check which fixed code the
    // driver picks for them.
    const std::vector<FailureCase> cases = {
        {"no caller descriptor", [](DriverFixture& f) { f.driver->faults().noUserDescriptor = true; }, kIOReturnError,
         {"[ERROR] IOMemoryDescriptor::withAddressRange memory not allocate\n", exec + "e00002bc ***\n"}, false},
        {"caller prepare", [](DriverFixture& f) { f.driver->faults().userPrepare = 0xE00002BE; }, 0xE00002BE,
         {"[ERROR] IOMemoryDescriptor::prepare error\n", exec + "e00002be ***\n"}, false},
        {"no task", [](DriverFixture& f) { f.driver->faults().noTask = true; }, kIOReturnError,
         {exec + "e00002bc ***\n"}, false},
        {"reset", [](DriverFixture& f) { f.driver->faults().resetFails = true; }, kIOReturnError,
         {exec + "e00002bc ***\n"}, false},
        {"cdb refused", [](DriverFixture& f) { f.driver->faults().refuseCdb = true; }, kIOReturnBadArgument,
         {exec + "e00002c2 ***\n"}, false},
        {"no bounce buffer", [](DriverFixture& f) { f.driver->faults().noBounceBuffer = true; }, kIOReturnNoMemory,
         {" IOMemoryDescriptor::withAddressRange memory error. \n", exec + "e00002bd ***\n"}, false},
        {"bounce prepare", [](DriverFixture& f) { f.driver->faults().bouncePrepare = 0xE00002BE; }, 0xE00002BE,
         {" buffer prepare error = 0xe00002be \n", exec + "e00002be ***\n"}, false},
        {"data buffer refused", [](DriverFixture& f) { f.driver->faults().refuseDataBuffer = true; },
         kIOReturnInternalError, {exec + "e00002c9 ***\n"}, false},
        {"time-out", [](DriverFixture& f) { f.transport->response = smarttest::kFailure; }, kIOReturnInternalError,
         {exec + "e00002c9 ***\n"}, true},
        {"inactive", [](DriverFixture& f) { f.driver->terminate(); }, kIOReturnNoDevice,
         {"*** com_tavo_memory_apps_GLDSMARTDriver is Inactive ***\n", exec + "e00002c0 ***\n"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fixture per case, because a fault stays set on its driver and a terminated driver
        // stays inactive; sharing one would let a case spoil those after it.
        DriverFixture f;
        c.inject(f);
        // Gives the device recognizable data, so that a copy made in spite of the failure would
        // differ from the sentinel. This matters most for the time-out, where the transport was
        // reached.
        f.transport->data.assign(512, 0x11);
        auto rec = record(identify12(), f.buffer.data());
        EXPECT_EQ(f.call(rec), returnCode(c.result));
        EXPECT_EQ(f.logs, c.logs);
        EXPECT_EQ(f.transport->sent.size(), c.sent ? 1U : 0U);
        EXPECT_EQ(f.buffer, f.sentinel());
        f.expectAllReturned();
    }
}

TEST_F(SmartDriver, OnlyTheDisksIdentifyAndSmartReadsReachTheDevice) {
    using B = std::vector<std::uint8_t>;
    struct Row {
        B cdb;
        // Replaces the transfer length that record() fills in, so that the length is tested apart
        // from the CDB.
        std::uint32_t length;
        bool allowed;
    };
    // The driver lets a command through when its whole form is known, not when single bytes look
    // right. Row 11 differs from the allowed row 1 just in byte 3, D4 for D0, and is refused. Row
    // 15 joins the D1 of row 5 with the EC of row 3, each allowed there, and is refused as a pair.
    // The last row is row 0 padded to 16 bytes: the CDB length decides which forms apply. A newly
    // allowed command needs its own row here, with near misses beside it.
    const std::vector<Row> rows = {
        {{0xA1, 0x08, 0x0E, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA0, 0xEC, 0x00, 0x00}, 512, true},
        {{0xA1, 0x08, 0x0E, 0xD0, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00}, 512, true},
        {{0xA1, 0x08, 0x0E, 0xD1, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00}, 512, true},
        {{0xDF, 0x10, 0x00, 0x02, 0x00, 0xD0, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xEC}, 512, true},
        {{0xDF, 0x10, 0x00, 0x02, 0x00, 0xD0, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xB0}, 512, true},
        {{0xDF, 0x10, 0x00, 0x02, 0x00, 0xD1, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xB0}, 512, true},
        // the identify in a length other than one sector, and no transfer at all
        {{0xA1, 0x08, 0x0E, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA0, 0xEC, 0x00, 0x00}, 0, false},
        {{0xA1, 0x08, 0x0E, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA0, 0xEC, 0x00, 0x00}, 511, false},
        {{0xA1, 0x08, 0x0E, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA0, 0xEC, 0x00, 0x00}, 513, false},
        {{0xA1, 0x08, 0x0E, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA0, 0xEC, 0x00, 0x00}, 0xFFFFFFFF, false},
        // SMART write log, SMART execute off-line, security erase, a PIO data-out identify
        {{0xA1, 0x0A, 0x06, 0xD6, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00}, 512, false},
        {{0xA1, 0x08, 0x0E, 0xD4, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xB0, 0x00, 0x00}, 512, false},
        {{0xA1, 0x08, 0x0E, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA0, 0xF4, 0x00, 0x00}, 512, false},
        {{0xA1, 0x0A, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA0, 0xEC, 0x00, 0x00}, 512, false},
        // SMART without its signature; identify in the vendor form with the thresholds byte
        {{0xA1, 0x08, 0x0E, 0xD0, 0x01, 0x01, 0x00, 0x00, 0x00, 0xB0, 0x00, 0x00}, 512, false},
        {{0xDF, 0x10, 0x00, 0x02, 0x00, 0xD1, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xEC}, 512, false},
        // the text's own threshold form (D1 in byte 3) is not the bridge's
        {{0xDF, 0x10, 0x00, 0xD1, 0x00, 0xD0, 0x01, 0x01, 0x4F, 0xC2, 0x00, 0xB0}, 512, false},
        // other SCSI commands: WRITE(12), FORMAT UNIT in 12 bytes' room, READ(12)
        {{0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, 512, false},
        {{0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 512, false},
        {{0xA8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, 512, false},
        // 16 bytes: SMART read data, identify; an extended form, DOWNLOAD MICROCODE, SANITIZE
        {{0x85, 0x08, 0x0E, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xA0, 0xEC, 0}, 512, true},
        {{0x85, 0x09, 0x0E, 0, 0xD0, 0, 1, 0, 0, 0, 0x4F, 0, 0xC2, 0, 0xB0, 0}, 512, false},
        {{0x85, 0x0A, 0x06, 0, 0x03, 0, 1, 0, 0, 0, 0, 0, 0, 0xA0, 0x92, 0}, 512, false},
        {{0x48, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 512, false},
        // a 12-byte form in 16 bytes
        {{0xA1, 0x08, 0x0E, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA0, 0xEC, 0x00, 0x00, 0, 0, 0, 0}, 512, false},
    };
    // Large enough for the 513-byte row, so a wrongly accepted command would not run past the
    // buffer there. The 0xFFFFFFFF row relies on being refused before any memory is touched.
    std::vector<std::uint8_t> big(4096, 0xA5);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Rows are traced by their index from 0, so a failure at 6 is the identify with length 0.
        SCOPED_TRACE(i);
        // Makes the count below that of this row alone, 0 or 1.
        transport->sent.clear();
        auto rec = record(rows[i].cdb, big.data());
        rec.transferLength = rows[i].length;
        EXPECT_EQ(call(rec), rows[i].allowed ? 0 : returnCode(kIOReturnBadArgument));
        EXPECT_EQ(transport->sent.size(), rows[i].allowed ? 1U : 0U);
        expectAllReturned();
    }
}

TEST_F(SmartDriver, AClosedConnectionRefusesEveryCallAndASecondCloseIsNotAttached) {
    // Closing the client also gives up its open on the driver, which the next check asks the
    // driver about.
    EXPECT_EQ(client->clientClose(), kIOReturnSuccess);
    EXPECT_FALSE(driver->isOpen(client.get()));
    auto rec = record(identify12(), buffer.data());
    // A call after the close answers the general error; kIOReturnNotAttached is kept for the
    // repeated close.
    EXPECT_EQ(client->externalMethod(0, nullptr, 0, &rec, sizeof rec), kIOReturnError);
    EXPECT_TRUE(transport->sent.empty());
    // Drops whatever the earlier calls logged, so that just the second close is compared.
    logs.clear();
    EXPECT_EQ(client->clientClose(), kIOReturnNotAttached);
    EXPECT_EQ(logs, (std::vector<std::string>{
                        "com_tavo_memory_apps_GLDSMARTUserClient::clientClose()  provider is null (kIOReturnNotAttached)\n"}));
}

TEST_F(SmartDriver, AClientOfAnotherServiceHasNoDriver) {
    // A plain Service, not the SMART driver. The client accepts it in start(), and the mismatch
    // comes out when a command needs the driver.
    Service other;
    com_tavo_memory_apps_GLDSMARTUserClient c;
    Task otherTask{7};
    ASSERT_TRUE(c.initWithTask(&otherTask, nullptr, 0));
    ASSERT_TRUE(c.start(&other));
    EXPECT_FALSE(c.start(&other));  // a second provider is refused
    auto rec = record(identify12(), buffer.data());
    // Calls the command method directly, past the argument checks of externalMethod(), so the
    // error is that of the absent driver.
    EXPECT_EQ(c.sendCommand(&rec), kIOReturnError);
    EXPECT_TRUE(transport->sent.empty());
}

TEST_F(SmartDriver, StartFailuresRefuseOrGoOnAsLogged) {
    struct Row {
        const char* name;
        // Acts on the row's new client, while the provider's open fault is set on the fixture's
        // driver.
        std::function<void(KernelFaults&)> clientFault;
        bool providerOpenFails;
        // Not every logged failure stops the start: a failed addEventSource or provider open is
        // logged and start() still answers true. A failed base start is the reverse, false without
        // a line of this class.
        bool started;
        std::vector<std::string> logs;
    };
    const std::vector<Row> rows = {
        {"gate", [](KernelFaults& k) { k.noCommandGate = true; }, false, false,
         {"com_tavo_memory_apps_GLDSMARTUserClient::start()  commandGate creation failed.\n"}},
        {"work loop", [](KernelFaults& k) { k.noWorkLoop = true; }, false, false,
         {"com_tavo_memory_apps_GLDSMARTUserClient::start()  WorkLoop creation failed.\n"}},
        {"add event source", [](KernelFaults& k) { k.addEventSource = kIOReturnNoMemory; }, false, true,
         {"com_tavo_memory_apps_GLDSMARTUserClient::start()  workLoop->addEventSource failed. (0xe00002bd)\n"}},
        {"provider open", [](KernelFaults&) {}, true, true,
         {"com_tavo_memory_apps_GLDSMARTUserClient::start()  fProvider->open failed.\n"}},
        {"base start", [](KernelFaults& k) { k.baseStartFails = true; }, false, false, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        logs.clear();
        // Has to be set before start(), which is what opens the provider. The driver is shared by
        // all rows, so each row sets its own value.
        driver->faults().providerOpenFails = r.providerOpenFails;
        com_tavo_memory_apps_GLDSMARTUserClient c;
        Task rowTask{9};
        ASSERT_TRUE(c.initWithTask(&rowTask, nullptr, 0));
        // Set between initWithTask() and start(), so that the client is properly initialized and
        // just the start can fail.
        r.clientFault(c.faults());
        EXPECT_EQ(c.start(driver.get()), r.started);
        EXPECT_EQ(logs, r.logs);
        driver->faults().providerOpenFails = false;
    }
    // The init failure stands outside the table because its fault has to be in place before
    // initWithTask(), which the rows need to succeed.
    com_tavo_memory_apps_GLDSMARTUserClient c;
    c.faults().baseInitFails = true;
    logs.clear();
    EXPECT_FALSE(c.initWithTask(nullptr, nullptr, 0));
    EXPECT_EQ(logs, (std::vector<std::string>{"com_tavo_memory_apps_GLDSMARTUserClient::initWithTask failed\n"}));
}

TEST_F(SmartDriver, DriverInitAndStartFailuresAreLogged) {
    // A second driver on the same transport; the fixture's own is already started and serves as
    // the contrast at the end.
    com_tavo_memory_apps_GLDSMARTDriver d(transport);
    d.faults().baseInitFails = true;
    d.faults().baseStartFails = true;
    EXPECT_FALSE(d.init());
    // Called although init() failed, so that both messages are checked in one log, in call order.
    EXPECT_FALSE(d.start());
    EXPECT_FALSE(d.registered());
    EXPECT_EQ(logs, (std::vector<std::string>{
                        "*** com_tavo_memory_apps_GLDSMARTDriver::init superclass initialize error ***\n",
                        "*** com_tavo_memory_apps_GLDSMARTDriver::start superclass start error ***\n"}));
    // Registration belongs to the single driver: the failed one leaves the fixture's registered.
    EXPECT_TRUE(driver->registered());
}

TEST_F(SmartDriver, ExclusiveAccessFollowsTheDriversState) {
    EXPECT_EQ(client->IsExclusiveAccessAvailable(), kIOReturnSuccess);
    // Releasing access that nobody holds is an error of its own, not a silent success.
    EXPECT_EQ(client->ReleaseExclusiveAccess(), kIOReturnNotPermitted);
    EXPECT_EQ(client->ObtainExclusiveAccess(), kIOReturnSuccess);
    EXPECT_EQ(client->IsExclusiveAccessAvailable(), kIOReturnExclusiveAccess);
    // Access does not nest: even the client that holds it is refused a second time, so one release
    // is enough to free it.
    EXPECT_EQ(client->ObtainExclusiveAccess(), kIOReturnExclusiveAccess);
    EXPECT_EQ(client->ReleaseExclusiveAccess(), kIOReturnSuccess);
    // Access was released just before, so the answers below come from the terminated state alone.
    // It takes precedence over the others: the release gives kIOReturnNoDevice where an active
    // client without access got kIOReturnNotPermitted.
    client->terminate();
    EXPECT_EQ(client->IsExclusiveAccessAvailable(), kIOReturnNoDevice);
    EXPECT_EQ(client->ObtainExclusiveAccess(), kIOReturnNoDevice);
    EXPECT_EQ(client->ReleaseExclusiveAccess(), kIOReturnNoDevice);
}

// Connections of several threads at once, as many as the pool has tasks: each command takes a
// task of its own and hands it back.
TEST_F(SmartDriver, ConnectionsAtOnceShareTheTaskPool) {
    // Keeps an atomic count instead of a list of commands, since execute() may run on several
    // threads at once.
    class Counting final : public ScsiTransport {
    public:
        SCSIServiceResponse execute(ScsiTask& task) override {
            // Fills 512 bytes without looking at the task's length, which holds because every
            // command sent here is a 512-byte identify.
            std::memset(task.dataBuffer()->bytes(), 0x3C, 512);
            task.setOutcome(0, 512, {});
            ++count;
            return smarttest::kComplete;
        }
        std::atomic<int> count{0};
    };
    auto counting = std::make_shared<Counting>();
    auto shared = std::make_shared<com_tavo_memory_apps_GLDSMARTDriver>(counting);
    ASSERT_TRUE(shared->init() && shared->start());
    // Each thread has one command under way at a time, so the demand never exceeds the pool. With
    // more threads a command could find no task, and the failure count would no longer have to be
    // 0.
    constexpr int kThreads = static_cast<int>(IOSCSIPeripheralDeviceType00::kTaskPoolSize);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            auto c = std::make_shared<com_tavo_memory_apps_GLDSMARTUserClient>();
            Task owner{t};
            if (!c->initWithTask(&owner, nullptr, 0) || !c->start(shared.get())) {
                // Counted rather than asserted, since an ASSERT would merely leave this thread's
                // function. Its 100 commands are then missing from the total as well.
                ++failures;
                return;
            }
            KernelConnection conn(c);
            // Starts as zeros, so the 0x3C looked for at byte 511, the last of the transfer, has
            // to come from the transport.
            std::vector<std::uint8_t> mine(512, 0);
            for (int i = 0; i < 100; ++i) {
                auto rec = record(identify12(), mine.data());
                if (conn.callStruct(0, &rec, sizeof rec, nullptr, nullptr) != 0 || mine[511] != 0x3C) ++failures;
            }
        });
    // The threads use the driver and the counters by reference, so they have to end before the
    // totals are read and those objects go away.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Each call reached the transport exactly once, with none lost or repeated.
    EXPECT_EQ(counting->count.load(), kThreads * 100);
    EXPECT_EQ(shared->tasksOut(), 0U);
}

TEST(SmartDriverMatching, OnlyTheMakersDisks) {
    EXPECT_TRUE(GLDSMARTDriverMatches("Tavo"));
    // Padded with spaces to eight characters, as a SCSI vendor field is. Trailing spaces are
    // ignored, but the rest has to match in full: a longer name with the same beginning is
    // refused, and so is an empty one.
    EXPECT_TRUE(GLDSMARTDriverMatches("Tavo    "));
    EXPECT_FALSE(GLDSMARTDriverMatches("TavoX"));
    EXPECT_FALSE(GLDSMARTDriverMatches("ACME"));
    EXPECT_FALSE(GLDSMARTDriverMatches(""));
}

} // namespace
