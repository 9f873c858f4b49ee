/*
 * Turns card commands into requests to the driver extension and checks the answers. Each named
 * command builds its block with CardCdb and passes it to send, which makes the call, tests the
 * status byte and hands back the data; getmntinfo makes a call of its own, since it has no command
 * block. The connection is the only state kept between calls, so open has to succeed before a
 * command can.
 */
#include "engine/device/SCSIDext.h"

#include "engine/base/UtilityLog.h"
#include "platform/Machine.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace kivutill {

SCSIDext::SCSIDext() = default;

SCSIDext::~SCSIDext() = default;

int SCSIDext::open(platform::ServiceHandle service) {
    // Dropped before the new attempt, so a failed open leaves the object closed instead of still
    // connected to the earlier service.
    m_connection.reset();
    std::unique_ptr<platform::UserClientConnection> connection;
    const int result = platform::machine().userClients().open(service, platform::kDextConnectionType, connection);
    if (result != platform::kReturnSuccess) return result;
    // Success without a connection object is turned into an error, so kReturnSuccess always means
    // that isOpen is true.
    if (!connection) return platform::kReturnError;
    m_connection = std::move(connection);
    return platform::kReturnSuccess;
}

bool SCSIDext::send(const std::uint8_t cdb[16], std::uint32_t direction, std::uint32_t flags,
                    std::uint8_t cdbLength, std::uint32_t dataLength, std::vector<std::uint8_t>* data) {
    // Cleared ahead of every check, so a failed command leaves the vector empty and not holding
    // the data of an earlier one.
    if (data) data->clear();
    if (!m_connection) {
        logOut().debug(0, "SCSIDext: no connection (error = 0x%08x)", static_cast<unsigned>(platform::kReturnNotOpen));
        return false;
    }
    // The upper bound keeps the memcpy below inside the 16-byte block; the bytes after cdbLength
    // stay zero from the request's initialisation.
    if (!cdb || cdbLength == 0 || cdbLength > 16) return false;

    platform::KivDextRequest request{};
    request.direction = direction;
    request.flags = flags;
    std::memcpy(request.cdb, cdb, cdbLength);
    request.cdbLength = cdbLength;
    request.dataLength = dataLength;

    // Zeroed, so that a short answer cannot show stale bytes in the data.
    std::vector<std::uint8_t> reply(platform::dextReplySize(direction, dataLength), 0);
    std::size_t replySize = reply.size();
    const int result =
        m_connection->callStruct(platform::kDextMethodScsi, &request, sizeof(request), reply.data(), &replySize);
    if (result != platform::kReturnSuccess) {
        logOut().debug(0, "IOConnectCallStructMethod error = 0x%08x", static_cast<unsigned>(result));
        return false;
    }
    // The status is byte 2, so at least 3 bytes must have come back. Without this test the zero
    // that the buffer was filled with would pass for a good status.
    if (replySize <= platform::kDextReplyStatusOffset) {
        logOut().debug(0, "SCSIDext: reply too short (%zu bytes)", replySize);
        return false;
    }
    if (reply[platform::kDextReplyStatusOffset] != 0) {
        logOut().debug(0, "SCSIDext: command 0x%02X status=0x%02X", static_cast<unsigned>(cdb[0]),
                       static_cast<unsigned>(reply[platform::kDextReplyStatusOffset]));
        return false;
    }
    // Copies to the end of the buffer, not to replySize, so the length is the one asked for: if
    // 100 bytes were asked and the header came with 80, the caller gets those 80 and then 20
    // zeros.
    if (data && direction == platform::kDextDirectionIn)
        data->assign(reply.begin() + static_cast<std::ptrdiff_t>(platform::kDextReplyDataOffset), reply.end());
    return true;
}

bool SCSIDext::send(const CardCdb& cdb, std::uint32_t direction, std::uint32_t dataLength,
                    std::vector<std::uint8_t>* data) {
    return send(cdb.bytes, direction, 0, cdb.length, dataLength, data);
}

// The page number travels in the block's address field, with a count of 1.
bool SCSIDext::mediainfo(std::uint32_t page, std::vector<std::uint8_t>& data) {
    return send(CardCdb::vendor(CardCdb::kSubMediaInformation, 0, page, 1), platform::kDextDirectionIn,
                CardCdb::kVendorPageBytes, &data);
}

bool SCSIDext::readResponseRegister(std::vector<std::uint8_t>& data) {
    return send(CardCdb::vendor(CardCdb::kSubReadResponseRegister, 0, 0, 1), platform::kDextDirectionIn,
                CardCdb::kVendorPageBytes, &data);
}

bool SCSIDext::checkExpirebit(std::vector<std::uint8_t>& data) {
    return send(CardCdb::vendor(CardCdb::kSubExpireBit, 0, 0, 1), platform::kDextDirectionIn,
                CardCdb::kVendorPageBytes, &data);
}

bool SCSIDext::blank() {
    return send(CardCdb::vendor(CardCdb::kSubBlank, 0, 0, 0), platform::kDextDirectionNone, 0, nullptr);
}

bool SCSIDext::erasefrom(std::uint32_t start, std::uint32_t count) {
    return send(CardCdb::vendor(CardCdb::kSubErase, 0, start, static_cast<std::uint16_t>(count & 0xFFFF)),
                platform::kDextDirectionNone, 0, nullptr);
}

// Asks for no data, so the result is all there is: true when the call went through with status 0,
// false for any other status and for a failed call alike.
bool SCSIDext::getProgress() {
    return send(CardCdb::vendor(CardCdb::kSubGetProgress, 1, 0, 0), platform::kDextDirectionNone, 0, nullptr);
}

bool SCSIDext::modeSense(std::uint8_t page, std::uint16_t length, std::vector<std::uint8_t>& data) {
    return send(CardCdb::modeSense10(page, length, kModeSenseCdbLength), platform::kDextDirectionIn, length, &data);
}

bool SCSIDext::inquiry(std::vector<std::uint8_t>& data) {
    return send(CardCdb::inquiry(CardCdb::kInquiryLength, kInquiryCdbLength), platform::kDextDirectionIn,
                CardCdb::kInquiryLength, &data);
}

bool SCSIDext::readCapacity(std::vector<std::uint8_t>& data) {
    return send(CardCdb::readCapacity10(), platform::kDextDirectionIn, CardCdb::kReadCapacityLength, &data);
}

bool SCSIDext::testUnitReady(std::vector<std::uint8_t>& data) {
    return send(CardCdb::testUnitReady(kTestUnitReadyCdbLength), platform::kDextDirectionIn,
                kTestUnitReadyReplyLength, &data);
}

// The record is received in a local and copied only when it is whole, so info keeps its old
// contents on failure. This reply has no header or status byte; the call's result and the size
// decide.
bool SCSIDext::getmntinfo(platform::mountinfo_t& info) {
    if (!m_connection) return false;
    platform::mountinfo_t answer{};
    std::size_t size = sizeof(answer);
    const int result = m_connection->callStruct(platform::kDextMethodMountInfo, nullptr, 0, &answer, &size);
    if (result != platform::kReturnSuccess) {
        logOut().debug(0, "IOConnectCallStructMethod(getmntinfo) error = 0x%08x", static_cast<unsigned>(result));
        return false;
    }
    if (size < sizeof(answer)) return false;
    info = answer;
    return true;
}

// Only builds the block and sends nothing. All 16 bytes of cdb are overwritten: subCode 0x0102,
// flag 1, address 0x12345678 and count 8 give FB 00 01 02 01 12 34 56 78 00 08 and five zeros.
void SCSIDext::KivCOMMAND(std::uint8_t cdb[16], std::uint16_t subCode, std::uint8_t flag, std::uint64_t address,
                          std::uint16_t count) {
    const CardCdb block = CardCdb::vendor(subCode, flag, address, count);
    std::copy(std::begin(block.bytes), std::end(block.bytes), cdb);
}

} // namespace kivutill
