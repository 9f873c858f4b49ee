// PLACEHOLDER: the ATA SMART service over the device nodes comes next.
#include "platform/AtaSmart.h"

namespace platform {

std::unique_ptr<AtaSmartInterface> createAtaSmartInterface(const DeviceEntry&) { return nullptr; }

} // namespace platform
