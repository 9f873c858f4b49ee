/*
 * Carries SCSI commands to a device over one of two transports and sorts the device into a kind
 * from its INQUIRY answer. Raw command blocks go through the device node, the methods ending in DK
 * go through the driver extension, and INQUIRY picks between them by whether a service is set.
 * checkKind stores the vendor, product and revision texts that getInquily later hands out, so it
 * has to run first for those to hold anything. The capacity, partition and volume getters send
 * nothing.
 */
#include "engine/scsi/SptiCtrlCommon.h"

#include "engine/base/EngineUtil.h"
#include "engine/scsi/CardCommands.h"

#include <strings.h>

namespace kivutill {

namespace {

constexpr std::uint8_t kInquiryLength = CardCdb::kInquiryLength;

// An INQUIRY text field: up to the first NUL, trailing spaces removed when asked.
std::string inquiryText(const std::uint8_t* field, std::size_t width, bool trim) {
    std::size_t n = 0;
    while (n < width && field[n] != 0) ++n;
    std::string text(reinterpret_cast<const char*>(field), n);
    // For "Tavo" padded to eight bytes the last non-space is at index 3, so erase(4) leaves
    // "Tavo". A field of spaces only gives npos and becomes empty.
    if (trim) {
        const auto last = text.find_last_not_of(' ');
        text.erase(last == std::string::npos ? 0 : last + 1);
    }
    return text;
}

} // namespace

SptiCtrlCommon::SptiCtrlCommon(CDevice* device, platform::ServiceHandle dextService)
    : m_node(device), m_dext(dextService) {}

SptiCtrlCommon::~SptiCtrlCommon() = default;

int SptiCtrlCommon::ExecCommand(const std::uint8_t* cdb, std::uint8_t cdbLength, void* data,
                                std::uint32_t& dataLength, SF_SENSE_DATA* sense, std::uint32_t flags) {
    // Uses the device node even when a driver extension service is set; only ExecInquiry chooses
    // by isDext.
    return m_node.exec(cdb, cdbLength, data, dataLength, sense, flags);
}

int SptiCtrlCommon::ExecInquiry(std::uint8_t* data, std::uint8_t& length, SF_SENSE_DATA* sense) {
    // Both accessors return CardTransport&, which gives the conditional one common type for the
    // two different transport classes.
    return cardcmd::inquiry(isDext() ? dextTransport() : nodeTransport(), data, length, sense);
}

Kind SptiCtrlCommon::checkKind(bool isPexa) {
    // Returns before the texts are touched, so getInquily then answers whatever an earlier check
    // left, or empty strings.
    if (isPexa) return KIND_PEXA;

    std::uint8_t data[kInquiryLength] = {};
    std::uint8_t length = kInquiryLength;
    SF_SENSE_DATA sense{};
    const int status = ExecInquiry(data, length, &sense);
    if (status != 0)
        KIV_THROW(KIV_ERR_INQUIRY, "INQUIRY error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x", status,
                  sense.SenseKey, sense.ASC, sense.ASCQ);
    // The revision field ends at byte 32 + 4 = 36, so a shorter answer would leave part of the
    // texts as zero filling. Raising here also keeps the texts of the previous check.
    if (length < kInquiryLength)
        KIV_THROW(KIV_ERR_INQUIRY, "INQUIRY error: read date is short (length=%u)", static_cast<unsigned>(length));

    m_vendorId = inquiryText(data + 8, 8, true);
    m_productId = inquiryText(data + 16, 16, true);
    m_productRevision = inquiryText(data + 32, 4, false);

    // The vendor must match as a whole but in either case, so "TAVO" passes too. The texts are
    // already stored, so getInquily can still describe a device of unknown kind.
    if (::strcasecmp(m_vendorId.c_str(), "Tavo") != 0) return KIND_UNKNOWN;
    // rfind with position 0 can match only at the start of the text. Unlike the vendor test, it is
    // case-sensitive.
    const auto startsWith = [this](const char* prefix) { return m_productId.rfind(prefix, 0) == 0; };
    if (startsWith("MOLA-") || startsWith("WqAC-")) return KIND_MOLA_READER;
    if (startsWith("Camcorder") || startsWith("HDQ-")) return KIND_CAMCORDER;
    if (startsWith("Kiv")) return KIND_PCIE_CARD;
    return KIND_UNKNOWN;
}

void SptiCtrlCommon::getInquily(std::string& product, std::string& revision, std::string& vendor) const {
    product = m_productId;
    revision = m_productRevision;
    vendor = m_vendorId;
}

int SptiCtrlCommon::init(SCSIDext& client, SF_SENSE_DATA* sense) { return m_dext.connect(client, sense); }

int SptiCtrlCommon::modeSenseDK(std::uint8_t* data, std::uint16_t& length, std::uint8_t page,
                                SF_SENSE_DATA* sense) {
    return cardcmd::modeSense10(m_dext, data, length, page, sense);
}

int SptiCtrlCommon::readCapacityDK(std::uint8_t* data, std::uint16_t& length, SF_SENSE_DATA* sense) {
    return cardcmd::readCapacity10(m_dext, data, length, sense);
}

int SptiCtrlCommon::inquiryDK(std::uint8_t* data, std::uint8_t& length, SF_SENSE_DATA* sense) {
    return cardcmd::inquiry(m_dext, data, length, sense);
}

int SptiCtrlCommon::blankDK(SF_SENSE_DATA* sense) { return cardcmd::blank(m_dext, sense); }

int SptiCtrlCommon::getProgressDK(SF_SENSE_DATA* sense) { return cardcmd::getProgress(m_dext, sense); }

int SptiCtrlCommon::readResponseRegisterDK(std::uint8_t* data, std::uint16_t& length, SF_SENSE_DATA* sense) {
    return cardcmd::readResponseRegister(m_dext, data, length, sense);
}

void SptiCtrlCommon::getReadCapacity(std::uint64_t& lastLBA, std::uint64_t& blockLength) const {
    lastLBA = 0;
    blockLength = 0;
}

void SptiCtrlCommon::getPartitionSystem(std::uint32_t& system) const { system = 0; }

void SptiCtrlCommon::getVolumeInfo(std::uint64_t& first, std::uint64_t& second) const {
    first = 0;
    second = 0;
}

} // namespace kivutill
