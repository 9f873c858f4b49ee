#pragma once
// For the libFuzzer programs: the entry's generated seed is put into the first corpus folder
// named on the command line when that folder is empty, so that a run starts from a sound volume
// rather than from empty inputs, which the checks refuse at their first tag.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace kivutill {

inline void seedEmptyCorpus(int argc, char** argv, const std::vector<std::uint8_t>& seed) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-') continue;
        std::error_code ec;
        const std::filesystem::path folder(argv[i]);
        if (std::filesystem::is_directory(folder, ec) && std::filesystem::is_empty(folder, ec))
            std::ofstream(folder / "seed", std::ios::binary)
                .write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
        return;
    }
}

} // namespace kivutill
