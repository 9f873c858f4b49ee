/*
 * Hands the base class one static page form with no card values, and leaves the information to the
 * shared fillCardInformation.
 */
#include "engine/scsi/SptiCtrlCam.h"

#include "engine/base/ErrorCodes.h"

namespace kivutill {

const SptiCtrlBase::PageForm* SptiCtrlCam::pageForm() const {
    static constexpr PageForm kForm{.page = kPage, .length = kPageLength, .errorCode = KIV_ERR_MODE_SENSE10};
    return &kForm;
}

void SptiCtrlCam::getInformation(BsaicInformation& info) { fillCardInformation(info); }

} // namespace kivutill
