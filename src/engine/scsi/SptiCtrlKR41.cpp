#include "engine/scsi/SptiCtrlKR41.h"

#include "engine/scsi/CardModePage.h"
#include "engine/base/ErrorCodes.h"

namespace kivutill {

const SptiCtrlBase::PageForm* SptiCtrlKR41::pageForm() const {
    static constexpr PageForm kForm{
        .page = cardpage::kPageCode,
        .length = kPage20Length,
        .errorCode = KIV_ERR_MODE_SENSE10,
        .cardValues = true,
        .vendorByte = kVendorByte,
        // The serial bytes as the reader hands them: high half first, each half little-endian.
        .serialHighHalfFirst = true,
        .pageSizeOneMeans2048 = true,
    };
    return &kForm;
}

void SptiCtrlKR41::getInformation(BsaicInformation& info) { fillCardInformation(info); }

} // namespace kivutill
