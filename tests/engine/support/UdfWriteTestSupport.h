#pragma once
// Test support for the sector map and the Kiv UDF volume writer: a simulated disk of 2048-byte
// sectors over a fixed-size sparse image (writes past its end are refused, like a card's), its
// write log as sectors, fault injection by write number, and the card format's volume steps
// (layout, anchor read, serial number, volume writing) run on it.
#include "engine/support/DescriptorBuilderTestSupport.h"
#include "engine/support/DeviceTestSupport.h"

#include "engine/udf/write/Command.h"
#include "engine/drive/DriveCtrl.h"
#include "engine/base/ErrorCodes.h"
#include "engine/udf/layout/FormatData.h"
#include "engine/udf/build/KivBuilderFactory.h"
#include "engine/base/KivUtilityException.h"
#include "platform/Machine.h"
#include "platform/sim/SimMachine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace udfwritetest {

namespace k = kivutill;
namespace sim = platform::sim;
using buildertest::Bytes;
using buildertest::Geometry;

inline constexpr std::uint32_t kSector = 2048;

// One device write, in sectors.
struct SectorWrite {
    std::uint64_t start = 0;
    std::uint64_t count = 0;
    bool operator==(const SectorWrite&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const SectorWrite& w) {
    return os << "{" << w.start << ", " << w.count << "}";
}

// A simulated disk /dev/sdb of `bytes` bytes (a sparse image in a temporary folder) with the
// engine's drive controller opened on it for writing.
class SimImageDisk {
public:
    explicit SimImageDisk(std::uint64_t bytes, const std::string& name = "card.img") : m_scoped(m_machine) {
        m_image = m_dir / name;
        const int fd = ::open(m_image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0)
            throw std::runtime_error("cannot create " + m_image);
        ::close(fd);
        sim::DiskSpec spec;
        spec.name = "sdb";
        spec.image = m_image;
        spec.blockSize = kSector;
        m_disk = &m_machine.addDisk(spec);
        m_drive = std::make_unique<k::DriveCtrl>("/dev/sdb", false, 0);
        m_drive->open(true);
        m_disk->clearLog();
    }
    ~SimImageDisk() {
        m_drive.reset();
        ::unlink(m_image.c_str());
    }
    SimImageDisk(const SimImageDisk&) = delete;
    SimImageDisk& operator=(const SimImageDisk&) = delete;

    k::DriveCtrl& drive() { return *m_drive; }
    sim::SimDevice& disk() { return *m_disk; }
    const std::string& image() const { return m_image; }
    // Closes the drive controller so that other programs see a quiet image.
    void closeDrive() { m_drive->close(); }

    // The device writes and zero ranges since the last clearLog, in sectors.
    std::vector<SectorWrite> writes() const {
        std::vector<SectorWrite> out;
        for (const sim::LogEntry& e : m_disk->log())
            if (e.wrote())
                out.push_back({e.offset / kSector, e.length / kSector});
        return out;
    }
    std::uint64_t bytesWritten() const {
        std::uint64_t bytes = 0;
        for (const sim::LogEntry& e : m_disk->log())
            if (e.wrote())
                bytes += e.length;
        return bytes;
    }
    void clearLog() { m_disk->clearLog(); }
    // The n-th write from now (1-based) fails with EIO; 0 turns it off.
    void failWriteAt(int n) {
        sim::Faults f = m_disk->faults();
        f.failWriteAt = n;
        m_disk->setFaults(f);
    }
    void shortReads(int n) {
        sim::Faults f = m_disk->faults();
        f.shortReads = n;
        m_disk->setFaults(f);
    }

    Bytes read(std::uint64_t sector, std::uint64_t count) const {
        Bytes out(static_cast<std::size_t>(count * kSector));
        const int fd = ::open(m_image.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t n = fd >= 0 ? ::pread(fd, out.data(), out.size(), static_cast<off_t>(sector * kSector)) : -1;
        if (fd >= 0)
            ::close(fd);
        if (n != static_cast<ssize_t>(out.size()))
            throw std::runtime_error("cannot read " + m_image);
        return out;
    }
    void put(std::uint64_t sector, const Bytes& bytes) {
        const int fd = ::open(m_image.c_str(), O_WRONLY | O_CLOEXEC);
        const ssize_t n = fd >= 0 ? ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(sector * kSector)) : -1;
        if (fd >= 0)
            ::close(fd);
        if (n != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("cannot write " + m_image);
    }

private:
    devtest::TempDir m_dir;
    sim::SimMachine m_machine;
    platform::ScopedMachine m_scoped;
    std::string m_image;
    sim::SimDevice* m_disk = nullptr;
    std::unique_ptr<k::DriveCtrl> m_drive;
};

inline std::uint64_t volumeBytes(const Geometry& g) { return (std::uint64_t{g.lastLBA} + 1) * kSector; }

// The volume steps of the card format on a drive: the layout of geometry g with the real
// builders, the anchors already on the medium read, the serial number that follows them (old + 1,
// 0 stays 0, 1 for a medium without a volume), the layout completed, and the volume written.
class VolumeFormat {
public:
    VolumeFormat(k::DriveCtrl& drive, const Geometry& g, bool defaultLabel = false)
        : layout(std::make_unique<k::FormatData>(static_cast<std::uint16_t>(kSector), g.eraseBlock, g.pageGroup,
                                                 g.lastLBA, "Kiv-PRO", 0x11, defaultLabel,
                                                 k::makeKivBuilderFactory())) {
        layout->init();
        command = std::make_unique<k::Command>(&drive, layout.get());
        command->readData(found);
        const std::uint16_t serial =
            found.bValid ? (found.usSerialNo == 0 ? 0 : static_cast<std::uint16_t>(found.usSerialNo + 1)) : 1;
        layout->setSerialNo(serial);
        layout->init();
        layout->initDescData();
    }
    void write(bool physical) { command->doPart2Format(physical, found); }
    // The first sector and the sector length of the area of kind.
    std::pair<std::uint32_t, std::uint32_t> area(k::DescriptorEnum kind) const {
        const k::DescriptorDataBase& b = buildertest::builder(*layout, kind);
        return {b.getAbsoluteLocation(), b.getSectorLength()};
    }

    std::unique_ptr<k::FormatData> layout;
    std::unique_ptr<k::Command> command;
    k::ReasultRead found;
};

// Runs f, which must raise a KivUtilityException of code.
template <typename F>
void expectCode(std::uint64_t code, F&& f) {
    try {
        f();
        ADD_FAILURE() << "no exception; expected code 0x" << std::hex << code;
    } catch (const k::KivUtilityException& e) {
        EXPECT_EQ(e.code(), code) << e.what();
    }
}

} // namespace udfwritetest
