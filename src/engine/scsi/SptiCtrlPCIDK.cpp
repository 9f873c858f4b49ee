/*
 * Redirects the card's commands by overriding only the choice of transport.
 */
#include "engine/scsi/SptiCtrlPCIDK.h"

#include "engine/scsi/SptiCtrlCommon.h"

namespace kivutill {

CardTransport& SptiCtrlPCIDK::cardTransport() { return common()->dextTransport(); }

} // namespace kivutill
