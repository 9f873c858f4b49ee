/*
 * Builds the command block for each card operation, sends it over the given CardTransport and
 * hands the transport's result back unchanged. Transport differences are read from forms(). Most
 * commands go through a shared helper for no data, data in or chunked sectors, while the driver
 * extension's mode page and the data-in form of TEST UNIT READY have paths of their own. After a
 * send, request.length is taken as the number of bytes moved. Nothing is kept between calls.
 */
#include "engine/scsi/CardCommands.h"

#include "engine/base/UtilityLog.h"
#include "engine/scsi/CardModePage.h"
#include "platform/KivDextRecords.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kivutill::cardcmd {

namespace {

// A command that moves no data.
int sendWithoutData(CardTransport& transport, const CardCdb& cdb, CardDirection direction, SF_SENSE_DATA* sense) {
    // The direction is still passed on though nothing moves, because transports differ in the one
    // they expect for such vendor commands.
    CardRequest request{cdb, direction, nullptr, 0, sense};
    return transport.send(request);
}

// A data-in command whose whole answer is `whole` bytes. Where the transport moves whole
// answers, the answer is received whole and at most `length` bytes of it handed back (length
// is left as given when the command fails); otherwise the caller's buffer is the transfer.
template <typename Length>
int receive(CardTransport& transport, const CardCdb& cdb, std::uint8_t* data, Length& length, std::uint32_t whole,
            SF_SENSE_DATA* sense) {
    if (!transport.forms().wholeAnswers) {
        CardRequest request{cdb, CardDirection::In, data, length, sense};
        const int status = transport.send(request);
        // Written back whatever the status, so on this path length changes even when the command
        // fails.
        length = static_cast<Length>(request.length);
        return status;
    }
    // The transport needs room for the whole answer even if the caller wants less. An INQUIRY with
    // a 16-byte buffer receives 36 bytes here, copies 16 and sets length to 16.
    std::vector<std::uint8_t> answer(whole);
    CardRequest request{cdb, CardDirection::In, answer.data(), whole, sense};
    const int status = transport.send(request);
    if (status != 0) return status;
    // Bounded by the bytes that arrived as well as by the caller's buffer, so a short answer does
    // not pass off untouched bytes as data. Without a buffer the command is still sent and length
    // becomes 0.
    const std::size_t n = data ? std::min<std::size_t>(length, request.length) : 0;
    if (n > 0) std::copy_n(answer.begin(), n, data);
    length = static_cast<Length>(n);
    return status;
}

// MODE SENSE(10) in the driver extension's shape (CardCommandForms::dkModePage).
int modeSense10Dk(CardTransport& transport, std::uint8_t* data, std::uint16_t length, std::uint8_t page,
                  SF_SENSE_DATA* sense) {
    // Done before the send, so that a failed or short reply leaves zeros rather than old contents.
    if (data) std::memset(data, 0, length);
    // Page 0x20 arrives with two more bytes after its page code and length: ask for them too
    // and drop them, so that the page's offsets are those of every other transport.
    const bool page20 = (page & 0x3F) == cardpage::kPageCode;
    // The mask on the page drops the two page control bits, so page 0x20 is recognised whichever
    // set of values is asked for.
    const std::size_t extra = page20 ? platform::kDextPage20InsertLength : 0;
    // The allocation length is a 16-bit field. The sum is formed wider and capped, since 65535
    // plus 2 would otherwise wrap to 1.
    const auto asked = static_cast<std::uint16_t>(std::min<std::size_t>(length + extra, 0xFFFF));
    std::vector<std::uint8_t> reply(asked);
    CardRequest request{CardCdb::modeSense10(page, asked, transport.forms().modeSenseCdbLength), CardDirection::In,
                        reply.data(), asked, sense};
    const int status = transport.send(request);
    if (status != 0 || !data) return status;
    // Cut to what arrived, so that the copies below are bounded by real data and not by the size
    // asked for.
    reply.resize(request.length);

    if (!page20) {
        std::copy_n(reply.begin(), std::min<std::size_t>(length, reply.size()), data);
        return status;
    }
    // Copies the part before the inserted bytes. For a length of 20, 22 bytes are asked for: reply
    // bytes 0 to 9 stay in place, 10 and 11 are dropped, and 12 to 21 move to 10 to 19.
    const std::size_t head = std::min<std::size_t>({platform::kDextPage20InsertOffset, length, reply.size()});
    std::copy_n(reply.begin(), head, data);
    const std::size_t skip = platform::kDextPage20InsertOffset + platform::kDextPage20InsertLength;
    // Both conditions keep the unsigned subtractions below from wrapping. A reply of 15 bytes has
    // 3 left after the gap, which land at 10 to 12; the rest of the caller's buffer stays zero.
    if (length > platform::kDextPage20InsertOffset && reply.size() > skip) {
        const std::size_t rest = std::min<std::size_t>(length - platform::kDextPage20InsertOffset, reply.size() - skip);
        std::copy_n(reply.begin() + static_cast<std::ptrdiff_t>(skip), rest, data + platform::kDextPage20InsertOffset);
    }
    return status;
}

// Shared by read10() and write10(). The tests run before anything is sent, and -1 marks a request
// refused here rather than by the transport.
int transfer10(CardTransport& transport, bool write, std::uint32_t sectorSize, std::uint32_t start,
               std::uint16_t count, std::uint8_t* buffer, std::uint32_t* bytesDone, SF_SENSE_DATA* sense) {
    // Cleared ahead of the tests, so a refused or empty request also reports 0 bytes.
    if (bytesDone) *bytesDone = 0;
    // Comes before the other tests: an empty request succeeds even without a buffer or sector
    // size.
    if (count == 0) return 0;
    const char* name = write ? "WRITE(10)" : "READ(10)";
    if (sectorSize == 0) {
        logOut().debug(1, "%s: sector size 0", name);
        return -1;
    }
    // The command addresses 32-bit blocks: a range past the last one would wrap to block 0.
    if (std::uint64_t{start} + count > (std::uint64_t{1} << 32)) {
        // The end may equal 2^32: block 0xFFFFFFFF with count 1 is allowed, with count 2 it is
        // refused.
        logOut().debug(1, "%s: range out of reach (start=%u count=%u)", name, start, static_cast<unsigned>(count));
        return -1;
    }
    if (!buffer) {
        logOut().debug(1, "%s: no buffer", name);
        return -1;
    }

    // Sectors of 512 bytes give 64 per command, so 100 sectors go out as 64 and 36. A sector
    // larger than the chunk would give 0 and the loop would not advance, hence the minimum of one.
    const std::uint32_t chunk = std::max<std::uint32_t>(1, kTransferChunkBytes / sectorSize);
    for (std::uint32_t offset = 0; offset < count;) {
        const std::uint32_t n = std::min<std::uint32_t>(chunk, count - offset);
        // n is at most count, so it fits the 16-bit field. The buffer offset is computed in size_t
        // because the byte position can outgrow 32 bits.
        CardRequest request{CardCdb::transfer10(write, start + offset, static_cast<std::uint16_t>(n)),
                            write ? CardDirection::Out : CardDirection::In, buffer + std::size_t{offset} * sectorSize,
                            n * sectorSize, sense};
        const int status = transport.send(request);
        // Chunks already moved stay counted in bytesDone; the failing one adds nothing.
        if (status != 0) return status;
        if (bytesDone) *bytesDone += request.length;
        offset += n;
    }
    return 0;
}

} // namespace

int inquiry(CardTransport& transport, std::uint8_t* data, std::uint8_t& length, SF_SENSE_DATA* sense) {
    const CardCommandForms& forms = transport.forms();
    // The length in the command has to match the transfer: the full 36 bytes where receive() takes
    // the whole answer, the caller's length elsewhere.
    const std::uint8_t allocation = forms.wholeAnswers ? CardCdb::kInquiryLength : length;
    return receive(transport, CardCdb::inquiry(allocation, forms.inquiryCdbLength), data, length,
                   CardCdb::kInquiryLength, sense);
}

int readCapacity10(CardTransport& transport, std::uint8_t* data, std::uint16_t& length, SF_SENSE_DATA* sense) {
    return receive(transport, CardCdb::readCapacity10(), data, length, CardCdb::kReadCapacityLength, sense);
}

int modeSense10(CardTransport& transport, std::uint8_t* data, std::uint16_t& length, std::uint8_t page,
                SF_SENSE_DATA* sense) {
    const CardCommandForms& forms = transport.forms();
    // This helper takes length by value, which is why the caller's length comes back unchanged
    // even after a short reply.
    if (forms.dkModePage) return modeSense10Dk(transport, data, length, page, sense);
    // Mode data has no fixed size here, so the caller's length also serves as the whole answer.
    return receive(transport, CardCdb::modeSense10(page, length, forms.modeSenseCdbLength), data, length, length,
                   sense);
}

int testUnitReady(CardTransport& transport, SF_SENSE_DATA* sense) {
    const CardCommandForms& forms = transport.forms();
    const CardCdb cdb = CardCdb::testUnitReady(forms.testUnitReadyCdbLength);
    if (forms.testUnitReadyReply == 0) return sendWithoutData(transport, cdb, CardDirection::None, sense);
    // Gives the transport somewhere to put the bytes; the reply is discarded on return and only
    // the status counts.
    std::vector<std::uint8_t> reply(forms.testUnitReadyReply);
    CardRequest request{cdb, CardDirection::In, reply.data(), forms.testUnitReadyReply, sense};
    return transport.send(request);
}

int read10(CardTransport& transport, std::uint32_t sectorSize, std::uint32_t start, std::uint16_t count,
           void* buffer, std::uint32_t& bytesDone, SF_SENSE_DATA* sense) {
    return transfer10(transport, false, sectorSize, start, count, static_cast<std::uint8_t*>(buffer), &bytesDone,
                      sense);
}

int write10(CardTransport& transport, std::uint32_t sectorSize, std::uint32_t start, std::uint16_t count,
            const void* buffer, SF_SENSE_DATA* sense) {
    // The data only leave the buffer.
    auto* data = const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(buffer));
    // No byte count is passed on, so after a failed write the caller knows the status but not how
    // many chunks went through.
    return transfer10(transport, true, sectorSize, start, count, data, nullptr, sense);
}

int blank(CardTransport& transport, SF_SENSE_DATA* sense) {
    // The result tells how the command was answered, not that the format has finished; progress is
    // followed with getProgress() and readResponseRegister().
    return sendWithoutData(transport, CardCdb::vendor(CardCdb::kSubBlank, 0, 0, 0),
                           transport.forms().vendorWithoutData, sense);
}

int getProgress(CardTransport& transport, SF_SENSE_DATA* sense) {
    return sendWithoutData(transport, CardCdb::vendor(CardCdb::kSubGetProgress, 1, 0, 0),
                           transport.forms().vendorWithoutData, sense);
}

int readResponseRegister(CardTransport& transport, std::uint8_t* data, std::uint16_t& length, SF_SENSE_DATA* sense) {
    const std::uint8_t flag = transport.forms().responseRegisterFlag;
    const CardCdb cdb = CardCdb::vendor(CardCdb::kSubReadResponseRegister, flag, 0, 1);
    // With whole answers a full page is received and a smaller caller buffer gets its beginning;
    // otherwise just the caller's length is transferred.
    return receive(transport, cdb, data, length, CardCdb::kVendorPageBytes, sense);
}

} // namespace kivutill::cardcmd
