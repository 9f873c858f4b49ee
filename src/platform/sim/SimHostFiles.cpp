/*
 * Looks a path up among the simulated nodes first and asks the host only when none matches. The
 * mutex is released before the host call, so the core's other users need not wait for it.
 */
#include "platform/sim/SimHostFiles.h"

#include <mutex>

namespace platform::sim {

std::optional<FileKind> SimHostFiles::kindOf(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        if (const SimNode* node = m_core->nodeLocked(path))
            return node->kind == NodeKind::Generic ? FileKind::CharacterDevice : FileKind::BlockDevice;
    }
    return m_host.kindOf(path);
}

std::optional<std::string> SimHostFiles::realPath(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(m_core->mutex);
        if (m_core->nodeLocked(path)) return path;
    }
    return m_host.realPath(path);
}

} // namespace platform::sim
