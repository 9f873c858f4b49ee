// lazyLibrariesProbe LABEL: builds the linux backend's machine, converts LABEL as a volume label
// is converted (UTF-16LE), and prints the bytes in hex and whether ICU's and libsystemd's
// libraries are mapped by then: "<hex> icu=yes|no systemd=yes|no". Exit status 1 when the
// conversion raises. A program of the tests, linked like the programs (without ICU or
// libsystemd); never installed.
#include "backend/Backend.h"
#include "engine/base/TextConversion.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Whether a file whose name contains part is mapped into this process.
bool mapped(const std::string& part) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(part) != std::string::npos) return true;
    return false;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: lazyLibrariesProbe LABEL\n", stderr);
        return 2;
    }
    const auto machine = backend::makeMachine("linux");
    std::string converted;
    try {
        converted = kivutill::convertText(argv[1], "UTF-16LE");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lazyLibrariesProbe: %s\n", e.what());
        return 1;
    }
    for (char c : converted) std::printf("%02x", static_cast<unsigned char>(c));
    std::printf(" icu=%s systemd=%s\n", mapped("/libicuuc.") ? "yes" : "no", mapped("/libsystemd.") ? "yes" : "no");
    return 0;
}
