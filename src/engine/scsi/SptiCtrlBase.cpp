#include "engine/scsi/SptiCtrlBase.h"

#include "engine/scsi/CardModePage.h"
#include "engine/base/EngineUtil.h"
#include "engine/base/ProcessCallback.h"
#include "engine/scsi/SptiCtrlCommon.h"
#include "engine/base/UtilityLog.h"
#include "platform/Clock.h"
#include "platform/Records.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kivutill {

namespace {

constexpr std::uint8_t kSenseUnitAttention = 0x06;

// READ RESPONSE REGISTER: progress done, progress total, media state (1 = formatting).
constexpr std::size_t kRegisterDone = 4;
constexpr std::size_t kRegisterTotal = 6;
constexpr std::size_t kRegisterState = 12;
constexpr std::size_t kRegisterMinimum = 16;
constexpr std::uint32_t kStateFormatting = 1;

// Progress of the physical format: 10 % at its start, 90 % at its end.
constexpr unsigned kFormatProgressFirst = 10;
constexpr unsigned kFormatProgressSpan = 80;
constexpr unsigned kFormatProgressLast = kFormatProgressFirst + kFormatProgressSpan;

std::uint8_t byteOf(std::uint32_t value, unsigned shift) { return static_cast<std::uint8_t>((value >> shift) & 0xFF); }

} // namespace

SptiCtrlBase::SptiCtrlBase(SptiCtrlCommon* common, bool isPexa) : m_isPexa(isPexa), m_common(common) {}

SptiCtrlBase::~SptiCtrlBase() = default;

int SptiCtrlBase::ExecReadCapacity(std::uint8_t* data, std::uint16_t& length, SF_SENSE_DATA* sense) {
    const std::uint8_t cdb[10] = {0x25};
    std::uint32_t done = length;
    const int status = m_common->ExecCommand(cdb, sizeof(cdb), data, done, sense, platform::SCCMD_READ);
    length = static_cast<std::uint16_t>(done);
    return status;
}

int SptiCtrlBase::ExecModeSense10(std::uint8_t* data, std::uint16_t& length, std::uint8_t page,
                                  SF_SENSE_DATA* sense) {
    const std::uint8_t cdb[12] = {0x5A, 0x00, static_cast<std::uint8_t>(page & 0x3F), 0, 0, 0, 0,
                                  byteOf(length, 8), byteOf(length, 0), 0, 0, 0};
    std::uint32_t done = length;
    const int status = m_common->ExecCommand(cdb, sizeof(cdb), data, done, sense, platform::SCCMD_READ);
    length = static_cast<std::uint16_t>(done);
    return status;
}

int SptiCtrlBase::ExecBlank(SF_SENSE_DATA* sense) {
    const std::uint8_t cdb[12] = {0xFB, 0x00, 0x00, 0x04};
    std::uint32_t done = 0;
    return m_common->ExecCommand(cdb, sizeof(cdb), nullptr, done, sense, platform::SCCMD_READ);
}

int SptiCtrlBase::ExecGetProgress(SF_SENSE_DATA* sense) {
    const std::uint8_t cdb[12] = {0xFB, 0x00, 0x00, 0x20, 0x01};
    std::uint32_t done = 0;
    return m_common->ExecCommand(cdb, sizeof(cdb), nullptr, done, sense, platform::SCCMD_READ);
}

int SptiCtrlBase::ExecReadResponseRegister(std::uint8_t* data, std::uint16_t& length, SF_SENSE_DATA* sense) {
    const std::uint8_t cdb[12] = {0xFB, 0x00, 0x00, 0x0F, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
    std::uint32_t done = length;
    const int status = m_common->ExecCommand(cdb, sizeof(cdb), data, done, sense, platform::SCCMD_READ);
    length = static_cast<std::uint16_t>(done);
    return status;
}

int SptiCtrlBase::ExecTestUnitReady(SF_SENSE_DATA* sense) {
    const std::uint8_t cdb[6] = {};
    std::uint32_t done = 0;
    return m_common->ExecCommand(cdb, sizeof(cdb), nullptr, done, sense, platform::SCCMD_NONE);
}

int SptiCtrlBase::ExecReadSMART(std::uint8_t* data, std::uint16_t& length, SF_SENSE_DATA* sense) {
    (void)data;
    (void)length;
    (void)sense;
    return 0;
}

void SptiCtrlBase::checkMediaExist(bool& exists) {
    SF_SENSE_DATA sense{};
    int status = ExecTestUnitReady(&sense);
    // A medium that was just inserted (or a device just reset) first answers UNIT ATTENTION.
    for (int retry = 0; retry < kUnitAttentionRetries && status != 0 && sense.SenseKey == kSenseUnitAttention;
         ++retry) {
        logOut().debug(1, "TEST UNIT READY: unit attention ASC:0x%02x ASCQ:0x%02x, retry %d", sense.ASC, sense.ASCQ,
                       retry + 1);
        status = ExecTestUnitReady(&sense);
    }
    exists = status == 0 && isSenseClear(sense);
}

int SptiCtrlBase::transfer10(bool write, std::uint32_t sectorSize, std::uint32_t start, std::uint16_t count,
                             std::uint8_t* buffer, std::uint32_t* bytesDone, SF_SENSE_DATA* sense) {
    if (bytesDone) *bytesDone = 0;
    if (count == 0) return 0;
    const char* name = write ? "WRITE(10)" : "READ(10)";
    if (sectorSize == 0) {
        logOut().debug(1, "%s: sector size 0", name);
        return -1;
    }
    // The command addresses 32-bit blocks: a range past the last one would wrap to block 0.
    if (std::uint64_t{start} + count > (std::uint64_t{1} << 32)) {
        logOut().debug(1, "%s: range out of reach (start=%u count=%u)", name, start, static_cast<unsigned>(count));
        return -1;
    }
    if (!buffer) {
        logOut().debug(1, "%s: no buffer", name);
        return -1;
    }

    const std::uint32_t chunk = std::max<std::uint32_t>(1, kTransferChunkBytes / sectorSize);
    for (std::uint32_t offset = 0; offset < count;) {
        const std::uint32_t n = std::min<std::uint32_t>(chunk, count - offset);
        const std::uint32_t lba = start + offset;
        const std::uint8_t cdb[10] = {static_cast<std::uint8_t>(write ? 0x2A : 0x28), 0x00,
                                      byteOf(lba, 24), byteOf(lba, 16), byteOf(lba, 8), byteOf(lba, 0), 0x00,
                                      byteOf(n, 8), byteOf(n, 0), 0x00};
        std::uint32_t length = n * sectorSize;
        const int status = m_common->ExecCommand(cdb, sizeof(cdb), buffer + std::size_t{offset} * sectorSize, length,
                                                 sense, write ? platform::SCCMD_WRITE : platform::SCCMD_READ);
        if (status != 0) return status;
        if (bytesDone) *bytesDone += length;
        offset += n;
    }
    return 0;
}

int SptiCtrlBase::ExecRead10(std::uint32_t sectorSize, std::uint32_t start, std::uint16_t count, void* buffer,
                             std::uint32_t& bytesDone, SF_SENSE_DATA* sense) {
    return transfer10(false, sectorSize, start, count, static_cast<std::uint8_t*>(buffer), &bytesDone, sense);
}

int SptiCtrlBase::ExecWrite10(std::uint32_t sectorSize, std::uint32_t start, std::uint16_t count, const void* buffer,
                              SF_SENSE_DATA* sense) {
    // The data only leave the buffer.
    auto* data = const_cast<std::uint8_t*>(static_cast<const std::uint8_t*>(buffer));
    return transfer10(true, sectorSize, start, count, data, nullptr, sense);
}

bool SptiCtrlBase::readSector(std::uint32_t sectorSize, std::uint32_t start, std::uint16_t count, void* buffer,
                              std::uint32_t& bytesDone, bool quiet) {
    SF_SENSE_DATA sense{};
    const int status = ExecRead10(sectorSize, start, count, buffer, bytesDone, &sense);
    if (status == 0) return true;
    if (!quiet)
        KIV_THROW(KIV_ERR_READ10, "READ(10) error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x", status,
                  sense.SenseKey, sense.ASC, sense.ASCQ);
    logOut().warning(1, "READ(10) error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x", status, sense.SenseKey,
                     sense.ASC, sense.ASCQ);
    return false;
}

void SptiCtrlBase::writeSector(std::uint32_t sectorSize, std::uint32_t start, std::uint16_t count,
                               const void* buffer) {
    SF_SENSE_DATA sense{};
    const int status = ExecWrite10(sectorSize, start, count, buffer, &sense);
    if (status != 0)
        KIV_THROW(KIV_ERR_WRITE10, "WRITE(10) error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x", status,
                  sense.SenseKey, sense.ASC, sense.ASCQ);
}

void SptiCtrlBase::getReadCapacity(std::uint64_t& lastLBA, std::uint64_t& blockLength) {
    if (m_isPexa) {
        lastLBA = 0;
        blockLength = 0;
        return;
    }
    std::uint8_t data[8] = {};
    std::uint16_t length = sizeof(data);
    SF_SENSE_DATA sense{};
    const int status = ExecReadCapacity(data, length, &sense);
    if (status != 0)
        KIV_THROW(KIV_ERR_READ_CAPACITY, "READ CAPACITY error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x",
                  status, sense.SenseKey, sense.ASC, sense.ASCQ);
    if (length < sizeof(data))
        KIV_THROW(KIV_ERR_READ_CAPACITY, "READ CAPACITY error: read date is short (length=%hu)", length);
    lastLBA = (std::uint64_t{data[0]} << 24) | (std::uint64_t{data[1]} << 16) | (std::uint64_t{data[2]} << 8) | data[3];
    blockLength =
        (std::uint64_t{data[4]} << 24) | (std::uint64_t{data[5]} << 16) | (std::uint64_t{data[6]} << 8) | data[7];
}

bool SptiCtrlBase::isSupportCodePage20() { return false; }

void SptiCtrlBase::getInquily(std::string& product, std::string& revision) {
    std::string vendor;
    m_common->getInquily(product, revision, vendor);
}

void SptiCtrlBase::getInquily(std::string& product, std::string& revision, std::string& vendor) {
    m_common->getInquily(product, revision, vendor);
}

void SptiCtrlBase::readModePage(std::uint8_t page, std::uint8_t* data, std::uint16_t length,
                                std::uint64_t errorCode) {
    // Zeroed: the fields of a short answer read as 0, never as stale bytes.
    std::memset(data, 0, length);
    SF_SENSE_DATA sense{};
    std::uint16_t done = length;
    const int status = ExecModeSense10(data, done, page, &sense);
    if (status != 0)
        KIV_THROW(errorCode, "MODE SENSE(10) error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x", status,
                  sense.SenseKey, sense.ASC, sense.ASCQ);
}

void SptiCtrlBase::doPart1Format() {
    gProgressFormat.progress(kFormatProgressFirst);

    SF_SENSE_DATA sense{};
    int status = ExecBlank(&sense);
    if (status != 0)
        KIV_THROW(KIV_ERR_BLANK, "BLANK error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x", status,
                  sense.SenseKey, sense.ASC, sense.ASCQ);

    platform::Clock& clock = platform::clock();
    const auto deadline = clock.now() + kPhysicalFormatTimeLimit;
    std::vector<std::uint8_t> reg(kResponseRegisterLength);
    for (;;) {
        clock.sleepFor(kPhysicalFormatPollInterval);

        status = ExecGetProgress(&sense);
        if (status != 0)
            KIV_THROW(KIV_ERR_GET_PROGRESS, "GET PROGRESS error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x",
                      status, sense.SenseKey, sense.ASC, sense.ASCQ);

        std::fill(reg.begin(), reg.end(), std::uint8_t{0});
        std::uint16_t length = kResponseRegisterLength;
        status = ExecReadResponseRegister(reg.data(), length, &sense);
        if (status != 0)
            KIV_THROW(KIV_ERR_READ_RESPONSE_REGISTER,
                      "READ RESPONSE REGISTER error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x", status,
                      sense.SenseKey, sense.ASC, sense.ASCQ);
        // A register too short to hold the media state could pass for a finished format.
        if (length < kRegisterMinimum)
            KIV_THROW(KIV_ERR_READ_RESPONSE_REGISTER, "READ RESPONSE REGISTER error: read date is short (length=%hu)",
                      length);

        const std::uint32_t done = cardpage::le16(&reg[kRegisterDone]);
        const std::uint32_t total = cardpage::le16(&reg[kRegisterTotal]);
        const std::uint32_t state = cardpage::le32(&reg[kRegisterState]);
        logOut().debug(1, "READ RESPONSE REGISTER progress=%u/%u mediaStateCode=%u", done, total, state);

        std::uint32_t percent = total == 0 ? kFormatProgressFirst : kFormatProgressFirst + done * kFormatProgressSpan / total;
        percent = std::clamp<std::uint32_t>(percent, kFormatProgressFirst, kFormatProgressLast);
        gProgressFormat.progress(percent);

        if (state != kStateFormatting) break;
        if (clock.now() >= deadline)
            KIV_THROW(KIV_ERR_GET_PROGRESS, "GET PROGRESS error: physical format not finished after %u minutes",
                      static_cast<unsigned>(kPhysicalFormatTimeLimit.count()));
    }
}

void SptiCtrlBase::getCapacity(std::int64_t& capacity) {
    std::uint64_t lastLBA = 0;
    std::uint64_t blockLength = 0;
    getReadCapacity(lastLBA, blockLength);
    capacity = static_cast<std::int64_t>((lastLBA + 1) * blockLength);
}

void SptiCtrlBase::fillCardInformation(BsaicInformation& info, unsigned fields) {
    bool exists = false;
    checkMediaExist(exists);
    info.mediaExist = exists;
    if (!exists) return;

    bool isKiv = false;
    bool writeProtect = false;
    std::uint16_t pageSize = 0;
    std::uint32_t eraseBlock = 0;
    std::uint16_t pageGroup = 0;
    std::uint8_t vendorByte = 0;
    std::uint64_t vendorValue = 0;
    std::uint16_t vendorWord = 0;
    std::uint8_t mediumType = 0;
    getModeSense10(isKiv, writeProtect, pageSize, eraseBlock, pageGroup, vendorByte, vendorValue, vendorWord,
                   mediumType, nullptr);
    if (fields & kInfoWriteProtect) info.writeProtect = writeProtect;
    if (fields & kInfoCardValues) {
        info.isKiv = isKiv;
        info.vendorByte = vendorByte;
        info.vendorValue = vendorValue;
    }
    if (fields & kInfoVendorWord) info.vendorWord = vendorWord;
    getCapacity(info.capacity);
}

void SptiCtrlBase::getPartitionSystem(std::uint32_t& system) { m_common->getPartitionSystem(system); }

void SptiCtrlBase::getVolumeInfo(std::uint64_t& first, std::uint64_t& second) {
    m_common->getVolumeInfo(first, second);
}

bool SptiCtrlBase::getSmartInfo(std::uint8_t id, SmartAttribute* attribute) {
    (void)id;
    if (attribute) *attribute = SmartAttribute{};
    return false;
}

bool SptiCtrlBase::getSmartInfo(SmartAttribute* attributes, std::uint16_t count) {
    (void)attributes;
    (void)count;
    return false;
}

} // namespace kivutill
