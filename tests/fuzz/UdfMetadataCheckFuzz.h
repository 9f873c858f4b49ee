#pragma once
// Fuzzing entry for the repair's checks of the metadata side of a volume: the input stands for
// four sectors of a generated Kiv UDF volume (the metadata file entry, the mirror file entry,
// the logical volume descriptor of the main sequence and the file set descriptor at the head of
// the main metadata file) and one byte of switches; the repair then runs over the volume up to
// its first write (the card is open for reading only, so the first write is refused with a
// write error and nothing is written). A libFuzzer target calls it from
// LLVMFuzzerTestOneInput; the tests call it on mutated seeds under the address and
// undefined-behaviour sanitizers.
#include "engine/support/UdfTreeFixture.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kivutill {

class DriveCtrl;

// The answer of one run.
struct MetadataCheckFuzzOutcome {
    bool completed = false;   // the repair returned (it never does here: it must write)
    std::uint64_t code = 0;   // the code of the KivUtilityException that ended it
    bool reachedWrite() const;  // ended by the refused first write: every check passed
};

// The input: kSectors sectors in the order of MetadataCheckBench::Sector, then the switches.
// A shorter input keeps the seed's bytes for the rest.
class MetadataCheckBench {
public:
    enum Sector { MetadataFE, MirrorFE, LogicalVolume, FileSet, kSectors };
    static constexpr std::size_t kInputBytes = kSectors * udftree::kBlock + 1;
    // Switches: the geometry comes from the volume (not the card); the tag of sector i is made
    // again after the mutation (bit 1 + i), so that the checks behind the tags are reached.
    static constexpr std::uint8_t kGeometryFromVolume = 1;

    // Makes the volume in a temporary folder and installs a simulated machine with the card
    // over it as the process machine while the bench lives. Throws std::runtime_error when the
    // volume cannot be made.
    MetadataCheckBench();
    ~MetadataCheckBench();
    MetadataCheckBench(const MetadataCheckBench&) = delete;
    MetadataCheckBench& operator=(const MetadataCheckBench&) = delete;

    // The generated volume's sectors and switches (every tag sound, no tag made again).
    const std::vector<std::uint8_t>& seed() const { return m_seed; }
    // Where each input sector lies on the volume.
    std::uint64_t sectorOf(Sector s) const { return m_sectors[s]; }
    // One run. An exception other than KivUtilityException propagates (a fault).
    MetadataCheckFuzzOutcome run(const std::uint8_t* data, std::size_t size);

private:
    std::string m_folder;
    std::string m_image;
    udftree::Geometry m_geometry;
    std::unique_ptr<udftree::ImageMachine> m_machine;
    std::unique_ptr<DriveCtrl> m_drive;
    std::uint64_t m_sectors[kSectors] = {};
    std::vector<std::uint8_t> m_seed;
    int m_fd = -1;
};

// Always 0 (the libFuzzer convention); a fault shows as a sanitizer report, a crash or an
// exception of another type than KivUtilityException.
// Runs on one bench made on first use for the whole process (its machine stays installed).
int fuzzUdfMetadataCheck(const std::uint8_t* data, std::size_t size);
// The seed of that bench, with every tag made again after a mutation.
std::vector<std::uint8_t> udfMetadataFuzzSeed();

} // namespace kivutill
