#pragma once
// Starts a helper program directly, under the caller's own user: argv = {"zar", socketPath,
// extraArgs...}, no environment. For tests and the simulated lab.
#include "platform/Privileged.h"

#include <string>
#include <vector>

namespace platform::linuxhost {

class DirectHelperLauncher final : public HelperLauncher {
public:
    DirectHelperLauncher(std::string program, std::vector<std::string> extraArgs, std::chrono::seconds connectWindow);

    // ENOENT when the program is missing.
    std::unique_ptr<HelperProcess> launch(const std::string& socketPath, int& err) override;
    std::chrono::seconds connectWindow() const override { return m_window; }

private:
    std::string m_program;
    std::vector<std::string> m_extraArgs;
    std::chrono::seconds m_window;
};

} // namespace platform::linuxhost
