#pragma once
// A drive-layer test with a simulated HXB medium: the removable disk "sdb" (a FAT volume, mounted
// on arrival) whose protocol sectors a SimHxbMedium answers, every sector written to it recorded
// on the way, and the checks the protocol tests share.
#include "drive/MSHxbMediaImpl.h"

#include "platform/DeviceNodes.h"
#include "platform/Machine.h"
#include "platform/sim/SimHxbMedium.h"

#include "drive/support/DriveTreeSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace drivetest {

using Sector = std::array<std::uint8_t, 512>;

// Passes every call on to the medium, and keeps a copy of each whole sector written to LBA 1
// (command, data and end sectors) in the order written.
class RecordingResponder final : public platform::sim::SectorResponder {
public:
    explicit RecordingResponder(std::shared_ptr<platform::sim::SimHxbMedium> medium) : m_medium(std::move(medium)) {}

    ssize_t read(Image& image, void* buf, std::size_t len, std::uint64_t offset) override {
        return m_medium->read(image, buf, len, offset);
    }
    ssize_t write(Image& image, const void* buf, std::size_t len, std::uint64_t offset) override {
        const ssize_t n = m_medium->write(image, buf, len, offset);
        if (n == 512 && offset == 512 && len == 512) {
            Sector s;
            std::memcpy(s.data(), buf, s.size());
            std::lock_guard<std::mutex> lock(m_mutex);
            m_written.push_back(s);
        }
        return n;
    }
    ssize_t zero(Image& image, std::size_t len, std::uint64_t offset) override {
        return m_medium->zero(image, len, offset);
    }

    std::vector<Sector> written() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_written;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_written.clear();
    }

private:
    std::shared_ptr<platform::sim::SimHxbMedium> m_medium;
    mutable std::mutex m_mutex;
    std::vector<Sector> m_written;
};

// The process's open descriptors.
inline int OpenDescriptorCount() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

class HxbMediumTest : public DriveTest {
protected:
    void SetUp() override {
        DriveTest::SetUp();
        AddDisk("sdb");
        if (IsSkipped() || HasFatalFailure()) return;
        platform::sim::HxbMediumSpec spec;
        spec.sizeBytes = kDiskBytes;
        spec.density = 32;
        spec.unit = "GB";
        spec.formatPolls = 3;
        spec.initial.mediaActivityRatio = 7;
        medium = std::make_shared<platform::sim::SimHxbMedium>(spec);
        recorder = std::make_shared<RecordingResponder>(medium);
        machine.device("/dev/sdb")->setSectorResponder(recorder);
    }

    // A probed medium; its probe's traffic is cleared from the logs.
    std::unique_ptr<HXB::MSHxbMediaImpl> Probed() {
        auto impl = std::make_unique<HXB::MSHxbMediaImpl>(Media("sdb"));
        ClearLogs();
        return impl;
    }

    void ClearLogs() {
        medium->clearLog();
        recorder->clear();
        machine.device("/dev/sdb")->clearLog();
        arb().clearCalls();
    }

    // The command codes the medium saw, in order.
    std::vector<std::uint8_t> Commands() const {
        std::vector<std::uint8_t> codes;
        for (const auto& e : medium->log())
            if (e.kind == platform::sim::HxbLogEntry::Kind::Command) codes.push_back(e.code);
        return codes;
    }

    std::vector<platform::sim::HxbLogEntry> CommandEntries() const {
        std::vector<platform::sim::HxbLogEntry> out;
        for (const auto& e : medium->log())
            if (e.kind == platform::sim::HxbLogEntry::Kind::Command) out.push_back(e);
        return out;
    }

    // The medium saw exactly these commands, in protocol order (no violation), each closed by its
    // end sector (a chained command by the one after it), and no command is left open.
    void ExpectProtocol(const std::vector<std::uint8_t>& codes) const {
        std::string lines;
        for (const std::string& l : medium->logLines()) lines += "  " + l + "\n";
        EXPECT_TRUE(medium->violations().empty()) << lines;
        EXPECT_EQ(Commands(), codes) << lines;
        const auto entries = CommandEntries();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const bool closed = entries[i].ended || (entries[i].chained && i + 1 < entries.size());
            EXPECT_TRUE(closed) << "command " << i << "\n" << lines;
        }
        EXPECT_FALSE(medium->busy()) << lines;
    }

    // Nothing holds the node: it opens exclusively (so no descriptor of the command is left).
    void ExpectNodeFree() {
        const int fd = platform::nodes().open("/dev/sdb", O_RDWR | O_EXCL);
        EXPECT_GE(fd, 0) << "errno " << errno;
        if (fd >= 0) platform::nodes().close(fd);
    }

    int DeviceOpens() const {
        int n = 0;
        for (const auto& e : const_cast<HxbMediumTest*>(this)->machine.device("/dev/sdb")->log())
            if (e.op == "open") ++n;
        return n;
    }

    std::shared_ptr<platform::sim::SimHxbMedium> medium;
    std::shared_ptr<RecordingResponder> recorder;
};

}  // namespace drivetest
