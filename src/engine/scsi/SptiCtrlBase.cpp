/*
 * Runs the card commands of a device kind and turns their answers into values, presence flags or
 * exceptions. The Exec methods return a raw status; the methods above them zero a sense summary,
 * pass it along and raise with its contents when the status is not 0. What is read from the mode
 * page is steered by the form a derived kind returns from pageForm. The physical format builds on
 * the same pieces: capacity first, for the time limit, then BLANK, then a polling loop.
 */
#include "engine/scsi/SptiCtrlBase.h"

#include "engine/scsi/CardModePage.h"
#include "engine/base/EngineUtil.h"
#include "engine/base/ProcessCallback.h"
#include "engine/scsi/SptiCtrlCommon.h"
#include "engine/base/UtilityLog.h"
#include "platform/Clock.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace kivutill {

namespace {

constexpr std::uint8_t kSenseUnitAttention = 0x06;

// READ RESPONSE REGISTER: progress done, progress total, media state (1 = formatting).
constexpr std::size_t kRegisterDone = 4;
constexpr std::size_t kRegisterTotal = 6;
constexpr std::size_t kRegisterState = 12;
// The media state is a 32-bit value at offset 12, so it ends at byte 16.
constexpr std::size_t kRegisterMinimum = 16;
constexpr std::uint32_t kStateFormatting = 1;

// Progress of the physical format: 10 % at its start, 90 % at its end.
constexpr unsigned kFormatProgressFirst = 10;
constexpr unsigned kFormatProgressSpan = 80;
constexpr unsigned kFormatProgressLast = kFormatProgressFirst + kFormatProgressSpan;

} // namespace

// The pointer is stored unchecked and used without a null test by the methods that delegate to it,
// so it must be valid and outlive this object.
SptiCtrlBase::SptiCtrlBase(SptiCtrlCommon* common, bool isPexa) : m_isPexa(isPexa), m_common(common) {}

SptiCtrlBase::~SptiCtrlBase() = default;

CardTransport& SptiCtrlBase::cardTransport() { return nodeTransport(); }

CardTransport& SptiCtrlBase::nodeTransport() { return m_common->nodeTransport(); }

int SptiCtrlBase::ExecReadCapacity(std::uint8_t* data, std::uint16_t& length, SF_SENSE_DATA* sense) {
    return cardcmd::readCapacity10(cardTransport(), data, length, sense);
}

int SptiCtrlBase::ExecModeSense10(std::uint8_t* data, std::uint16_t& length, std::uint8_t page,
                                  SF_SENSE_DATA* sense) {
    return cardcmd::modeSense10(cardTransport(), data, length, page, sense);
}

int SptiCtrlBase::ExecBlank(SF_SENSE_DATA* sense) { return cardcmd::blank(cardTransport(), sense); }

int SptiCtrlBase::ExecGetProgress(SF_SENSE_DATA* sense) { return cardcmd::getProgress(cardTransport(), sense); }

int SptiCtrlBase::ExecReadResponseRegister(std::uint8_t* data, std::uint16_t& length, SF_SENSE_DATA* sense) {
    return cardcmd::readResponseRegister(cardTransport(), data, length, sense);
}

int SptiCtrlBase::ExecTestUnitReady(SF_SENSE_DATA* sense) { return cardcmd::testUnitReady(nodeTransport(), sense); }

int SptiCtrlBase::ExecReadSMART(std::uint8_t* data, std::uint16_t& length, SF_SENSE_DATA* sense) {
    (void)data;
    (void)length;
    (void)sense;
    // Good status with data and length left untouched: a 0 from here does not mean that the buffer
    // was filled.
    return 0;
}

// Sends at most four commands, the first and three retries. Any other failure ends the loop at
// once and counts as no medium, as does the -1 of a device that is not open. A good status with a
// sense key, ASC or ASCQ still set is also taken as absent.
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

int SptiCtrlBase::ExecRead10(std::uint32_t sectorSize, std::uint32_t start, std::uint16_t count, void* buffer,
                             std::uint32_t& bytesDone, SF_SENSE_DATA* sense) {
    return cardcmd::read10(nodeTransport(), sectorSize, start, count, buffer, bytesDone, sense);
}

int SptiCtrlBase::ExecWrite10(std::uint32_t sectorSize, std::uint32_t start, std::uint16_t count, const void* buffer,
                              SF_SENSE_DATA* sense) {
    return cardcmd::write10(nodeTransport(), sectorSize, start, count, buffer, sense);
}

// quiet softens only a status other than 0; an exception coming out of ExecRead10 is not caught
// here and reaches the caller either way.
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
    // Zeroed so that the message prints zeros, not stray bytes, when the command ends without
    // sense data being filled in.
    SF_SENSE_DATA sense{};
    const int status = ExecWrite10(sectorSize, start, count, buffer, &sense);
    if (status != 0)
        KIV_THROW(KIV_ERR_WRITE10, "WRITE(10) error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x", status,
                  sense.SenseKey, sense.ASC, sense.ASCQ);
}

void SptiCtrlBase::getReadCapacity(std::uint64_t& lastLBA, std::uint64_t& blockLength) {
    // Nothing is sent for this drive. With both values 0, getCapacity works out (0 + 1) * 0 = 0
    // and doPart1Format falls back to the minimum time limit.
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
    // A good status may still come with fewer bytes, and the missing ones would read as zeros in
    // the block address or block length.
    if (length < sizeof(data))
        KIV_THROW(KIV_ERR_READ_CAPACITY, "READ CAPACITY error: read date is short (length=%hu)", length);
    // READ CAPACITY answers big-endian, unlike the mode page: 00 00 07 FF 00 00 08 00 gives last
    // block 2047 and block length 2048.
    lastLBA = (std::uint64_t{data[0]} << 24) | (std::uint64_t{data[1]} << 16) | (std::uint64_t{data[2]} << 8) | data[3];
    blockLength =
        (std::uint64_t{data[4]} << 24) | (std::uint64_t{data[5]} << 16) | (std::uint64_t{data[6]} << 8) | data[7];
}

bool SptiCtrlBase::isSupportCodePage20() {
    const PageForm* form = pageForm();
    return form && form->page == cardpage::kPageCode;
}

// Outputs that the form does not cover keep the caller's values, so callers must initialise them
// first. Without a form all of them stay as they were; without cardValues only writeProtect is
// set.
void SptiCtrlBase::getModeSense10(bool& isKiv, bool& writeProtect, std::uint16_t& pageSize,
                                  std::uint32_t& eraseBlockSectors, std::uint16_t& pageGroupSectors,
                                  std::uint8_t& vendorByte, std::uint64_t& vendorValue, std::uint16_t& vendorWord,
                                  std::uint8_t& mediumType, std::string* modelName) {
    const PageForm* form = pageForm();
    if (!form) return;
    // The fields below are read at fixed offsets without a bounds check. A form must therefore
    // give a length that covers the device-specific byte and, with cardValues, the model name and
    // its own vendorByte offset too.
    std::vector<std::uint8_t> page(form->length);
    readModePage(form->page, page.data(), form->length, form->errorCode);

    writeProtect = (page[cardpage::kDeviceSpecific] & cardpage::kWriteProtectBit) != 0;
    if (!form->cardValues) return;
    mediumType = form->fixedMediumType ? cardpage::kKivMediumType : page[cardpage::kMediumType];
    // Each half is little-endian in both cases; only their order differs. Bytes 01 00 00 00 02 00
    // 00 00 give 0x0000000100000002 with the high half first, and 0x0000000200000001 otherwise.
    vendorValue = form->serialHighHalfFirst ? (std::uint64_t{cardpage::le32(&page[cardpage::kSerial])} << 32) |
                                                  cardpage::le32(&page[cardpage::kSerial + 4])
                                            : cardpage::le64(&page[cardpage::kSerial]);
    if (form->vendorWord) vendorWord = cardpage::le16(&page[cardpage::kVendorWord]);
    pageSize = cardpage::le16(&page[cardpage::kPageSize]);
    if (form->pageSizeOneMeans2048 && pageSize == 1) pageSize = 2048;
    pageGroupSectors = cardpage::le16(&page[cardpage::kPageGroupSize]);
    eraseBlockSectors = cardpage::le32(&page[cardpage::kEraseBlockSize]);
    isKiv = cardpage::isKivModel(page.data());
    vendorByte = page[form->vendorByte];
    // The vendor byte's offset is passed as the end, which keeps that byte out of a name that
    // fills its field without a NUL.
    if (modelName) *modelName = cardpage::modelName(page.data(), form->vendorByte);
}

void SptiCtrlBase::getInquily(std::string& product, std::string& revision) {
    std::string vendor;
    m_common->getInquily(product, revision, vendor);
}

// The two-string form above calls m_common directly and not this overload, so a kind that
// overrides one of them does not change the other.
void SptiCtrlBase::getInquily(std::string& product, std::string& revision, std::string& vendor) {
    m_common->getInquily(product, revision, vendor);
}

void SptiCtrlBase::readModePage(std::uint8_t page, std::uint8_t* data, std::uint16_t length,
                                std::uint64_t errorCode) {
    // Zeroed: the fields of a short answer read as 0, never as stale bytes.
    std::memset(data, 0, length);
    SF_SENSE_DATA sense{};
    // A copy, because the command overwrites it with the bytes moved; the caller is not told of a
    // short answer.
    std::uint16_t done = length;
    const int status = ExecModeSense10(data, done, page, &sense);
    if (status != 0)
        KIV_THROW(errorCode, "MODE SENSE(10) error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x", status,
                  sense.SenseKey, sense.ASC, sense.ASCQ);
}

// The limit grows in proportion to capacity and is then raised to the minimum. For 384 GB, one
// whole step gives 1800 s and the remaining 128 GB gives 900 s, so 2700 s or 45 minutes; 100 GB
// works out at 703 s and is raised to 1800 s.
std::chrono::seconds SptiCtrlBase::physicalFormatTimeLimit(std::uint64_t capacityBytes) {
    using std::chrono::seconds;
    const std::uint64_t perStep = static_cast<std::uint64_t>(seconds(kPhysicalFormatTimePerStep).count());
    // Whole steps, then the part of one, each product far below 2^64.
    const std::uint64_t limit = capacityBytes / kPhysicalFormatBytesPerStep * perStep +
                                capacityBytes % kPhysicalFormatBytesPerStep * perStep / kPhysicalFormatBytesPerStep;
    return std::max(seconds(static_cast<seconds::rep>(limit)), seconds(kPhysicalFormatMinimumTime));
}

void SptiCtrlBase::doPart1Format() {
    std::uint64_t lastLBA = 0;
    std::uint64_t blockLength = 0;
    getReadCapacity(lastLBA, blockLength);
    // No block length: no capacity, the shortest bound. A capacity past 2^64 bytes is no
    // card's; it gets the bound of the largest one.
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t capacity = 0;
    // Dividing kMax by the block length tests for overflow without multiplying. The test lastLBA <
    // kMax comes first because lastLBA + 1 would otherwise wrap to 0 and pass as a tiny card.
    if (blockLength != 0)
        capacity = lastLBA < kMax && lastLBA + 1 <= kMax / blockLength ? (lastLBA + 1) * blockLength : kMax;
    const std::chrono::seconds timeLimit = physicalFormatTimeLimit(capacity);

    gProgressFormat.progress(kFormatProgressFirst);

    SF_SENSE_DATA sense{};
    int status = ExecBlank(&sense);
    if (status != 0)
        KIV_THROW(KIV_ERR_BLANK, "BLANK error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x", status,
                  sense.SenseKey, sense.ASC, sense.ASCQ);

    platform::Clock& clock = platform::clock();
    // The clock starts once BLANK has been accepted, so the time spent reading the capacity and
    // issuing BLANK does not count against the limit.
    const auto deadline = clock.now() + timeLimit;
    std::vector<std::uint8_t> reg(kResponseRegisterLength);
    for (;;) {
        clock.sleepFor(kPhysicalFormatPollInterval);

        // This call hands back only a status and sense; the progress figures come from the
        // register read that follows it in the same round.
        status = ExecGetProgress(&sense);
        if (status != 0)
            KIV_THROW(KIV_ERR_GET_PROGRESS, "GET PROGRESS error: status=%d SenseKey:0x%02x ASC:0x%02x ASCQ:0x%02x",
                      status, sense.SenseKey, sense.ASC, sense.ASCQ);

        // Buffer and length are both reset in each round: the read changes length, and a shorter
        // answer must not show figures left from the round before.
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

        // Scales done/total onto 10 to 90: 50 of 200 gives 10 + 50 * 80 / 200 = 30. A total of 0
        // would divide by zero, so it reports 10. Both inputs are 16-bit, so the product fits in
        // 32 bits; the clamp holds the result at 90 if done exceeds total.
        std::uint32_t percent = total == 0 ? kFormatProgressFirst : kFormatProgressFirst + done * kFormatProgressSpan / total;
        percent = std::clamp<std::uint32_t>(percent, kFormatProgressFirst, kFormatProgressLast);
        gProgressFormat.progress(percent);

        // Tested before the deadline, so a format found finished on a late poll still succeeds.
        // Any state other than formatting ends the loop.
        if (state != kStateFormatting) break;
        if (clock.now() >= deadline)
            KIV_THROW(KIV_ERR_GET_PROGRESS, "GET PROGRESS error: physical format not finished after %llu minutes",
                      static_cast<unsigned long long>((timeLimit.count() + 59) / 60));
    }
}

// The address is that of the last block, hence the + 1: last block 2047 with 2048-byte blocks
// gives 2048 * 2048 = 4194304 bytes.
void SptiCtrlBase::getCapacity(std::int64_t& capacity) {
    std::uint64_t lastLBA = 0;
    std::uint64_t blockLength = 0;
    getReadCapacity(lastLBA, blockLength);
    capacity = static_cast<std::int64_t>((lastLBA + 1) * blockLength);
}

// Presence is settled first; without a medium only mediaExist is written and no further command is
// sent. Fields that the form does not provide keep what info held on entry.
void SptiCtrlBase::fillCardInformation(BsaicInformation& info) {
    bool exists = false;
    checkMediaExist(exists);
    info.mediaExist = exists;
    if (!exists) return;

    // Given starting values because getModeSense10 may leave any of them unset.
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
    if (const PageForm* form = pageForm()) {
        info.writeProtect = writeProtect;
        if (form->cardValues) {
            info.isKiv = isKiv;
            info.vendorByte = vendorByte;
            info.vendorValue = vendorValue;
        }
        if (form->vendorWord) info.vendorWord = vendorWord;
    }
    // Read last, so if READ CAPACITY raises, the fields above are already filled in while capacity
    // is not.
    getCapacity(info.capacity);
}

void SptiCtrlBase::getPartitionSystem(std::uint32_t& system) { m_common->getPartitionSystem(system); }

void SptiCtrlBase::getVolumeInfo(std::uint64_t& first, std::uint64_t& second) {
    m_common->getVolumeInfo(first, second);
}

bool SptiCtrlBase::getSmartInfo(std::uint8_t id, SmartAttribute* attribute) {
    // No table is read from a card: the one searched is all zeros, so only id 0 is found in it.
    if (attribute) *attribute = SmartAttribute{};
    // The record is cleared whatever the id, so a false answer leaves zeros too; attribute may be
    // null when only the answer is wanted.
    return id == 0;
}

bool SptiCtrlBase::getSmartInfo(SmartAttribute* attributes, std::uint16_t count) {
    (void)attributes;
    (void)count;
    return false;
}

} // namespace kivutill
