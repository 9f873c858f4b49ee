#pragma once
// How a transport wants the card commands formed, where transports differ. The commands of
// CardCommands are built once and read these values; nothing else in them depends on the
// transport.
#include <cstdint>

namespace kivutill {

enum class CardDirection : std::uint8_t { None, In, Out };

struct CardCommandForms {
    // Bytes of the INQUIRY, MODE SENSE(10) and TEST UNIT READY blocks.
    std::uint8_t inquiryCdbLength;
    std::uint8_t modeSenseCdbLength;
    std::uint8_t testUnitReadyCdbLength;
    // Data-in bytes TEST UNIT READY is sent with (and that are then dropped); 0: no data.
    std::uint32_t testUnitReadyReply;
    // The transport moves a command's whole answer (INQUIRY 36 bytes, READ CAPACITY 8, READ
    // RESPONSE REGISTER one 2048-byte page) whatever the caller's buffer, and the caller gets
    // at most its buffer; otherwise the caller's buffer is the transfer (and INQUIRY asks for
    // its length).
    bool wholeAnswers;
    // Byte 4 of READ RESPONSE REGISTER.
    std::uint8_t responseRegisterFlag;
    // Direction of the vendor commands that move no data (BLANK, GET PROGRESS).
    CardDirection vendorWithoutData;
    // Mode data in the driver extension's shape: page 0x20 comes with two more bytes at
    // offsets 10-11 (platform::kDextPage20InsertOffset), which are asked for and dropped so
    // that the page's offsets are those of every other transport; the caller's buffer is
    // cleared before anything is sent and its length comes back as given.
    bool dkModePage;
};

} // namespace kivutill
