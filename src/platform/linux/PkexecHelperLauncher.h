#pragma once
// The product's route to the privileged opening helper: pkexec starts the installed helper
// as root after polkit has authorised the user (the policy asks for administrator
// authentication). pkexec replaces itself with the helper, so the peer on the socket is the
// spawned process itself, running as root.
#include "platform/Privileged.h"

#include <string>

namespace platform::linuxhost {

class PkexecHelperLauncher final : public HelperLauncher {
public:
    // helper: the helper program; empty finds "deviceHelper" next to the running executable,
    // else the installed one. pkexec: the pkexec program; empty looks in the usual places.
    explicit PkexecHelperLauncher(std::string helper = {}, std::string pkexec = {});

    // ENOENT when pkexec or the helper is missing.
    std::unique_ptr<HelperProcess> launch(const std::string& socketPath, int& err) override;
    // A person may have to type a password.
    std::chrono::seconds connectWindow() const override { return std::chrono::seconds(120); }

    // The helper program launch() starts (absolute).
    std::string helperPath() const;
    // The pkexec program launch() runs; empty when none is installed.
    std::string pkexecPath() const;

private:
    std::string m_helper;
    std::string m_pkexec;
};

} // namespace platform::linuxhost
