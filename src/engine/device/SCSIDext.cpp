#include "engine/device/SCSIDext.h"

#include "engine/base/UtilityLog.h"
#include "platform/Machine.h"

#include <algorithm>
#include <cstring>

namespace kivutill {

namespace {

// Card vendor sub-codes sent through the driver extension.
constexpr std::uint16_t kSubBlank = 0x0004;
constexpr std::uint16_t kSubMediaInformation = 0x0008;
constexpr std::uint16_t kSubReadResponseRegister = 0x000F;
constexpr std::uint16_t kSubErase = 0x0019;
constexpr std::uint16_t kSubGetProgress = 0x0020;
constexpr std::uint16_t kSubExpireBit = 0xCC04;

constexpr std::uint32_t kPageBytes = 2048;

} // namespace

SCSIDext::SCSIDext() = default;

SCSIDext::~SCSIDext() = default;

int SCSIDext::open(platform::ServiceHandle service) {
    m_connection.reset();
    std::unique_ptr<platform::UserClientConnection> connection;
    const int result = platform::machine().userClients().open(service, platform::kDextConnectionType, connection);
    if (result != platform::kReturnSuccess) return result;
    if (!connection) return platform::kReturnError;
    m_connection = std::move(connection);
    return platform::kReturnSuccess;
}

bool SCSIDext::send(const std::uint8_t cdb[16], std::uint32_t direction, std::uint32_t flags,
                    std::uint8_t cdbLength, std::uint32_t dataLength, std::vector<std::uint8_t>* data) {
    if (data) data->clear();
    if (!m_connection) {
        logOut().debug(0, "SCSIDext: no connection (error = 0x%08x)", static_cast<unsigned>(platform::kReturnNotOpen));
        return false;
    }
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
    if (replySize <= platform::kDextReplyStatusOffset) {
        logOut().debug(0, "SCSIDext: reply too short (%zu bytes)", replySize);
        return false;
    }
    if (reply[platform::kDextReplyStatusOffset] != 0) {
        logOut().debug(0, "SCSIDext: command 0x%02X status=0x%02X", static_cast<unsigned>(cdb[0]),
                       static_cast<unsigned>(reply[platform::kDextReplyStatusOffset]));
        return false;
    }
    if (data && direction == platform::kDextDirectionIn)
        data->assign(reply.begin() + static_cast<std::ptrdiff_t>(platform::kDextReplyDataOffset), reply.end());
    return true;
}

bool SCSIDext::mediainfo(std::uint32_t page, std::vector<std::uint8_t>& data) {
    std::uint8_t cdb[16];
    KivCOMMAND(cdb, kSubMediaInformation, 0, page, 1);
    return send(cdb, platform::kDextDirectionIn, 0, 12, kPageBytes, &data);
}

bool SCSIDext::readResponseRegister(std::vector<std::uint8_t>& data) {
    std::uint8_t cdb[16];
    KivCOMMAND(cdb, kSubReadResponseRegister, 0, 0, 1);
    return send(cdb, platform::kDextDirectionIn, 0, 12, kPageBytes, &data);
}

bool SCSIDext::checkExpirebit(std::vector<std::uint8_t>& data) {
    std::uint8_t cdb[16];
    KivCOMMAND(cdb, kSubExpireBit, 0, 0, 1);
    return send(cdb, platform::kDextDirectionIn, 0, 12, kPageBytes, &data);
}

bool SCSIDext::blank() {
    std::uint8_t cdb[16];
    KivCOMMAND(cdb, kSubBlank, 0, 0, 0);
    return send(cdb, platform::kDextDirectionNone, 0, 12, 0, nullptr);
}

bool SCSIDext::erasefrom(std::uint32_t start, std::uint32_t count) {
    std::uint8_t cdb[16];
    KivCOMMAND(cdb, kSubErase, 0, start, static_cast<std::uint16_t>(count & 0xFFFF));
    return send(cdb, platform::kDextDirectionNone, 0, 12, 0, nullptr);
}

bool SCSIDext::getProgress() {
    std::uint8_t cdb[16];
    KivCOMMAND(cdb, kSubGetProgress, 1, 0, 0);
    return send(cdb, platform::kDextDirectionNone, 0, 12, 0, nullptr);
}

bool SCSIDext::modeSense(std::uint8_t page, std::uint16_t length, std::vector<std::uint8_t>& data) {
    std::uint8_t cdb[16] = {0x5A, 0x00, static_cast<std::uint8_t>(page & 0x3F), 0, 0, 0, 0,
                            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF), 0};
    return send(cdb, platform::kDextDirectionIn, 0, 10, length, &data);
}

bool SCSIDext::inquiry(std::vector<std::uint8_t>& data) {
    std::uint8_t cdb[16] = {0x12, 0x00, 0x00, 0x00, 0x24, 0x00};
    return send(cdb, platform::kDextDirectionIn, 0, 6, 36, &data);
}

bool SCSIDext::readCapacity(std::vector<std::uint8_t>& data) {
    std::uint8_t cdb[16] = {0x25};
    return send(cdb, platform::kDextDirectionIn, 0, 10, 8, &data);
}

bool SCSIDext::testUnitReady(std::vector<std::uint8_t>& data) {
    std::uint8_t cdb[16] = {};
    return send(cdb, platform::kDextDirectionIn, 0, 12, 100, &data);
}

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

void SCSIDext::KivCOMMAND(std::uint8_t cdb[16], std::uint16_t subCode, std::uint8_t flag, std::uint64_t address,
                          std::uint16_t count) {
    std::fill(cdb, cdb + 16, std::uint8_t{0});
    cdb[0] = 0xFB;
    cdb[2] = static_cast<std::uint8_t>(subCode >> 8);
    cdb[3] = static_cast<std::uint8_t>(subCode & 0xFF);
    cdb[4] = flag;
    const auto a = static_cast<std::uint32_t>(address & 0xFFFFFFFFU);
    cdb[5] = static_cast<std::uint8_t>(a >> 24);
    cdb[6] = static_cast<std::uint8_t>(a >> 16);
    cdb[7] = static_cast<std::uint8_t>(a >> 8);
    cdb[8] = static_cast<std::uint8_t>(a & 0xFF);
    cdb[9] = static_cast<std::uint8_t>(count >> 8);
    cdb[10] = static_cast<std::uint8_t>(count & 0xFF);
}

} // namespace kivutill
