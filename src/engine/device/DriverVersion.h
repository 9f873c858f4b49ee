#pragma once
// The version of an installed card driver, as the machine's driver registry reports it.
#include <string>

namespace kivutill {

// Version text of the driver named by bundlePath (empty when it carries none). Raises
// 0x220002-0x220005 when the driver cannot be found or read; version is then unchanged.
void getDriverVersion(const std::string& bundlePath, std::string& version);

} // namespace kivutill
