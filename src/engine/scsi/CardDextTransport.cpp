/*
 * Opens a client on the driver extension's service, sends one command through it and copies the
 * reply into the caller's request. connect runs first and send hands its failure code straight on;
 * data-out is then turned away before the client is given a command. Between commands only the
 * service handle is kept.
 */
#include "engine/scsi/CardDextTransport.h"

#include "engine/base/UtilityLog.h"
#include "engine/device/SCSIDext.h"
#include "platform/KivDextRecords.h"

#include <algorithm>
#include <vector>

namespace kivutill {

const CardCommandForms CardDextTransport::kForms{
    .inquiryCdbLength = SCSIDext::kInquiryCdbLength,
    .modeSenseCdbLength = SCSIDext::kModeSenseCdbLength,
    .testUnitReadyCdbLength = SCSIDext::kTestUnitReadyCdbLength,
    .testUnitReadyReply = SCSIDext::kTestUnitReadyReplyLength,
    .wholeAnswers = true,
    .responseRegisterFlag = 0,
    .vendorWithoutData = CardDirection::None,
    .dkModePage = true,
};

int CardDextTransport::connect(SCSIDext& client, SF_SENSE_DATA* sense) const {
    // Cleared ahead of the service check, so that the failure results also leave an all-zero
    // summary.
    if (sense) *sense = SF_SENSE_DATA{};
    if (m_service == 0) return kDextNoService;
    const int result = client.open(m_service);
    if (result != platform::kReturnSuccess) {
        logOut().debug(1, "IOServiceOpen() error = 0x%08x", static_cast<unsigned>(result));
        return kDextOpenFailed;
    }
    return kDextSuccess;
}

int CardDextTransport::send(CardRequest& request) {
    SCSIDext client;
    if (const int result = connect(client, request.sense); result != kDextSuccess) return result;
    if (request.direction == CardDirection::Out) {
        logOut().debug(0, "SCSIDext: command 0x%02X: no data-out through the driver extension",
                       static_cast<unsigned>(request.cdb.bytes[0]));
        return kDextCommandFailed;
    }
    const std::uint32_t direction =
        request.direction == CardDirection::In ? platform::kDextDirectionIn : platform::kDextDirectionNone;
    std::vector<std::uint8_t> reply;
    if (!client.send(request.cdb, direction, request.length, &reply)) return kDextCommandFailed;

    // The smaller of buffer and reply limits the copy: a 36-byte buffer takes 36 bytes of a
    // 100-byte reply, while an 8-byte reply comes back as length 8.
    const std::size_t n = request.data ? std::min<std::size_t>(request.length, reply.size()) : 0;
    if (n > 0) std::copy_n(reply.begin(), n, static_cast<std::uint8_t*>(request.data));
    request.length = static_cast<std::uint32_t>(n);
    return kDextSuccess;
}

} // namespace kivutill
