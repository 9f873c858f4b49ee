#pragma once
// Small helpers shared by the platform tests: a temporary folder, descriptor counting and a
// hand-made UDF volume (ECMA-167 descriptors with correct tag checksums).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace platformtest {

class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orlune-platform-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
        m_path = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Number of descriptors this process holds.
inline int openFdCount() {
    int count = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++count;
    ::closedir(d);
    return count - 1;  // the directory's own descriptor
}

// Sets an ECMA-167 descriptor tag at the start of a block: identifier, version 2, tag
// location, and the tag checksum over the other 15 tag bytes.
inline void putTag(std::uint8_t* block, std::uint16_t id, std::uint32_t location) {
    std::memset(block, 0, 16);
    block[0] = static_cast<std::uint8_t>(id);
    block[1] = static_cast<std::uint8_t>(id >> 8);
    block[2] = 2;
    for (int i = 0; i < 4; ++i) block[12 + i] = static_cast<std::uint8_t>(location >> (8 * i));
    unsigned sum = 0;
    for (int i = 0; i < 16; ++i)
        if (i != 4) sum += block[i];
    block[4] = static_cast<std::uint8_t>(sum);
}

inline void putLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Descriptor identifiers used by the crafted volumes.
inline constexpr std::uint16_t kTagPvd = 1;
inline constexpr std::uint16_t kTagAvdp = 2;
inline constexpr std::uint16_t kTagLvd = 6;
inline constexpr std::uint16_t kTagTerm = 8;

// A minimal UDF volume: AVDP at block 256 pointing at a main VDS of 16 blocks at block 32,
// holding a PVD (block 32), an LVD (block 33) and a terminating descriptor (block 34).
struct CraftedUdf {
    std::uint32_t blockSize = 2048;
    std::uint32_t blocks = 300;
    std::string pvdImplementation = "*Linux UDFFS";
    std::string lvdImplementation = "*Linux UDFFS";

    std::vector<std::uint8_t> build() const {
        std::vector<std::uint8_t> img(std::size_t{blockSize} * blocks, 0);
        auto block = [&](std::uint32_t n) { return img.data() + std::size_t{n} * blockSize; };
        std::uint8_t* avdp = block(256);
        putLe32(avdp + 16, 16 * blockSize);  // main VDS extent: length, location
        putLe32(avdp + 20, 32);
        putTag(avdp, kTagAvdp, 256);
        std::uint8_t* pvd = block(32);
        std::memcpy(pvd + 389, pvdImplementation.data(), pvdImplementation.size());
        putTag(pvd, kTagPvd, 32);
        std::uint8_t* lvd = block(33);
        std::memcpy(lvd + 273, lvdImplementation.data(), lvdImplementation.size());
        putTag(lvd, kTagLvd, 33);
        putTag(block(34), kTagTerm, 34);
        return img;
    }
};

} // namespace platformtest
