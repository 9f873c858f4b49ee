#include "engine/scsi/SptiCtrlCommon.h"

#include "engine/device/CDevice.h"
#include "engine/scsi/CommandTimeout.h"
#include "engine/base/EngineUtil.h"
#include "engine/device/SCSIDext.h"
#include "engine/base/UtilityLog.h"
#include "platform/KivDextRecords.h"
#include "platform/Records.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <vector>

namespace kivutill {

namespace {

constexpr std::uint8_t kInquiryLength = 36;

// Name of a transport result of a pass-through request.
const char* transportName(std::uint8_t retsts) {
    switch (retsts) {
    case platform::SCCMD_TIMEOUT: return "timeout";
    case platform::SCCMD_BUSY: return "busy";
    case platform::SCCMD_UNKNOWN: return "host or driver error";
    default: return "unknown";
    }
}

// An INQUIRY text field: up to the first NUL, trailing spaces removed when asked.
std::string inquiryText(const std::uint8_t* field, std::size_t width, bool trim) {
    std::size_t n = 0;
    while (n < width && field[n] != 0) ++n;
    std::string text(reinterpret_cast<const char*>(field), n);
    if (trim) {
        const auto last = text.find_last_not_of(' ');
        text.erase(last == std::string::npos ? 0 : last + 1);
    }
    return text;
}

void clearSense(SF_SENSE_DATA* sense) {
    if (sense) *sense = SF_SENSE_DATA{};
}

// Copies a data-in reply to the caller's buffer: at most length bytes; length comes back as
// the bytes copied.
template <typename Length>
void handBack(const std::vector<std::uint8_t>& reply, std::uint8_t* data, Length& length) {
    const std::size_t n = data ? std::min<std::size_t>(length, reply.size()) : 0;
    if (n > 0) std::copy_n(reply.begin(), n, data);
    length = static_cast<Length>(n);
}

} // namespace

SptiCtrlCommon::SptiCtrlCommon(CDevice* device, platform::ServiceHandle dextService)
    : m_device(device), m_dextService(dextService) {}

SptiCtrlCommon::~SptiCtrlCommon() = default;

int SptiCtrlCommon::ExecCommand(const std::uint8_t* cdb, std::uint8_t cdbLength, void* data,
                                std::uint32_t& dataLength, SF_SENSE_DATA* sense, std::uint32_t flags) {
    if (!m_device || !m_device->IsOpenned()) {
        logOut().debug(0, "Device not opened");
        return -1;
    }
    const unsigned opcode = (cdb && cdbLength > 0) ? cdb[0] : 0;
    if (!cdb || cdbLength == 0 || cdbLength > sizeof(platform::scsireq_t::cmd) || (dataLength > 0 && !data))
        KIV_THROW(KIV_ERR_IOCTL_SCSI, "ioctl error: SCIOCCOMMAND command=0x%02X errno=%d", opcode, EINVAL);

    platform::scsireq_t req{};
    req.flags = flags;
    req.timeout = commandTimeout(cdb[0]);
    std::memcpy(req.cmd, cdb, cdbLength);
    req.cmdlen = cdbLength;
    req.databuf = reinterpret_cast<std::uintptr_t>(data);
    req.datalen = dataLength;
    req.datalen_used = dataLength;
    req.senselen = 24;

    if (!m_device->IOControl(platform::SCIOCCOMMAND, &req)) {
        const int err = errno;
        if (platform::isTransportFailure(req.retsts))
            KIV_THROW(KIV_ERR_IOCTL_SCSI, "ioctl error: SCIOCCOMMAND command=0x%02X errno=%d (transport error: %.64s)",
                      opcode, err, transportName(req.retsts));
        KIV_THROW(KIV_ERR_IOCTL_SCSI, "ioctl error: SCIOCCOMMAND command=0x%02X errno=%d", opcode, err);
    }

    dataLength = std::min(req.datalen_used, dataLength);
    if (sense)
        *sense = makeSenseData(req.sense, std::min<std::size_t>(req.senselen_used, sizeof(req.sense)));
    return req.status;
}

int SptiCtrlCommon::ExecInquiry(std::uint8_t* data, std::uint8_t& length, SF_SENSE_DATA* sense) {
    if (isDext()) return inquiryDK(data, length, sense);
    const std::uint8_t cdb[12] = {0x12, 0x00, 0x00, 0x00, length, 0x00};
    std::uint32_t done = length;
    const int status = ExecCommand(cdb, sizeof(cdb), data, done, sense, platform::SCCMD_READ);
    length = static_cast<std::uint8_t>(done);
    return status;
}

Kind SptiCtrlCommon::checkKind(bool isPexa) {
    if (isPexa) return KIND_PEXA;

    std::uint8_t data[kInquiryLength] = {};
    std::uint8_t length = kInquiryLength;
    SF_SENSE_DATA sense{};
    const int status = ExecInquiry(data, length, &sense);
    if (status != 0)
        KIV_THROW(KIV_ERR_INQUIRY, "INQUIRY error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x", status,
                  sense.SenseKey, sense.ASC, sense.ASCQ);
    if (length < kInquiryLength)
        KIV_THROW(KIV_ERR_INQUIRY, "INQUIRY error: read date is short (length=%u)", static_cast<unsigned>(length));

    m_vendorId = inquiryText(data + 8, 8, true);
    m_productId = inquiryText(data + 16, 16, true);
    m_productRevision = inquiryText(data + 32, 4, false);

    if (::strcasecmp(m_vendorId.c_str(), "Tavo") != 0) return KIND_UNKNOWN;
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

int SptiCtrlCommon::init(SCSIDext& client, SF_SENSE_DATA* sense) {
    clearSense(sense);
    if (!isDext()) return kDextNoService;
    const int result = client.open(m_dextService);
    if (result != platform::kReturnSuccess) {
        logOut().debug(1, "IOServiceOpen() error = 0x%08x", static_cast<unsigned>(result));
        return kDextOpenFailed;
    }
    return kDextSuccess;
}

int SptiCtrlCommon::modeSenseDK(std::uint8_t* data, std::uint16_t& length, std::uint8_t page,
                                SF_SENSE_DATA* sense) {
    if (data) std::memset(data, 0, length);
    SCSIDext client;
    if (const int r = init(client, sense); r != kDextSuccess) return r;

    // Page 0x20 arrives with two more bytes after its page code and length: ask for them too
    // and drop them, so that the page's offsets are those of every other transport.
    const bool page20 = (page & 0x3F) == 0x20;
    const std::size_t extra = page20 ? platform::kDextPage20InsertLength : 0;
    const auto asked = static_cast<std::uint16_t>(std::min<std::size_t>(length + extra, 0xFFFF));
    std::vector<std::uint8_t> reply;
    if (!client.modeSense(page, asked, reply)) return kDextCommandFailed;
    if (!data) return kDextSuccess;

    if (!page20) {
        std::copy_n(reply.begin(), std::min<std::size_t>(length, reply.size()), data);
        return kDextSuccess;
    }
    const std::size_t head = std::min<std::size_t>({platform::kDextPage20InsertOffset, length, reply.size()});
    std::copy_n(reply.begin(), head, data);
    const std::size_t skip = platform::kDextPage20InsertOffset + platform::kDextPage20InsertLength;
    if (length > platform::kDextPage20InsertOffset && reply.size() > skip) {
        const std::size_t rest = std::min<std::size_t>(length - platform::kDextPage20InsertOffset, reply.size() - skip);
        std::copy_n(reply.begin() + static_cast<std::ptrdiff_t>(skip), rest, data + platform::kDextPage20InsertOffset);
    }
    return kDextSuccess;
}

int SptiCtrlCommon::readCapacityDK(std::uint8_t* data, std::uint16_t& length, SF_SENSE_DATA* sense) {
    SCSIDext client;
    if (const int r = init(client, sense); r != kDextSuccess) return r;
    std::vector<std::uint8_t> reply;
    if (!client.readCapacity(reply)) return kDextCommandFailed;
    handBack(reply, data, length);
    return kDextSuccess;
}

int SptiCtrlCommon::inquiryDK(std::uint8_t* data, std::uint8_t& length, SF_SENSE_DATA* sense) {
    SCSIDext client;
    if (const int r = init(client, sense); r != kDextSuccess) return r;
    std::vector<std::uint8_t> reply;
    if (!client.inquiry(reply)) return kDextCommandFailed;
    handBack(reply, data, length);
    return kDextSuccess;
}

int SptiCtrlCommon::blankDK(SF_SENSE_DATA* sense) {
    SCSIDext client;
    if (const int r = init(client, sense); r != kDextSuccess) return r;
    return client.blank() ? kDextSuccess : kDextCommandFailed;
}

int SptiCtrlCommon::getProgressDK(SF_SENSE_DATA* sense) {
    SCSIDext client;
    if (const int r = init(client, sense); r != kDextSuccess) return r;
    return client.getProgress() ? kDextSuccess : kDextCommandFailed;
}

int SptiCtrlCommon::readResponseRegisterDK(std::uint8_t* data, std::uint16_t& length, SF_SENSE_DATA* sense) {
    SCSIDext client;
    if (const int r = init(client, sense); r != kDextSuccess) return r;
    std::vector<std::uint8_t> reply;
    if (!client.readResponseRegister(reply)) return kDextCommandFailed;
    handBack(reply, data, length);
    return kDextSuccess;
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
