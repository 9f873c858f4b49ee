/*
 * Reads a card reader's firmware version and replaces its firmware by vendor commands sent through
 * the raw node of the card in it. UpdateFirmware unmounts the card's disk and hands over to flash,
 * which runs the inquiry, the start command, the chunks and the end command. That order matters:
 * the inquiry fills the vendor and product names repeated in each chunk's header, and the start
 * command sets mDivSize, by which writeChunks divides. Each command opens and closes the node anew
 * in send, which turns the exceptions it catches into -1, so callers test only for status 0.
 */
#include "model/readers/DeviceMOLAKR41.h"

#include "model/base/ModelLog.h"

#include "engine/base/KivUtilityException.h"
#include "engine/device/CDevice.h"
#include "engine/device/OpenDev.h"
#include "engine/scsi/SptiCtrlCommon.h"
#include "platform/ByteOrder.h"
#include "platform/Clock.h"
#include "platform/DeviceNodes.h"
#include "platform/Machine.h"
#include "platform/ReaderFirmwareRecords.h"
#include "platform/Records.h"

#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <fcntl.h>
#include <vector>

namespace {

constexpr char kMediaName[] = "Tavo MOLA-KR41 Media";

using namespace platform::kr41;

constexpr std::uint32_t kInquiryBytes = 2048;
// Asks for 40 bytes, enough to reach past the product name, which ends at byte 31.
constexpr std::uint8_t kInquiryAllocation = 0x28;
constexpr char kUpdateVersion[] = "1006";
constexpr std::uint64_t kKiB = 1024;  // a chunk is a whole number of KiB

constexpr auto kSecond = std::chrono::seconds(1);
constexpr int kSettleSeconds = 10;

// Progress increments of an update: they add up to 100.
constexpr int kStepProgress = 5;
// A run to the end reports 5 in UpdateFirmware, 3 x 5 in flash, 2 x 10 after the chunks, 10 x 5
// while settling and 2 x 5 after the remount: 100. Changing one increment or loop count means
// rebalancing the others.
constexpr int kWrittenProgress = 10;

// Bytes 3 to 11 are zero from the initialisation; FlashWriteCommand fills bytes 3 to 7 itself.
std::array<std::uint8_t, 12> readerCdb(std::uint8_t sub) { return {kOpcode, 0x00, sub}; }

} // namespace

DeviceMOLAKR41::DeviceMOLAKR41(platform::DeviceEntry reader, platform::DeviceEntry media)
    : WqAdaptor(std::move(reader), std::move(media)) {}

std::shared_ptr<DeviceMOLAKR41> DeviceMOLAKR41::initWithService(const platform::DeviceEntry& reader) {
    if (!reader) return nullptr;
    // The constructor is private, so std::make_shared cannot reach it. The object is dropped again
    // when findReaderNodes fails.
    std::shared_ptr<DeviceMOLAKR41> self(new DeviceMOLAKR41(reader, {}));
    if (!self->findReaderNodes(reader, kMediaName)) return nullptr;
    self->readUSBInformation();
    return self;
}

void DeviceMOLAKR41::readUSBInformation() {
    readUSBSerialNumber();
    // When either flag is unset, the version read earlier stays as it is.
    if (m_isLoadKivMemory && m_isLoadExtension) GetFWVersion();
}

void DeviceMOLAKR41::Refresh() { readUSBInformation(); }

QString DeviceMOLAKR41::BSDName() { return mediaBSDName(kMediaName); }

int DeviceMOLAKR41::send(const char* operation, const std::array<std::uint8_t, 12>& cdb, void* data,
                         std::uint32_t length, std::uint32_t flags, bool write) {
    const std::string path = rawDeviceFilePath().toStdString();
    try {
        kivutill::CDevice device;
        device.Open(path.c_str(), write);
        kivutill::SptiCtrlCommon control(&device, 0);
        kivutill::SF_SENSE_DATA sense{};
        // ExecCommand gets a local copy of the length, so callers learn the status but not a
        // changed transfer length.
        std::uint32_t moved = length;
        const int status = control.ExecCommand(cdb.data(), static_cast<std::uint8_t>(cdb.size()), data, moved, &sense, flags);
        device.Close();
        return status;
    } catch (const kivutill::KivUtilityException& e) {
        ModelLog::write(QStringLiteral("%1 error %2").arg(QString::fromLatin1(operation), QString::fromUtf8(e.what())));
    } catch (const std::exception&) {
        ModelLog::write(QStringLiteral("%1 error").arg(QString::fromLatin1(operation)));
    }
    return -1;
}

bool DeviceMOLAKR41::GetFWVersion() {
    if (BSDName().isEmpty()) return false;
    std::uint8_t reply[kVersionBytes] = {};
    if (send("GetFWVersion", readerCdb(kVersion), reply, kVersionBytes, platform::SCCMD_READ, false) != 0) return false;
    const char* text = reinterpret_cast<const char*>(reply);
    // The reply need not be terminated, so strnlen stops at four bytes: "1.23" gives major 1 and
    // minor 23.
    const QString version = QString::fromLatin1(text, static_cast<int>(strnlen(text, 4)));
    const QStringList parts = version.split(QLatin1Char('.'));
    if (parts.size() < 2) return false;
    unsigned long long major = 0;
    unsigned long long minor = 0;
    // Both parts are parsed into locals first, so a bad minor cannot leave a new major beside an
    // old minor.
    if (!parseVersionNumber(parts[0], major) || !parseVersionNumber(parts[1], minor)) return false;
    mVersionMajour = static_cast<std::uint16_t>(major);
    mVersionMinor = static_cast<std::uint16_t>(minor);
    return true;
}

bool DeviceMOLAKR41::IsFWOlderVersion(std::uint16_t major, std::uint8_t minor) const {
    // The minor decides only between equal majors: against (1, 24) a reader at 1.23 is older,
    // while 1.24 and 2.0 are not.
    if (mVersionMajour != major) return mVersionMajour < major;
    return mVersionMinor < minor;
}

bool DeviceMOLAKR41::InquiryCommand() {
    std::vector<std::uint8_t> reply(kInquiryBytes, 0);
    const std::array<std::uint8_t, 12> cdb{0x12, 0x00, 0x00, 0x00, kInquiryAllocation};
    if (send("InquiryCommand", cdb, reply.data(), kInquiryBytes, platform::SCCMD_READ, false) != 0) return false;
    std::copy_n(reply.begin() + 8, mVendorID.size(), mVendorID.begin());
    std::copy_n(reply.begin() + 16, mProductID.size(), mProductID.begin());
    return true;
}

bool DeviceMOLAKR41::StartUpdateCommand() {
    std::uint8_t reply[4] = {};
    const int ret = send("StartUpdateCommand", readerCdb(kStartUpdate), reply, sizeof(reply), platform::SCCMD_READ, false);
    if (ret != 0) {
        ModelLog::write(QString::asprintf("@@ Start Update Command Error!!!  ret 0x%x", static_cast<unsigned>(ret)));
        return false;
    }
    // The reply 00 01 00 00 reads as 65536 and passes without a log line. A failed command leaves
    // the earlier value, which is 0 on a new object.
    mDivSize = platform::be32(reply);
    if (mDivSize != platform::kr41::kDivisionSize) {
        ModelLog::write(QString::asprintf("@@  divide size change from %llu to 65536",
                                          static_cast<unsigned long long>(mDivSize)));
        mDivSize = platform::kr41::kDivisionSize;
    }
    return true;
}

bool DeviceMOLAKR41::FlashWriteCommand(const std::uint8_t* chunk, std::uint32_t size,
                                       const std::array<std::uint8_t, 64>& checksums, std::uint8_t count) {
    if (BSDName().isEmpty() || !unmountMyDisk()) return false;
    // Zero-filled, so header bytes that none of the copies below touch go out as 0.
    std::vector<std::uint8_t> block(std::size_t{size} + kHeaderBytes, 0);
    std::memcpy(block.data(), kTag, kTagBytes);
    std::copy(mVendorID.begin(), mVendorID.end(), block.begin() + kVendorOffset);
    std::copy(mProductID.begin(), mProductID.end(), block.begin() + kProductOffset);
    std::copy(mUpdateVersion.begin(), mUpdateVersion.end(), block.begin() + kVersionTagOffset);
    std::copy_n(checksums.begin(), kSentChecksums, block.begin() + kChecksumOffset);
    if (size > 0) std::memcpy(block.data() + kHeaderBytes, chunk, size);
    std::array<std::uint8_t, 12> cdb = readerCdb(kFlashWrite);
    cdb[3] = count;
    // The length counts header and chunk: a 65536-byte chunk gives 66560, sent as 00 01 04 00.
    platform::putBe32(cdb.data() + 4, size + kHeaderBytes);
    return send("FlashWriteCommand", cdb, block.data(), static_cast<std::uint32_t>(block.size()),
                platform::SCCMD_WRITE, true) == 0;
}

bool DeviceMOLAKR41::EndUpdateCommand() {
    return send("EndUpdateCommand", readerCdb(kEndUpdate), nullptr, 0, platform::SCCMD_NONE, false) == 0;
}

bool DeviceMOLAKR41::isWritable() { return canWriteRawNode(); }

// Needs a non-empty image and a nonzero mDivSize, or one of the divisions below would be by zero.
// UpdateFirmware turns empty images away and StartUpdateCommand sets the size.
bool DeviceMOLAKR41::writeChunks(const QByteArray& image) {
    const auto length = static_cast<std::uint64_t>(image.size());
    const std::uint64_t chunks = (length + mDivSize - 1) / mDivSize;
    const std::uint64_t perChunk = (length + chunks - 1) / chunks;
    // For 100000 bytes there are 2 chunks of 50000, rounded up to 49 KiB = 50176. The second then
    // carries 49824 image bytes and 352 zeros.
    const auto chunkSize = static_cast<std::uint32_t>((perChunk + kKiB - 1) / kKiB * kKiB);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(image.constData());
    std::vector<std::uint8_t> buffer(chunkSize);
    for (std::uint64_t i = 0; i < chunks; ++i) {
        const std::uint64_t from = i * chunkSize;
        // chunkSize is at most 65536 and the image is longer than (chunks - 1) x 65536, so every
        // chunk starts inside the image and the subtraction cannot wrap.
        const std::uint64_t copied = std::min<std::uint64_t>(chunkSize, length - from);
        std::fill(buffer.begin(), buffer.end(), 0);
        std::memcpy(buffer.data(), bytes + from, copied);
        std::array<std::uint8_t, 64> sums{};
        for (std::uint64_t b = 0; b < sums.size() && b * kChecksumBlockBytes < copied; ++b) {
            const auto first = buffer.begin() + static_cast<std::ptrdiff_t>(b * kChecksumBlockBytes);
            const auto last = buffer.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(copied, (b + 1) * kChecksumBlockBytes));
            // Only the low byte of the sum is kept: ten bytes of 0x20 add up to 0x140 and give
            // 0x40. Entries for blocks past the copied bytes stay 0.
            sums[b] = static_cast<std::uint8_t>(std::accumulate(first, last, 0u));
        }
        if (!FlashWriteCommand(buffer.data(), chunkSize, sums, static_cast<std::uint8_t>((i + 1) % 256))) return false;
    }
    return true;
}

DeviceMOLAKR41::Outcome DeviceMOLAKR41::flash(const QByteArray& image) {
    if (!isWritable()) return Outcome::Failed;
    NotifyProgress(kStepProgress);
    if (IsCanceled()) return Outcome::Cancelled;
    if (!InquiryCommand()) return Outcome::Failed;
    NotifyProgress(kStepProgress);
    if (IsCanceled()) return Outcome::Cancelled;
    if (!StartUpdateCommand()) return Outcome::Failed;
    NotifyProgress(kStepProgress);
    if (IsCanceled()) return Outcome::Cancelled;

    // A cancel request is not looked at while chunks go out; the loop ends early only at a refused
    // write.
    const bool written = writeChunks(image);
    if (written) {
        for (int k = 0; k < 2; ++k) {
            NotifyProgress(kWrittenProgress);
            platform::clock().sleepFor(kSecond);
        }
    }
    // The update is ended whether or not every chunk went.
    unmountMyDisk();
    EndUpdateCommand();
    if (!written) return Outcome::Failed;
    // The reader settles on its new firmware.
    for (int k = 0; k < kSettleSeconds; ++k) {
        // The end command has already gone, so a cancel here cuts the wait short but does not undo
        // the update.
        if (IsCanceled()) return Outcome::Cancelled;
        NotifyProgress(kStepProgress);
        platform::clock().sleepFor(kSecond);
    }
    return Outcome::Succeeded;
}

bool DeviceMOLAKR41::UpdateFirmware(const QByteArray& image, int index) {
    const OperationLock operation = beginOperation();
    // Nothing to write is a failure, not an update of zero chunks.
    if (image.isEmpty()) {
        ModelLog::write(QStringLiteral("UpdateFirmware: empty image"));
        sendFinish(false, index);
        return false;
    }

    std::copy_n(kUpdateVersion, mUpdateVersion.size(), mUpdateVersion.begin());
    // The name is looked up before the flash and kept, because the remount needs it after the
    // reader has taken new firmware.
    const QString bsd = BSDName();
    NotifyProgress(kStepProgress);
    // A cancelled update returns false without a finish text; each failure sends one.
    if (IsCanceled()) return false;
    if (!unmountMyDisk()) {
        sendFinish(false, index);
        return false;
    }

    // The disk is unmounted from here on: every ending that is not cancelled mounts it again.
    const Outcome outcome = flash(image);
    if (outcome == Outcome::Cancelled) return false;
    const bool result = outcome == Outcome::Succeeded;
    mountWholeDisk(bsd);
    for (int k = 0; k < 2; ++k) {
        NotifyProgress(kStepProgress);
        platform::clock().sleepFor(kSecond);
    }
    sendFinish(result, index);
    return result;
}
