#include "engine/scsi/SptiCtrlKR41.h"

#include "engine/scsi/CardModePage.h"
#include "engine/base/ErrorCodes.h"

namespace kivutill {

void SptiCtrlKR41::getModeSense10(bool& isKiv, bool& writeProtect, std::uint16_t& pageSize,
                                  std::uint32_t& eraseBlockSectors, std::uint16_t& pageGroupSectors,
                                  std::uint8_t& vendorByte, std::uint64_t& vendorValue, std::uint16_t& vendorWord,
                                  std::uint8_t& mediumType, std::string* modelName) {
    (void)vendorWord;
    std::uint8_t page[kPage20Length];
    readModePage(cardpage::kPageCode, page, kPage20Length, KIV_ERR_MODE_SENSE10);

    mediumType = page[cardpage::kMediumType];
    writeProtect = (page[cardpage::kDeviceSpecific] & cardpage::kWriteProtectBit) != 0;
    // The serial bytes as the reader hands them: high half first, each half little-endian.
    vendorValue = (std::uint64_t{cardpage::le32(&page[cardpage::kSerial])} << 32) |
                  cardpage::le32(&page[cardpage::kSerial + 4]);
    pageSize = cardpage::le16(&page[cardpage::kPageSize]);
    if (pageSize == 1) pageSize = 2048;
    pageGroupSectors = cardpage::le16(&page[cardpage::kPageGroupSize]);
    eraseBlockSectors = cardpage::le32(&page[cardpage::kEraseBlockSize]);
    isKiv = cardpage::isKivModel(page);
    vendorByte = page[kVendorByte];
    if (modelName) *modelName = cardpage::modelName(page, kVendorByte);
}

void SptiCtrlKR41::getInformation(BsaicInformation& info) {
    fillCardInformation(info, kInfoWriteProtect | kInfoCardValues);
}

} // namespace kivutill
