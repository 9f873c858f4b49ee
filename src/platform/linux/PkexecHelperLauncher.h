#pragma once
// The product's route to the privileged helper: pkexec starts the installed helper as root
// after polkit has authorised the user (the policy asks for administrator authentication).
// pkexec replaces itself with the helper, so the peer on the socket is the spawned process
// itself, running as root. Only the installed helper is ever started: a copy next to the
// program, or anywhere a user could write, would run as root on the user's word.
#include "platform/Privileged.h"

#include <string>

namespace platform::linuxhost {

class PkexecHelperLauncher final : public HelperLauncher {
public:
    // The installed helper through the installed pkexec.
    PkexecHelperLauncher();
    // For tests: helper and pkexec programs of the caller's choice, both absolute paths.
    PkexecHelperLauncher(std::string helper, std::string pkexec);

    // ENOENT when pkexec or the helper is missing, or a path given is not absolute.
    std::unique_ptr<HelperProcess> launch(const std::string& socketPath, int& err) override;
    // A person may have to type a password.
    std::chrono::seconds connectWindow() const override { return std::chrono::seconds(120); }

    // The helper program launch() starts.
    std::string helperPath() const;
    // The pkexec program launch() runs; empty when none is installed.
    std::string pkexecPath() const;

    // Whether the installed helper and pkexec are there to be started.
    static bool installed();

private:
    std::string m_helper;
    std::string m_pkexec;
};

} // namespace platform::linuxhost
