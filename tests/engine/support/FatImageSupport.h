#pragma once
// Test support for the FAT32 and exFAT writers: a fixed-size sparse image that takes the
// writers' sector writes (and refuses any past its end, like a real disk), fault injection by
// write number, running the independent Linux tools, and cutting a partition out of a disk
// image for the tools that cannot take an offset.
#include "engine/support/DeviceTestSupport.h"

#include "engine/drive/DriveCtrl.h"
#include "engine/base/ErrorCodes.h"
#include "engine/base/KivUtilityException.h"
#include "platform/Machine.h"
#include "platform/sim/SimMachine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fattest {

// One sector write as the writers issue it.
struct WriteCall {
    std::uint32_t sectorSize;
    std::uint32_t perTransfer;
    std::uint64_t start;
    std::uint32_t count;
};

// A sparse image file of a fixed size, removed with the object.
class SparseImage {
public:
    SparseImage(std::string path, std::uint64_t sizeBytes) : m_path(std::move(path)), m_size(sizeBytes) {
        m_fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (m_fd < 0 || ::ftruncate(m_fd, static_cast<off_t>(sizeBytes)) != 0)
            throw std::runtime_error("cannot create " + m_path);
    }
    ~SparseImage() {
        if (m_fd >= 0)
            ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    SparseImage(const SparseImage&) = delete;
    SparseImage& operator=(const SparseImage&) = delete;

    const std::string& path() const { return m_path; }
    std::uint64_t size() const { return m_size; }
    const std::vector<WriteCall>& calls() const { return m_calls; }
    // The n-th write from now (1-based) fails as a device write error would; 0: none.
    void failWrite(int n) { m_failAt = n; }

    // The writers' SectorWriter: writes at start x sectorSize; a write that would pass the end
    // of the image fails like a device refusing it.
    void write(std::uint32_t sectorSize, std::uint32_t perTransfer, std::uint64_t start, std::uint32_t count,
               const void* buffer) {
        m_calls.push_back({sectorSize, perTransfer, start, count});
        if (m_failAt > 0 && --m_failAt == 0)
            throw kivutill::KivUtilityException(__FILE__, __LINE__, __func__, "write error: errno=5",
                                                kivutill::KIV_ERR_WRITE);
        const std::uint64_t offset = start * sectorSize;
        const std::uint64_t bytes = std::uint64_t{count} * sectorSize;
        if (sectorSize == 0 || perTransfer == 0 || offset + bytes > m_size)
            throw kivutill::KivUtilityException(__FILE__, __LINE__, __func__, "write error: past the end",
                                                kivutill::KIV_ERR_WRITE);
        const auto* p = static_cast<const std::uint8_t*>(buffer);
        std::uint64_t done = 0;
        while (done < bytes) {
            const ssize_t n = ::pwrite(m_fd, p + done, static_cast<size_t>(std::min<std::uint64_t>(bytes - done, 1u << 26)),
                                       static_cast<off_t>(offset + done));
            if (n <= 0)
                throw std::runtime_error("pwrite failed");
            done += static_cast<std::uint64_t>(n);
        }
    }
    auto writer() {
        return [this](std::uint32_t s, std::uint32_t t, std::uint64_t start, std::uint32_t count, const void* b) {
            write(s, t, start, count, b);
        };
    }

    std::vector<std::uint8_t> read(std::uint64_t offset, std::size_t bytes) const {
        std::vector<std::uint8_t> out(bytes);
        if (::pread(m_fd, out.data(), bytes, static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes))
            throw std::runtime_error("pread failed");
        return out;
    }
    void put(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
        if (::pwrite(m_fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("pwrite failed");
    }
    // Writes bytes at offset of the file at path.
    static void patch(const std::string& path, std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                                       static_cast<ssize_t>(bytes.size());
        if (fd >= 0)
            ::close(fd);
        if (!ok)
            throw std::runtime_error("cannot patch " + path);
    }
    // Bytes the file really occupies.
    std::uint64_t allocatedBytes() const {
        struct stat st{};
        ::fstat(m_fd, &st);
        return static_cast<std::uint64_t>(st.st_blocks) * 512;
    }

private:
    std::string m_path;
    std::uint64_t m_size;
    int m_fd = -1;
    int m_failAt = 0;
    std::vector<WriteCall> m_calls;
};

struct ToolResult {
    int rc = -1;
    std::string output;  // stdout and stderr
};

inline std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Runs a shell command line; collects its output (stderr merged) and exit status.
inline ToolResult run(const std::string& command) {
    ToolResult result;
    FILE* pipe = ::popen(("LC_ALL=C " + command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The tool's full path, or empty when it is not installed.
inline std::string tool(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        const std::string path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    }
    return {};
}

// Copies bytes [offset, offset + length) of src into a new sparse file dst (length bytes);
// holes and all-zero blocks stay holes.
inline void cutOut(const std::string& src, std::uint64_t offset, std::uint64_t length, const std::string& dst) {
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0 || ::ftruncate(out, static_cast<off_t>(length)) != 0)
        throw std::runtime_error("cannot cut out a partition");
    std::vector<char> block(1u << 20);
    const std::vector<char> zeros(block.size(), 0);
    const std::uint64_t end = offset + length;
    std::uint64_t pos = offset;
    while (pos < end) {
        const off_t data = ::lseek(in, static_cast<off_t>(pos), SEEK_DATA);
        if (data < 0 || static_cast<std::uint64_t>(data) >= end)
            break;
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        const std::uint64_t stop = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), end);
        for (std::uint64_t at = static_cast<std::uint64_t>(data); at < stop;) {
            const size_t want = static_cast<size_t>(std::min<std::uint64_t>(block.size(), stop - at));
            const ssize_t got = ::pread(in, block.data(), want, static_cast<off_t>(at));
            if (got <= 0)
                throw std::runtime_error("read failed");
            const auto size = static_cast<size_t>(got);
            const bool zero = std::memcmp(block.data(), zeros.data(), size) == 0;
            if (!zero && ::pwrite(out, block.data(), size, static_cast<off_t>(at - offset)) != got)
                throw std::runtime_error("write failed");
            at += size;
        }
        pos = stop;
    }
    ::close(in);
    ::close(out);
}

inline std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
inline std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// A simulated disk on a fixed-size sparse image (writes past its end are refused), installed
// as the machine for the object's lifetime, with a drive controller opened for writing on the
// disk or on its one partition. The image is removed with the object.
class SimDisk {
public:
    struct Partition {
        std::uint64_t startByte;
        std::uint64_t lengthBytes;
    };
    // prepare: runs on the image before the disk is attached (seeding old contents).
    SimDisk(const std::string& image, std::uint64_t sizeBytes, std::uint32_t blockSize,
            std::optional<Partition> partition = std::nullopt,
            const std::function<void(const std::string&)>& prepare = {})
        : m_image(image) {
        ::unlink(image.c_str());
        {
            SparseImage create(image + ".new", sizeBytes);
            if (prepare)
                prepare(create.path());
            if (::rename(create.path().c_str(), image.c_str()) != 0)
                throw std::runtime_error("cannot place " + image);
        }
        platform::sim::DiskSpec spec;
        spec.name = "sdb";
        spec.image = image;
        spec.sizeBytes = sizeBytes;
        spec.blockSize = blockSize;
        if (partition)
            spec.partitions.push_back({partition->startByte, partition->lengthBytes});
        m_disk = &m_machine.addDisk(spec);
        m_drive = std::make_unique<kivutill::DriveCtrl>(partition ? "/dev/sdb1" : "/dev/sdb", false, 0);
        m_drive->open(true);
        m_disk->clearLog();
    }
    ~SimDisk() {
        m_drive.reset();
        ::unlink(m_image.c_str());
    }
    SimDisk(const SimDisk&) = delete;
    SimDisk& operator=(const SimDisk&) = delete;

    kivutill::DriveCtrl& drive() { return *m_drive; }
    platform::sim::SimDevice& disk() { return *m_disk; }
    const std::string& image() const { return m_image; }
    // The n-th write from now fails (0: none); a write covering byte (of the disk) fails.
    void failWriteAtByte(std::optional<std::uint64_t> byte) {
        platform::sim::Faults f = m_disk->faults();
        f.failWriteAtByte = byte;
        m_disk->setFaults(f);
    }
    // Byte ranges [offset, offset + length) of the disk written or zeroed so far (partition
    // writes moved to the disk's offsets by base); op "write" or "zero" for one kind only.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> writes(std::uint64_t base = 0, const char* op = nullptr) const {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (const platform::sim::LogEntry& e : m_disk->log())
            if (op ? e.op == op : e.wrote())
                out.emplace_back(base + e.offset, e.length);
        return out;
    }
    std::vector<std::uint8_t> read(std::uint64_t offset, std::size_t bytes) const {
        std::vector<std::uint8_t> out(bytes);
        const int fd = ::open(m_image.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t got = fd >= 0 ? ::pread(fd, out.data(), bytes, static_cast<off_t>(offset)) : -1;
        if (fd >= 0)
            ::close(fd);
        if (got != static_cast<ssize_t>(bytes))
            throw std::runtime_error("cannot read the image");
        return out;
    }

private:
    std::string m_image;
    platform::sim::SimMachine m_machine;
    platform::ScopedMachine m_scoped{m_machine};
    platform::sim::SimDevice* m_disk = nullptr;
    std::unique_ptr<kivutill::DriveCtrl> m_drive;
};

// A stale GUID partition table over the whole image, written by sfdisk (one partition).
inline ToolResult writeGpt(const std::string& image) {
    return run("printf 'label: gpt\\n,\\n' | " + tool("sfdisk") + " --no-reread --no-tell-kernel -q " + quote(image));
}

} // namespace fattest
