#pragma once
// Writes a volume image (anything with sectorSize() and Format(AreaSink): the exFAT and HFS Plus
// layouts) into a sparse file: data by pwrite, zeros as holes, so that volumes of terabytes fit.
#include "engine/diskimage/FatAreaWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace sparsetest {

// Writes image into the sparse file path of bytes (made or truncated).
template <class Image>
void writeSparse(const Image& image, const std::string& path, std::uint64_t bytes) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
    const std::uint32_t s = image.sectorSize();
    kivutill::AreaSink sink;
    sink.data = [&](std::uint64_t start, std::uint32_t count, const std::uint8_t* b) {
        const std::size_t len = std::size_t{count} * s;
        if (::pwrite(fd, b, len, static_cast<off_t>(start * s)) != static_cast<ssize_t>(len))
            throw std::runtime_error("write");
    };
    sink.zeros = [&](std::uint64_t start, std::uint32_t count) {
        if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start * s),
                        static_cast<off_t>(std::uint64_t{count} * s)) != 0)
            throw std::runtime_error("punch");
    };
    image.Format(sink);
    ::close(fd);
}

} // namespace sparsetest
