#pragma once
// Storage formats under test: a simulated machine with sparse disk images, a recording
// delegate, a scripted runner, and the oracles (blkid, sfdisk, fsck) run on images.
#include "model/storage/StorageDisk.h"
#include "model/storage/StorageFormatRunner.h"
#include "model/storage/StorageVolume.h"

#include "engine/hfsplus/HfsPlusReader.h"

#include "platform/Clock.h"
#include "platform/Machine.h"
#include "platform/sim/SimMachine.h"
#include "platform/support/LoopDeviceSupport.h"
#include "platform/support/SimTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace formattest {

// Counts every result and progress report (from any thread).
class RecordingDelegate final : public StorageFormatDelegate {
public:
    void NotifyProgress(int percent) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_progress.push_back(percent);
    }
    void FormatDidFinished(int result) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_results.push_back(result);
    }
    std::vector<int> results() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_results;
    }
    std::vector<int> progress() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_progress;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<int> m_results;
    std::vector<int> m_progress;
};

// A runner that records argument lists and answers scripted statuses (then 0). A "zeroDisk"
// step runs "long" when asked: until its cancel check turns true, then it answers 143 (a
// terminated tool).
class RunnerDouble final : public StorageFormatRunner {
public:
    int run(const Argv& argv, const CancelCheck& cancelled) override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_calls.push_back(argv);
        }
        if (throwOnRun) throw std::runtime_error("runner failure");
        if (longZeroFill && argv.at(0) == "zeroDisk") {
            m_inZeroFill.store(true);
            m_changed.notify_all();
            while (!(cancelled && cancelled())) std::this_thread::yield();
            return 143;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_statuses.empty()) return 0;
        const int status = m_statuses.front();
        m_statuses.pop_front();
        return status;
    }
    bool writes(const std::string& fileSystem) const override { return fileSystem == "exfat" || writesHfs; }

    void script(const std::vector<int>& statuses) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_statuses.assign(statuses.begin(), statuses.end());
    }
    std::vector<Argv> calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    // Blocks until a long zero-fill has started.
    void waitForZeroFill() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_inZeroFill.load(); });
    }

    bool writesHfs = false;
    bool longZeroFill = false;
    bool throwOnRun = false;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::atomic<bool> m_inZeroFill{false};
    std::deque<int> m_statuses;
    std::vector<Argv> m_calls;
};

// A simulated machine (installed) with a manual clock, holding sparse disks.
class FormatLab {
public:
    FormatLab() = default;

    // Adds /dev/<name> of sizeBytes; table: an sfdisk script written on the image first ("" for
    // none), whose partitions become the disk's partition nodes.
    std::string addDisk(const std::string& name, std::uint64_t sizeBytes, const std::string& table = "",
                        std::vector<platform::sim::PartitionSpec> partitions = {}) {
        const std::string image = dir.file(name + ".img");
        {
            std::ofstream create(image, std::ios::binary | std::ios::trunc);
        }
        std::filesystem::resize_file(image, sizeBytes);
        if (!table.empty()) {
            const auto r = looptest::run("printf '%s' " + looptest::quote(table) + " | " + looptest::tool("sfdisk") +
                                         " -q " + looptest::quote(image));
            EXPECT_EQ(r.rc, 0) << r.output;
        }
        platform::sim::DiskSpec spec;
        spec.name = name;
        spec.image = image;
        spec.sizeBytes = sizeBytes;
        spec.model = "QTR-HD";
        spec.partitions = std::move(partitions);
        machine.addDisk(spec);
        return image;
    }

    // The disk /dev/<name> as a storage disk of product (its tree entry when there is one).
    std::shared_ptr<StorageDisk> disk(const std::string& name, const QString& product = QStringLiteral("QTR-HD")) {
        auto d = std::make_shared<StorageDisk>(platform::DeviceEntry());
        d->setDevicePath(QString::fromStdString("/dev/" + name));
        d->setProductID(product);
        return d;
    }

    platformtest::TempDir dir;
    platform::sim::SimMachine machine;

private:
    platform::ScopedMachine m_installed{machine};
    platform::ManualClock m_clock;
    platform::ScopedClock m_clocked{m_clock};
};

// A full format of target (a disk or a volume) whose zero-fill the runner double holds until
// it is cancelled: the format runs on a worker, cancel(target) runs once the zero-fill has
// started, and the results the delegate had received when cancel returned are answered (Cancel
// returns only once the format has ended, so the result is there already).
template <typename Target, typename CancelFn>
std::vector<int> cancelDuringZeroFill(Target& target, StorageFormatType type, CancelFn cancel,
                                      std::shared_ptr<RunnerDouble>& runner) {
    runner = std::make_shared<RunnerDouble>();
    runner->longZeroFill = true;
    target.setFormatRunner(runner);
    RecordingDelegate delegate;
    target.SetDelegate(&delegate);
    std::thread worker([&] { target.execFormat(type, true); });
    runner->waitForZeroFill();
    cancel(target);
    const std::vector<int> results = delegate.results();
    worker.join();
    target.SetDelegate(nullptr);
    return results;
}

// Copies bytes [offset, offset + length) of image to a new sparse file; answers its path. Only
// the image's data extents are read, so a partition of a sparse disk of terabytes is quick.
inline std::string extract(const std::string& image, std::uint64_t offset, std::uint64_t length,
                           const std::string& out) {
    const int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    const int to = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(in, 0);
    EXPECT_GE(to, 0);
    EXPECT_EQ(::ftruncate(to, static_cast<off_t>(length)), 0);
    std::vector<char> block(1u << 20);
    const std::uint64_t end = offset + length;
    for (std::uint64_t pos = offset; in >= 0 && to >= 0 && pos < end;) {
        const off_t data = ::lseek(in, static_cast<off_t>(pos), SEEK_DATA);
        if (data < 0 || static_cast<std::uint64_t>(data) >= end) break;
        const off_t hole = ::lseek(in, data, SEEK_HOLE);
        const std::uint64_t stop = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), end);
        for (std::uint64_t at = static_cast<std::uint64_t>(data); at < stop;) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), stop - at));
            const ssize_t got = ::pread(in, block.data(), want, static_cast<off_t>(at));
            if (got <= 0 || ::pwrite(to, block.data(), static_cast<std::size_t>(got),
                                     static_cast<off_t>(at - offset)) != got) {
                ADD_FAILURE() << "copy of " << image << " failed";
                break;
            }
            at += static_cast<std::uint64_t>(got);
        }
        pos = stop;
    }
    if (in >= 0) ::close(in);
    if (to >= 0) ::close(to);
    return out;
}

// fsck answers the file system at node (a node or an image file) sound without changing it, and
// blkid reads its type and label.
inline void expectFileSystem(const std::string& node, const std::string& type, const std::string& label) {
    const auto fsck = looptest::run(looptest::tool(type == "vfat" ? "fsck.fat" : "fsck.exfat") + " -n " +
                                    looptest::quote(node));
    EXPECT_EQ(fsck.rc, 0) << fsck.output;
    const auto blkid = looptest::run(looptest::tool("blkid") + " -p -o export " + looptest::quote(node));
    EXPECT_NE(blkid.output.find("TYPE=" + type + "\n"), std::string::npos) << blkid.output;
    EXPECT_NE(blkid.output.find("LABEL=" + label + "\n"), std::string::npos) << blkid.output;
}

// The Mac OS Extended (journaled) volume at node: blkid reads its type and label, 7zz lists it
// (the label as its root folder, nothing inside), the engine's reader finds its structures sound.
inline void expectHfsPlus(const std::string& node, const std::string& label) {
    const std::string blkid = looptest::tool("blkid") + " -p -o value -s ";
    EXPECT_EQ(looptest::run(blkid + "TYPE " + looptest::quote(node)).output, "hfsplus\n");
    EXPECT_EQ(looptest::run(blkid + "LABEL " + looptest::quote(node)).output, label + "\n");
    const auto list = looptest::run("LC_ALL=C.UTF-8 " + looptest::tool("7zz") + " l " + looptest::quote(node));
    EXPECT_EQ(list.rc, 0) << list.output;
    EXPECT_NE(list.output.find("Method = HFS+"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("  " + label + "\n"), std::string::npos) << list.output;
    EXPECT_NE(list.output.find("0 files, 1 folders"), std::string::npos) << list.output;
    const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto bytes = static_cast<std::uint64_t>(::lseek(fd, 0, SEEK_END));
    const auto report = kivutill::HfsPlusReader::check(
        [fd](std::uint64_t offset, std::size_t len, std::uint8_t* out) {
            return ::pread(fd, out, len, static_cast<off_t>(offset)) == static_cast<ssize_t>(len);
        },
        bytes);
    ::close(fd);
    std::string problems;
    for (const auto& p : report.problems) problems += p + "\n";
    EXPECT_TRUE(report.sound()) << problems;
    EXPECT_TRUE(report.journaled);
}

inline std::string sha(const std::string& file, std::uint64_t offset, std::uint64_t length) {
    return looptest::run("dd if=" + looptest::quote(file) + " bs=1M iflag=skip_bytes,count_bytes skip=" +
                         std::to_string(offset) + " count=" + std::to_string(length) + " status=none | sha256sum")
        .output;
}

} // namespace formattest
