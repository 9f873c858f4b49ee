#pragma once
// Card commands through the card driver extension: a fresh SCSIDext client on the service
// for each command, closed after it. The extension returns no sense data and its reply header
// carries only a status, so a command answers a result of its own (below) in place of the
// SCSI status, with an all-zero sense summary.
#include "engine/scsi/CardTransport.h"
#include "platform/UserClients.h"

namespace kivutill {

class SCSIDext;

// Results of a command through the driver extension.
enum : int {
    kDextSuccess = 0,
    kDextCommandFailed = -1,  // the call failed, or the reply's status was not good
    kDextOpenFailed = -2,     // no client could be opened on the service
    kDextNoService = -3,      // no service (0)
};

class CardDextTransport : public CardTransport {
public:
    // The driver extension's forms (those of SCSIDext's named commands): INQUIRY in 6 bytes,
    // MODE SENSE(10) in 10, TEST UNIT READY in 12 with a 100-byte reply, whole answers, READ
    // RESPONSE REGISTER flag 0, BLANK and GET PROGRESS sent without data, mode data in the DK
    // shape.
    static const CardCommandForms kForms;

    // service: the driver extension's service, 0 for none.
    explicit CardDextTransport(platform::ServiceHandle service) : m_service(service) {}

    // Data-in (CardDirection::In) or no data; data out is refused (kDextCommandFailed, nothing
    // sent). On success at most request.length bytes of the reply are copied to request.data
    // and request.length comes back as the bytes copied (0 without a buffer).
    int send(CardRequest& request) override;
    const CardCommandForms& forms() const override { return kForms; }

    // Clears the sense summary and opens client on the service: kDextSuccess,
    // kDextOpenFailed or kDextNoService.
    int connect(SCSIDext& client, SF_SENSE_DATA* sense) const;

    platform::ServiceHandle service() const { return m_service; }

private:
    platform::ServiceHandle m_service;
};

} // namespace kivutill
