#include "backend/Backend.h"

#include "platform/linux/LinuxMachine.h"
#include "platform/sim/SimMachine.h"
#include "smartdriver/GLDSMARTDriver.h"

#include <stdexcept>
#include <string>

namespace backend {

std::unique_ptr<platform::Machine> makeMachine(std::string_view name) {
    // The drivers a machine attaches above its disks are the program's own: installed before
    // the first machine lists a service. Registering again replaces the same personality.
    registerGLDSMARTDriver();
    if (name == "sim") return std::make_unique<platform::sim::SimMachine>();
    if (name == "linux") return std::make_unique<platform::linuxhost::LinuxMachine>();
    throw std::invalid_argument("unknown platform backend \"" + std::string(name) + "\" (sim or linux)");
}

} // namespace backend
