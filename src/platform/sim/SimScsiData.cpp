/*
 * Builds byte records for simulated SCSI replies from plain values. Buffers start zeroed and only
 * the fields that matter are filled at their fixed offsets. simSetSense copies simFixedSense's
 * record into a request, and simInquiryData writes its text fields through simPutPadded.
 */
#include "platform/sim/SimScsiData.h"

#include "platform/ByteOrder.h"

#include <algorithm>
#include <cstring>

namespace platform::sim {

namespace {

constexpr std::uint8_t kFixedSenseCurrent = 0x70;
constexpr std::uint8_t kFixedSenseAdditionalLength = kSimFixedSenseBytes - 8;
constexpr std::size_t kInquiryMinimumBytes = 36;
constexpr std::uint8_t kInquiryVersionSpc3 = 0x05;
constexpr std::uint8_t kInquiryResponseFormat = 0x02;

} // namespace

std::array<std::uint8_t, kSimFixedSenseBytes> simFixedSense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
    std::array<std::uint8_t, kSimFixedSenseBytes> sense{};
    sense[0] = kFixedSenseCurrent;
    sense[2] = key;
    sense[7] = kFixedSenseAdditionalLength;
    sense[12] = asc;
    sense[13] = ascq;
    return sense;
}

void simSetSense(scsireq_t& req, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
    const auto sense = simFixedSense(key, asc, ascq);
    // A short request cuts the record but not its length byte: with senselen 8 only bytes 0 to 7
    // arrive, without asc and ascq, while byte 7 still says 10.
    const std::size_t n = std::min<std::size_t>({req.senselen, sizeof(req.sense), sense.size()});
    std::memset(req.sense, 0, sizeof(req.sense));
    std::memcpy(req.sense, sense.data(), n);
    req.senselen_used = static_cast<std::uint8_t>(n);
}

std::vector<std::uint8_t> simInquiryData(std::size_t length, const std::string& vendor, const std::string& product,
                                         const std::string& revision) {
    std::vector<std::uint8_t> inq(std::max(length, kInquiryMinimumBytes), 0);
    inq[2] = kInquiryVersionSpc3;
    inq[3] = kInquiryResponseFormat;
    // Counts the bytes after byte 4: a 36-byte record stores 31.
    inq[4] = static_cast<std::uint8_t>(inq.size() - 5);
    simPutPadded(inq.data() + 8, 8, vendor);
    simPutPadded(inq.data() + 16, 16, product);
    simPutPadded(inq.data() + 32, 4, revision);
    return inq;
}

std::array<std::uint8_t, 8> simReadCapacity10Data(std::uint64_t blocks, std::uint32_t blockBytes) {
    std::array<std::uint8_t, 8> cap{};
    // Without the zero case, 0 - 1 would wrap and be reported as 0xFFFFFFFF.
    const std::uint64_t last = blocks == 0 ? 0 : blocks - 1;
    putBe32(cap.data(), last > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<std::uint32_t>(last));
    putBe32(cap.data() + 4, blockBytes);
    return cap;
}

void simPutPadded(std::uint8_t* p, std::size_t width, const std::string& text) {
    // Blanks go first so that a short text keeps them behind it.
    std::memset(p, ' ', width);
    std::memcpy(p, text.data(), std::min(width, text.size()));
}

} // namespace platform::sim
