#pragma once
// The one way a card command reaches a card: a transport carries one command block with its
// data and answers its result. Implementations: CardNodeTransport (the device node's
// pass-through request) and CardDextTransport (the card driver extension). The commands
// themselves are built once, in CardCommands, over this interface.
#include "engine/device/CardCdb.h"
#include "engine/scsi/CardCommandForms.h"
#include "engine/scsi/SF_SENSE_DATA.h"

#include <cstdint>

namespace kivutill {

struct CardRequest {
    CardCdb cdb;
    CardDirection direction = CardDirection::None;
    void* data = nullptr;            // the data buffer; may be null when length is 0
    std::uint32_t length = 0;        // in: the buffer's bytes; out: the bytes moved
    SF_SENSE_DATA* sense = nullptr;  // filled as the transport can; may be null
};

class CardTransport {
public:
    virtual ~CardTransport() = default;

    // Sends one command. Answers the SCSI status (0 = good), or what the transport answers
    // in its place (see each implementation); may raise the transport's exceptions.
    virtual int send(CardRequest& request) = 0;
    // The command forms this transport takes.
    virtual const CardCommandForms& forms() const = 0;
};

} // namespace kivutill
