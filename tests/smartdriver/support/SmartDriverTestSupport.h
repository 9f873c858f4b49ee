/*
 * Lets a test send command records to the SMART driver through its user client and see what
 * reached the device. The fixture builds the driver over a transport that stores each task it is
 * given and answers from fields the test sets beforehand. A call takes the record through the
 * connection, the client and the driver to the transport, which fills the task's buffer and
 * outcome; the test then looks at the sent list, its own buffer and the logs. The log sink and the
 * count of live descriptors outlast one fixture, so it puts the old sink back and compares the
 * count with its value at construction.
 */
#pragma once
// A driver over a recording SCSI transport, with one connection of a process open on it, the
// kernel log captured and a sentinel-filled caller buffer.
#include "smartdriver/GLDSMARTDriver.h"
#include "smartdriver/GLDSMARTUserClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace smarttest {

using namespace platform::kernel;

inline constexpr auto kComplete = SCSIServiceResponse::kSCSIServiceResponse_TASK_COMPLETE;
inline constexpr auto kFailure = SCSIServiceResponse::kSCSIServiceResponse_SERVICE_DELIVERY_OR_TARGET_FAILURE;

// Records each task as the device got it and answers with the programmed outcome.
class RecordingTransport final : public ScsiTransport {
public:
    struct Sent {
        std::vector<std::uint8_t> cdb;
        std::uint32_t timeoutMs;
        std::uint64_t requested;
        bool fromTarget;
    };
    std::vector<Sent> sent;
    SCSIServiceResponse response = kComplete;
    std::vector<std::uint8_t> data;  // what the device moves (at most realized bytes of it)
    std::uint64_t realized = 512;
    std::uint8_t status = 0;
    std::vector<std::uint8_t> sense;

    SCSIServiceResponse execute(ScsiTask& task) override {
        // Recording comes before the response is checked, so a task that is made to fail still
        // appears in sent. A failure copies no data and sets no outcome.
        sent.push_back({task.cdb(), task.timeoutMs(), task.requestedCount(),
                        task.direction() == SCSIDataTransferDirection::kSCSIDataTransfer_FromTargetToInitiator});
        if (response != kComplete) return response;
        // The smallest count wins: 16 data bytes against realized 512 and a request of 512 give
        // 16. With empty data n is 0 and the buffer stays untouched, but status and sense are
        // still set.
        const std::uint64_t n = std::min<std::uint64_t>({realized, data.size(), task.requestedCount()});
        if (n) std::memcpy(task.dataBuffer()->bytes(), data.data(), static_cast<std::size_t>(n));
        task.setOutcome(status, n, sense);
        return kComplete;
    }
};

inline std::vector<std::uint8_t> identify12() {
    return {0xA1, 0x08, 0x0E, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA0, 0xEC, 0x00, 0x00};
}

// The record as the storage disk fills it: 48, the CDB length, 1 at offset 4, 512 bytes.
inline SCSI_COMMAND_PARAMETER record(const std::vector<std::uint8_t>& cdb, void* buffer) {
    SCSI_COMMAND_PARAMETER r;
    // Zeroes padding too, since call() hands over the raw bytes of the whole structure.
    std::memset(&r, 0, sizeof r);
    r.size = sizeof r;
    r.cdbLength = static_cast<std::uint8_t>(cdb.size());
    r.one = 1;
    r.transferLength = 512;
    r.buffer = reinterpret_cast<std::uintptr_t>(buffer);
    // Only the copy is capped. For a CDB longer than the field, cdbLength still holds the uncapped
    // size.
    std::memcpy(r.cdb, cdb.data(), std::min<std::size_t>(cdb.size(), sizeof r.cdb));
    return r;
}

struct DriverFixture {
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    std::shared_ptr<com_tavo_memory_apps_GLDSMARTDriver> driver;
    std::shared_ptr<com_tavo_memory_apps_GLDSMARTUserClient> client;
    std::unique_ptr<KernelConnection> connection;
    Task task{42};
    std::vector<std::string> logs;
    // The buffer has 600 bytes and a record asks for 512, so an overrun shows in the last 88.
    std::vector<std::uint8_t> buffer = sentinel();
    LogSink previousSink;
    int liveBefore = MemoryDescriptor::live();

    static std::vector<std::uint8_t> sentinel() { return std::vector<std::uint8_t>(600, 0xA5); }

    DriverFixture() {
        previousSink = setLogSink([this](const std::string& line) { logs.push_back(line); });
        driver = std::make_shared<com_tavo_memory_apps_GLDSMARTDriver>(transport);
        EXPECT_TRUE(driver->init() && driver->start());
        client = std::make_shared<com_tavo_memory_apps_GLDSMARTUserClient>();
        EXPECT_TRUE(client->initWithTask(&task, nullptr, 0));
        EXPECT_TRUE(client->start(driver.get()));
        EXPECT_TRUE(driver->isOpen(client.get()));
        connection = std::make_unique<KernelConnection>(client);
        // Drops the lines logged during setup.
        logs.clear();
    }
    ~DriverFixture() {
        connection.reset();
        // The sink captures this fixture, so it has to be replaced before logs is destroyed.
        setLogSink(previousSink);
    }
    DriverFixture(const DriverFixture&) = delete;
    DriverFixture& operator=(const DriverFixture&) = delete;

    int call(const SCSI_COMMAND_PARAMETER& rec) { return connection->callStruct(0, &rec, sizeof rec, nullptr, nullptr); }

    void expectAllReturned() const {
        EXPECT_EQ(driver->tasksOut(), 0U);
        EXPECT_EQ(MemoryDescriptor::live(), liveBefore);
    }
};

} // namespace smarttest
