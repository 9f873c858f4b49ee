#include "engine/scsi/SptiCtrlPCI.h"

#include "engine/scsi/CardModePage.h"
#include "engine/base/EngineUtil.h"
#include "engine/device/DriverVersion.h"

namespace kivutill {

void SptiCtrlPCI::checkMediaExist(bool& exists) { exists = true; }

void SptiCtrlPCI::getModeSense10(bool& isKiv, bool& writeProtect, std::uint16_t& pageSize,
                                 std::uint32_t& eraseBlockSectors, std::uint16_t& pageGroupSectors,
                                 std::uint8_t& vendorByte, std::uint64_t& vendorValue, std::uint16_t& vendorWord,
                                 std::uint8_t& mediumType, std::string* modelName) {
    std::uint8_t page[kPage20Length];
    readModePage(cardpage::kPageCode, page, kPage20Length, KIV_ERR_MODE_SENSE10_PCI);

    mediumType = cardpage::kKivMediumType;
    writeProtect = (page[cardpage::kDeviceSpecific] & cardpage::kWriteProtectBit) != 0;
    vendorValue = cardpage::le64(&page[cardpage::kSerial]);
    vendorWord = cardpage::le16(&page[cardpage::kVendorWord]);
    pageSize = cardpage::le16(&page[cardpage::kPageSize]);
    pageGroupSectors = cardpage::le16(&page[cardpage::kPageGroupSize]);
    eraseBlockSectors = cardpage::le32(&page[cardpage::kEraseBlockSize]);
    isKiv = cardpage::isKivModel(page);
    vendorByte = page[kVendorByte];
    if (modelName) *modelName = cardpage::modelName(page, kVendorByte);
}

void SptiCtrlPCI::getInformation(BsaicInformation& info) {
    getDriverVersion(kCardDriverBundle, info.driverVersion);
    fillCardInformation(info, kInfoWriteProtect | kInfoCardValues | kInfoVendorWord);
}

} // namespace kivutill
