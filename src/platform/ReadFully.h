#pragma once
// Positioned reads that deliver every byte asked for or fail.
#include <cstddef>
#include <cstdint>

namespace platform {

// Reads len bytes at byte offset of the open descriptor fd, retrying interrupted and short
// reads. False when they cannot all be read: end of file, or an error (errno tells which).
bool preadFully(int fd, std::uint64_t offset, void* buf, std::size_t len);

} // namespace platform
