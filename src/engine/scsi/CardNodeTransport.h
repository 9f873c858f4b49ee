#pragma once
// Card commands over an opened device node: one SCSI pass-through request (scsireq_t, by
// CDevice::IOControl with SCIOCCOMMAND) per command, with the time-out of its opcode
// (CommandTimeout.h) and 24 bytes of sense asked for.
#include "engine/scsi/CardTransport.h"

#include <cstdint>

namespace kivutill {

class CDevice;

class CardNodeTransport : public CardTransport {
public:
    // The forms of the device node: INQUIRY and MODE SENSE(10) in 12 bytes, TEST UNIT READY
    // in 6 without data, the caller's buffer as the transfer, READ RESPONSE REGISTER flag 1,
    // BLANK and GET PROGRESS sent as data-in without data, mode data as the card returns it.
    static const CardCommandForms kForms;

    // device: not owned, may be null.
    explicit CardNodeTransport(CDevice* device) : m_device(device) {}

    // Answers the SCSI status, or -1 (nothing sent) without an opened device. Raises 0x12008
    // when the request cannot be issued or its transport fails (time-out, abort, host or
    // driver error), whatever the status byte says. The sense summary is filled when the
    // request was answered.
    int send(CardRequest& request) override;
    const CardCommandForms& forms() const override { return kForms; }

    // The same with the request's flags as they stand (SCCMD_NONE / SCCMD_READ /
    // SCCMD_WRITE). dataLength: in, the buffer's length; out, the bytes moved.
    int exec(const std::uint8_t* cdb, std::uint8_t cdbLength, void* data, std::uint32_t& dataLength,
             SF_SENSE_DATA* sense, std::uint32_t flags);

    CDevice* device() const { return m_device; }

private:
    CDevice* m_device;
};

} // namespace kivutill
