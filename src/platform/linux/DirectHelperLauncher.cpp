/*
 * Builds the helper's argument list and hands it to SpawnedHelper with an empty environment list
 * and the caller's real user id.
 */
#include "platform/linux/DirectHelperLauncher.h"

#include "platform/linux/SpawnedHelper.h"

#include <unistd.h>

namespace platform::linuxhost {

DirectHelperLauncher::DirectHelperLauncher(std::string program, std::vector<std::string> extraArgs,
                                           std::chrono::seconds connectWindow)
    : m_program(std::move(program)), m_extraArgs(std::move(extraArgs)), m_window(connectWindow) {}

std::unique_ptr<HelperProcess> DirectHelperLauncher::launch(const std::string& socketPath, int& err) {
    // The socket path goes before the extra arguments, so its position does not depend on them.
    std::vector<std::string> argv{"zar", socketPath};
    argv.insert(argv.end(), m_extraArgs.begin(), m_extraArgs.end());
    return SpawnedHelper::spawn(m_program, argv, {}, ::getuid(), err);
}

} // namespace platform::linuxhost
