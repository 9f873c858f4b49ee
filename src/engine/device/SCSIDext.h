#pragma once
// Client of the card driver extension's SCSI user client: one command block per call, sent as
// the extension's 32-byte request, answered by a 60-byte header (status in byte 2) and the
// data; and the card file system's mount information. Nothing here raises: every command
// answers false on failure (open answers the service call's result).
//
// Data come back by value: a copy of the reply's data, exactly the length asked, zero where
// the extension answered less.
#include "engine/device/CardCdb.h"
#include "platform/KivDextRecords.h"
#include "platform/Records.h"
#include "platform/UserClients.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kivutill {

class SCSIDext {
public:
    // The command forms the driver extension takes where they differ from the device node's:
    // INQUIRY in 6 bytes, MODE SENSE(10) in 10, TEST UNIT READY in 12 with a 100-byte reply.
    static constexpr std::uint8_t kInquiryCdbLength = 6;
    static constexpr std::uint8_t kModeSenseCdbLength = 10;
    static constexpr std::uint8_t kTestUnitReadyCdbLength = 12;
    static constexpr std::uint32_t kTestUnitReadyReplyLength = 100;

    SCSIDext();
    ~SCSIDext();
    SCSIDext(const SCSIDext&) = delete;
    SCSIDext& operator=(const SCSIDext&) = delete;

    // Connects (type 0) to the driver extension's service; platform::kReturnSuccess (0) or
    // the service's error. A previous connection is closed first.
    int open(platform::ServiceHandle service);
    bool isOpen() const { return m_connection != nullptr; }

    // One command. direction: platform::kDextDirectionIn or kDextDirectionNone; cdb: 16
    // bytes, of which cdbLength (1..16) are sent and the rest sent as 0. data, when given,
    // receives the reply's data (dataLength bytes) of a data-in command.
    bool send(const std::uint8_t cdb[16], std::uint32_t direction, std::uint32_t flags, std::uint8_t cdbLength,
              std::uint32_t dataLength, std::vector<std::uint8_t>* data);
    // The same for a built block (flags 0).
    bool send(const CardCdb& cdb, std::uint32_t direction, std::uint32_t dataLength, std::vector<std::uint8_t>* data);

    bool mediainfo(std::uint32_t page, std::vector<std::uint8_t>& data);
    bool readResponseRegister(std::vector<std::uint8_t>& data);
    bool checkExpirebit(std::vector<std::uint8_t>& data);
    bool blank();
    // count: only its low 16 bits are sent.
    bool erasefrom(std::uint32_t start, std::uint32_t count);
    bool getProgress();
    bool modeSense(std::uint8_t page, std::uint16_t length, std::vector<std::uint8_t>& data);
    bool inquiry(std::vector<std::uint8_t>& data);
    bool readCapacity(std::vector<std::uint8_t>& data);
    bool testUnitReady(std::vector<std::uint8_t>& data);

    // Mount information (method 4); true when the call succeeded with a whole record.
    bool getmntinfo(platform::mountinfo_t& info);

    // Card vendor command block (CardCdb::vendor): FB 00 <subCode BE16> <flag> <address low
    // 32 bits BE32> <count BE16>, bytes 11-15 zero.
    static void KivCOMMAND(std::uint8_t cdb[16], std::uint16_t subCode, std::uint8_t flag, std::uint64_t address,
                           std::uint16_t count);

private:
    std::unique_ptr<platform::UserClientConnection> m_connection;
};

} // namespace kivutill
