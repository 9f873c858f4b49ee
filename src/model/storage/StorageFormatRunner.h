#pragma once
// The system-tool steps of storage formats, one runner for every backend. A step is named by
// its argument list as the format builds it:
//   "zeroDisk" <node>                                  zero-fill the node (cancellable)
//   "partitionDisk" <disk> "MBR" "Free Space" "%noformat%" "0"
//                                                      an empty MBR, no partition, no GPT left
//   "partitionDisk" <disk> "1" "GPT"|"MBR" <fs> <label> "100%"
//   "partitionDisk" <disk> "MBR" <fs> <label> "100%"
//                                                      one partition over the disk, file system fs
//   "eraseVolume" <fs> <label> <node>                  a new file system on a partition
// fs is "exfat" or "JHFS+". Every step first unmounts its target's volumes through disk
// arbitration; a refusal fails the step. Answers 0 when the step succeeded, else non-zero.
#include <functional>
#include <memory>
#include <string>
#include <vector>

class StorageFormatRunner {
public:
    using Argv = std::vector<std::string>;
    // Asked between the parts of a cancellable step; true stops it (non-zero status).
    using CancelCheck = std::function<bool()>;

    virtual ~StorageFormatRunner() = default;

    // Runs the step argv; cancelled: null for a step that is waited for to its end.
    virtual int run(const Argv& argv, const CancelCheck& cancelled) = 0;
    // Whether the steps can write file system fs ("exfat", "JHFS+").
    virtual bool writes(const std::string& fileSystem) const = 0;

    // The runner over the installed machine's nodes, disk arbitration and system tools.
    static std::shared_ptr<StorageFormatRunner> machineRunner();
};

// The runner over platform: zero-fill through the nodes' zero ranges (zeros written where a
// node cannot zero a range), partition tables through SystemTools::writePartitionTable
// (sfdisk), exFAT and Mac OS Extended (journaled) through the engine's images of a volume
// written on the partition.
class PlatformFormatRunner final : public StorageFormatRunner {
public:
    // Zero-fill ranges: small enough that a cancel is seen within a fraction of a second.
    static constexpr std::size_t kZeroRangeBytes = 32u << 20;

    int run(const Argv& argv, const CancelCheck& cancelled) override;
    bool writes(const std::string& fileSystem) const override {
        return fileSystem == "exfat" || fileSystem == "JHFS+";
    }

    // The steps themselves (each after the unmount); exposed for tests.
    static int zeroNode(const std::string& node, const CancelCheck& cancelled);
    // Writes an empty exFAT file system labelled label (at most 11 UTF-16 units are kept) over
    // the whole of node (a partition, of any size exFAT holds: above 2 TiB behind a GPT). 0, or 1
    // when it could not be written (logged).
    static int writeExFatVolume(const std::string& node, const std::u16string& label);
    // Writes an empty Mac OS Extended (journaled) volume named label (at most 255 UTF-16 units
    // are kept) over the whole of node. 0, or 1 when it could not be written (logged).
    static int writeHfsPlusVolume(const std::string& node, const std::u16string& label);
    // fileSystem "exfat" or "JHFS+" on node, labelled label (UTF-8).
    static int writeVolume(const std::string& fileSystem, const std::string& node, const std::string& label);
};
