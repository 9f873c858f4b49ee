#include "engine/scsi/SptiCtrlCam.h"

#include "engine/scsi/CardModePage.h"
#include "engine/base/ErrorCodes.h"

namespace kivutill {

void SptiCtrlCam::getModeSense10(bool&, bool& writeProtect, std::uint16_t&,
                                 std::uint32_t&, std::uint16_t&,
                                 std::uint8_t&, std::uint64_t&, std::uint16_t&,
                                 std::uint8_t&, std::string*) {
    std::uint8_t page[kPageLength];
    readModePage(kPage, page, kPageLength, KIV_ERR_MODE_SENSE10);
    writeProtect = (page[cardpage::kDeviceSpecific] & cardpage::kWriteProtectBit) != 0;
}

void SptiCtrlCam::getInformation(BsaicInformation& info) { fillCardInformation(info, kInfoWriteProtect); }

} // namespace kivutill
