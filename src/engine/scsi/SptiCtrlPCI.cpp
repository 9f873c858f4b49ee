/*
 * Adapts the shared card handling to the slot: media presence is answered without asking the
 * device, and the page form has the medium type fixed and the vendor word enabled.
 */
#include "engine/scsi/SptiCtrlPCI.h"

#include "engine/scsi/CardModePage.h"
#include "engine/base/EngineUtil.h"
#include "engine/device/DriverVersion.h"

namespace kivutill {

void SptiCtrlPCI::checkMediaExist(bool& exists) { exists = true; }

const SptiCtrlBase::PageForm* SptiCtrlPCI::pageForm() const {
    static constexpr PageForm kForm{
        .page = cardpage::kPageCode,
        .length = kPage20Length,
        .errorCode = KIV_ERR_MODE_SENSE10_PCI,
        .cardValues = true,
        .vendorByte = kVendorByte,
        .fixedMediumType = true,
        .vendorWord = true,
    };
    return &kForm;
}

void SptiCtrlPCI::getInformation(BsaicInformation& info) {
    // Comes first, so a failure to read the version raises before fillCardInformation starts.
    getDriverVersion(kCardDriverBundle, info.driverVersion);
    fillCardInformation(info);
}

} // namespace kivutill
