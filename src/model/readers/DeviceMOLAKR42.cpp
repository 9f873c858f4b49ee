/*
 * Replaces the firmware in a card reader's ROM over one open command channel, and can dump that
 * ROM to a file. UpdateFirmware checks the image, unmounts the disk, ejects the medium, enables
 * vendor mode and reads the whole ROM into a copy, which UpdateEEPROM and then sealRom change
 * range by range. Each range goes into the copy, is written from there and read back for
 * comparison. The marker at kMarkerAt is cleared before table and code are written and made valid
 * only once the other ranges are verified, so it must stay the last write.
 */
#include "model/readers/DeviceMOLAKR42.h"

#include "model/base/ModelLog.h"
#include "model/base/PropertyList.h"
#include "model/base/Resources.h"

#include "engine/base/KivUtilityException.h"
#include "engine/device/CDevice.h"
#include "engine/device/OpenDev.h"
#include "engine/scsi/SptiCtrlCommon.h"
#include "platform/ByteOrder.h"
#include "platform/Clock.h"
#include "platform/DeviceNodes.h"
#include "platform/Machine.h"
#include "platform/ReaderRomRecords.h"
#include "platform/Records.h"

#include <QFile>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <map>

namespace {

using namespace platform::kr42;

constexpr std::uint32_t kInquiryBytes = 2048;
constexpr std::uint8_t kInquiryAllocation = 0x28;

constexpr auto kSecond = std::chrono::seconds(1);
constexpr int kStepProgress = 5;

// The KR42 ROM map.
constexpr std::uint32_t kHeaderAt = 0x0004;      // image 0x0004-0x000B
constexpr std::uint32_t kHeaderBytes = 8;
constexpr std::uint32_t kTailSourceAt = 0x000C;  // image 0x000C-0x000F goes to kTailAt
// The four tail bytes fill 0x7FF8-0x7FFB, directly below the marker at 0x7FFC-0x7FFF. They are the
// one range whose place in the ROM differs from its place in the image.
constexpr std::uint32_t kTailAt = 0x7FF8;
constexpr std::uint32_t kTailBytes = 4;
constexpr std::uint32_t kTableAt = 0x0010;       // image 0x0010-0x009F
constexpr std::uint32_t kTableBytes = 0x90;
constexpr std::uint32_t kCodeAt = 0x00C0;        // image 0x00C0-0x77FF in pieces
constexpr std::uint32_t kCodeBytes = 30528;
// The piece count has to fit kRomPieceBytes: 15 pieces cover 30528 bytes only if a piece holds at
// least 2036, and the last one starts inside the range only if a piece holds at most 2180.
constexpr std::uint32_t kCodePieces = 15;
constexpr int kCodeProgressSteps = 8;            // the code pieces report 8 x 5
constexpr std::uint32_t kMarkerAt = 0x7FFC;
constexpr std::array<std::uint8_t, 4> kMarkerCleared{0xFF, 0xFF, 0xFF, 0xFF};
constexpr std::array<std::uint8_t, 4> kMarkerValid{0x5A, 0xA5, 0xAA, 0x55};  // 0x55AAA55A little-endian
// The failure number logged for the final marker write; UpdateEEPROM logs 1 to 5 for its own
// writes.
constexpr int kSealSeq = 7;

// Address and size are 16-bit big-endian at bytes 4-5 and 7-8. Writing the marker, 4 bytes at
// 0x7FFC, puts 7F FC and 00 04 there.
std::array<std::uint8_t, 12> romCdb(std::uint8_t sub, std::uint16_t address, std::uint16_t size) {
    std::array<std::uint8_t, 12> cdb{kOpcode, sub, 0x00, 0x00, 0, 0, 0x00, 0, 0, 0x00, 0x01, 0x01};
    platform::putBe16(cdb.data() + 4, address);
    platform::putBe16(cdb.data() + 7, size);
    return cdb;
}

// The integer values of a property list's top dictionary.
std::map<QString, long long> plistIntegers(const QString& path) {
    std::map<QString, long long> out;
    const auto list = PropertyList::read(path);
    // A list that cannot be read, or whose top is not a dictionary, gives an empty map, which
    // retryCounts turns into its defaults.
    if (!list || list->typeId() != QMetaType::QVariantMap) return out;
    const QVariantMap top = list->toMap();
    for (auto it = top.constBegin(); it != top.constEnd(); ++it)
        if (it->typeId() == QMetaType::LongLong) out[it.key()] = it->toLongLong();
    return out;
}

} // namespace

// ---- the command channel ----

DeviceMOLAKR42::Channel::Channel() = default;

DeviceMOLAKR42::Channel::~Channel() {
    // The control was built on a raw pointer to the device, so it has to go before the device is
    // closed.
    m_control.reset();
    if (m_device) {
        try {
            m_device->Close();
        } catch (const std::exception&) {
            // A close that fails leaves nothing to do.
        }
    }
}

// True only for status 0. Another status returns false without a log line, while an exception is
// logged and also becomes false, so the update steps can work with plain results and still reach
// their closing commands.
bool DeviceMOLAKR42::Channel::run(const char* operation, const std::array<std::uint8_t, 12>& cdb, void* data,
                                  std::uint32_t length, std::uint32_t flags) {
    try {
        kivutill::SF_SENSE_DATA sense{};
        std::uint32_t moved = length;
        return m_control->ExecCommand(cdb.data(), static_cast<std::uint8_t>(cdb.size()), data, moved, &sense, flags) == 0;
    } catch (const kivutill::KivUtilityException& e) {
        ModelLog::write(QStringLiteral("%1 error %2").arg(QString::fromLatin1(operation), QString::fromUtf8(e.what())));
    } catch (const std::exception& e) {
        ModelLog::write(QStringLiteral("%1 error %2").arg(QString::fromLatin1(operation), QString::fromUtf8(e.what())));
    } catch (...) {
        ModelLog::write(QStringLiteral("%1 error").arg(QString::fromLatin1(operation)));
    }
    return false;
}

// ---- the object ----

DeviceMOLAKR42::DeviceMOLAKR42(platform::DeviceEntry reader, platform::DeviceEntry media)
    : WqAdaptor(std::move(reader), std::move(media)) {}

DeviceMOLAKR42::~DeviceMOLAKR42() = default;

std::shared_ptr<DeviceMOLAKR42> DeviceMOLAKR42::initWithService(const platform::DeviceEntry& reader) {
    return create<DeviceMOLAKR42>(reader);
}

// Without the reader's nodes nothing is read and the caller gets false.
bool DeviceMOLAKR42::attach(const platform::DeviceEntry& reader) {
    if (!findReaderNodes(reader, mediaNodeName())) return false;
    readUSBInformation();
    return true;
}

const char* DeviceMOLAKR42::mediaNodeName() const { return "Tavo MOLA-KR42 Media"; }
const char* DeviceMOLAKR42::logName() const { return "DeviceMOLAKR42"; }
std::uint32_t DeviceMOLAKR42::romBytes() const { return kKR42RomBytes; }
// The end of the code range, 0x00C0 + 30528 = 30720 (0x7800). UpdateEEPROM reads the image at
// fixed offsets up to that point and does no length check of its own.
std::uint32_t DeviceMOLAKR42::minimumImageBytes() const { return kCodeAt + kCodeBytes; }

QString DeviceMOLAKR42::operationName(const char* operation) const {
    return QStringLiteral("%1::%2").arg(QString::fromLatin1(logName()), QString::fromLatin1(operation));
}

void DeviceMOLAKR42::readUSBInformation() {
    readUSBSerialNumber();
    if (m_isLoadKivMemory && m_isLoadExtension) InquiryCommand();
}

void DeviceMOLAKR42::Refresh() { readUSBInformation(); }

QString DeviceMOLAKR42::BSDName() { return mediaBSDName(mediaNodeName()); }

bool DeviceMOLAKR42::InquiryCommand() {
    if (BSDName().isEmpty()) return false;
    std::unique_ptr<Channel> channel = openChannel(false);
    if (!channel) return false;
    std::vector<std::uint8_t> reply(kInquiryBytes, 0);
    // The 40 bytes asked for include the revision text at bytes 32 to 35, from which the version
    // is read.
    const std::array<std::uint8_t, 12> cdb{0x12, 0x00, 0x00, 0x00, kInquiryAllocation};
    if (!channel->run(operationName("InquiryCommand").toLatin1().constData(), cdb, reply.data(), kInquiryBytes,
                      platform::SCCMD_READ))
        return false;
    std::copy_n(reply.begin() + 8, mVendorID.size(), mVendorID.begin());
    std::copy_n(reply.begin() + 16, mProductID.size(), mProductID.begin());
    const char* revision = reinterpret_cast<const char*>(reply.data() + 32);
    const QStringList parts = QString::fromLatin1(revision, static_cast<int>(strnlen(revision, 4))).split(QLatin1Char('.'));
    unsigned long long major = 0;
    unsigned long long minor = 0;
    // The major is stored as soon as it parses, and the minor only if it parses too: "2.12" gives
    // 2 and 12. The method's result tells that the command was answered, not that a version was
    // found.
    if (parts.size() >= 2 && parseVersionNumber(parts[0], major)) {
        mVersionMajour = static_cast<std::uint16_t>(major);
        if (parseVersionNumber(parts[1], minor)) mVersionMinor = static_cast<std::uint8_t>(minor);
    }
    return true;
}

// 2.11 counts as older; 2.12 and 3.0 do not.
bool DeviceMOLAKR42::IsFWOlderVersion() const { return mVersionMajour < 2 || (mVersionMajour == 2 && mVersionMinor < 12); }

bool DeviceMOLAKR42::isWritable() { return canWriteRawNode(); }

std::unique_ptr<DeviceMOLAKR42::Channel> DeviceMOLAKR42::openChannel(bool write) {
    const std::string path = rawDeviceFilePath().toStdString();
    // If the open throws, the channel is destroyed on return with no control set, and its
    // destructor swallows whatever closing the device may throw.
    std::unique_ptr<Channel> channel(new Channel());
    try {
        channel->m_device = std::make_unique<kivutill::CDevice>();
        channel->m_device->Open(path.c_str(), write);
        channel->m_control = std::make_unique<kivutill::SptiCtrlCommon>(channel->m_device.get(), 0);
        return channel;
    } catch (const std::exception& e) {
        ModelLog::write(QStringLiteral("%1 error %2").arg(operationName("openChannel"), QString::fromUtf8(e.what())));
    }
    return nullptr;
}

bool DeviceMOLAKR42::MediaEject(Channel& channel) {
    const std::array<std::uint8_t, 12> cdb{kStartStopUnit, 0x00, 0x00, 0x00, kEjectFlags};
    return channel.run(operationName("MediaEject").toLatin1().constData(), cdb, nullptr, 0, platform::SCCMD_NONE);
}

// The same command turns vendor mode on and off; only the flag byte differs, and the key goes
// along both times.
bool DeviceMOLAKR42::EnableVendor(Channel& channel, bool enable) {
    std::array<std::uint8_t, 12> cdb{kOpcode, kVendorMode};
    std::memcpy(cdb.data() + 2, kVendorKey, kVendorKeyBytes);
    cdb[kVendorFlagOffset] = enable ? 0x01 : 0x00;
    return channel.run(operationName("EnableVendor").toLatin1().constData(), cdb, nullptr, 0, platform::SCCMD_NONE);
}

bool DeviceMOLAKR42::SROMRead(Channel& channel, std::uint8_t* buffer, std::uint16_t size, std::uint16_t address) {
    return channel.run(operationName("SROMRead").toLatin1().constData(), romCdb(kRomRead, address, size), buffer, size,
                       platform::SCCMD_READ);
}

bool DeviceMOLAKR42::SROMWrite(Channel& channel, const std::uint8_t* data, std::uint16_t size, std::uint16_t address) {
    // The channel only reads from the buffer of a write.
    return channel.run(operationName("SROMWrite").toLatin1().constData(), romCdb(kRomWrite, address, size),
                       const_cast<std::uint8_t*>(data), size, platform::SCCMD_WRITE);
}

// The count is of retries after the first try: 1 allows two writes, 0 allows one, and a negative
// count sends nothing and fails.
bool DeviceMOLAKR42::SROMWrite(Channel& channel, const std::uint8_t* data, std::uint16_t size, std::uint16_t address,
                               int writeRetryCount) {
    if (writeRetryCount < 0) return false;
    for (int attempt = 0; attempt <= writeRetryCount; ++attempt)
        if (SROMWrite(channel, data, size, address)) return true;
    return false;
}

// Each round writes, reads the range back and compares; a failed read or a mismatch starts the
// next round with a fresh write. The counts multiply: with 1 and 1 there are two rounds of up to
// two writes, so at most four writes and two reads.
bool DeviceMOLAKR42::SROMWrite(Channel& channel, const std::uint8_t* data, std::uint16_t size, std::uint16_t address,
                               int writeRetryCount, int verifyRetryCount) {
    if (verifyRetryCount < 0) return false;
    const QString op = operationName("SROMWrite");
    for (int attempt = 0; attempt <= verifyRetryCount; ++attempt) {
        if (!SROMWrite(channel, data, size, address, writeRetryCount)) continue;
        std::vector<std::uint8_t> back(size, 0);
        if (!SROMRead(channel, back.data(), size, address)) {
            ModelLog::write(QStringLiteral("%1 Verify read error").arg(op));
            continue;
        }
        if (std::memcmp(back.data(), data, size) != 0) {
            ModelLog::write(QStringLiteral("%1 Verify error").arg(op));
            continue;
        }
        return true;
    }
    return false;
}

bool DeviceMOLAKR42::OutputSROMData(Channel& channel, const QString& fileName) {
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    bool ok = true;
    std::vector<std::uint8_t> piece(kRomPieceBytes);
    for (std::uint32_t at = 0; at < romBytes(); at += kRomPieceBytes) {
        // Cleared before each read, so that a piece that cannot be read does not repeat the one
        // before it. It is still written to the file, which keeps later pieces at their ROM
        // offsets, while the result becomes false.
        std::fill(piece.begin(), piece.end(), 0);
        if (!SROMRead(channel, piece.data(), static_cast<std::uint16_t>(kRomPieceBytes), static_cast<std::uint16_t>(at)))
            ok = false;
        if (file.write(reinterpret_cast<const char*>(piece.data()), kRomPieceBytes) != kRomPieceBytes) ok = false;
    }
    file.close();
    // QFile buffers what it is given, so the error state is looked at after the close as well as
    // after each write.
    return ok && file.error() == QFileDevice::NoError;
}

DeviceMOLAKR42::RetryCounts DeviceMOLAKR42::retryCounts() {
    const auto values = plistIntegers(Resources::path(QStringLiteral("OrluneUtilitySettings"), QStringLiteral("plist")));
    const auto count = [&](const char* key) {
        auto it = values.find(QString::fromLatin1(key));
        // A missing key or a value below 1 counts as 1, and large values stop at 1000: 0 gives 1,
        // 3 gives 3 and 5000 gives 1000.
        return it == values.end() || it->second < 1 ? 1 : static_cast<int>(std::min<long long>(it->second, 1000));
    };
    RetryCounts c;
    c.enableVendor = count("KR42FWUpdateEnableVendorRetryCount");
    c.write = count("KR42FWUpdateWriteRetryCount");
    c.verify = count("KR42FWUpdateVerifyRetryCount");
    return c;
}

void DeviceMOLAKR42::logFailedWrite(int seq) const {
    ModelLog::write(QStringLiteral("%1 error SROMWrite failed seq=%2").arg(operationName("UpdateFirmware")).arg(seq));
}

// The address serves both as the offset in the ROM copy and as the target in the reader, so the
// copy must cover address + size. The written bytes are verified.
bool DeviceMOLAKR42::writeRomRange(Channel& channel, const RetryCounts& counts, const std::vector<std::uint8_t>& rom,
                                   std::uint32_t address, std::uint32_t size) {
    return SROMWrite(channel, rom.data() + address, static_cast<std::uint16_t>(size), static_cast<std::uint16_t>(address),
                     counts.write, counts.verify);
}

// Expects an image of at least minimumImageBytes() and a copy reaching past the marker. It writes
// header, cleared marker, table, code and tail in that order and stops at the first range that
// fails. The ROM's bytes at 0x0000-0x0003, 0x000C-0x000F and 0x00A0-0x00BF are not written.
// Progress adds up to 60 on every path: 5 + 5 + 10 for the first three writes and 40 for the code.
bool DeviceMOLAKR42::UpdateEEPROM(const QByteArray& image, Channel& channel, int writeRetryCount, int verifyRetryCount,
                                  std::vector<std::uint8_t>& rom) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(image.constData());
    const RetryCounts counts{0, writeRetryCount, verifyRetryCount};
    // Each write puts its bytes into the ROM copy, then writes them from there.
    const auto put = [&](std::uint32_t to, const std::uint8_t* from, std::uint32_t size) {
        std::memcpy(rom.data() + to, from, size);
        return writeRomRange(channel, counts, rom, to, size);
    };
    // The rest of the 60 after a failure at the first three writes.
    const auto failEarly = [&](std::initializer_list<int> steps, int seq) {
        for (int p : steps) NotifyProgress(p);
        logFailedWrite(seq);
        return false;
    };

    const bool header = put(kHeaderAt, bytes + kHeaderAt, kHeaderBytes);
    NotifyProgress(kStepProgress);
    // The header's 5 is already reported, so 5 + 10 + 40 completes the 60.
    if (!header) return failEarly({5, 10, 40}, 1);
    // Clearing the marker comes before the table and the code, so a rewrite that breaks off in
    // them leaves FF FF FF FF there instead of the valid pattern.
    if (!put(kMarkerAt, kMarkerCleared.data(), kMarkerCleared.size())) return failEarly({5, 10, 40}, 2);
    NotifyProgress(kStepProgress);
    if (!put(kTableAt, bytes + kTableAt, kTableBytes)) return failEarly({10, 40}, 3);
    NotifyProgress(10);

    int steps = 0;
    bool written = true;
    for (std::uint32_t i = 0; i < kCodePieces; ++i) {
        const std::uint32_t at = kCodeAt + i * kRomPieceBytes;
        // The last piece is cut to what is left of the code range.
        const std::uint32_t size = std::min(kRomPieceBytes, kCodeAt + kCodeBytes - at);
        written = put(at, bytes + at, size);
        // Pieces 2, 4 and so on to 14 report 5 each, which makes seven steps; the eighth comes
        // after the loop. The report precedes the failure check, so a failed even piece counts
        // too.
        if (i % 2 == 0 && i != 0 && steps < kCodeProgressSteps) {
            NotifyProgress(kStepProgress);
            ++steps;
        }
        if (!written) {
            logFailedWrite(4);
            break;
        }
    }
    // Brings the code's share to 40 in each case: a failure at piece 5 has reported two steps, so
    // 6 x 5 = 30 follow.
    if (steps < kCodeProgressSteps) NotifyProgress(kStepProgress * (kCodeProgressSteps - steps));
    if (!written) return false;
    if (!put(kTailAt, bytes + kTailSourceAt, kTailBytes)) {
        logFailedWrite(5);
        return false;
    }
    return true;
}

bool DeviceMOLAKR42::rewriteRom(const QByteArray& image, Channel& channel, const RetryCounts& counts,
                                std::vector<std::uint8_t>& rom) {
    return UpdateEEPROM(image, channel, counts.write, counts.verify, rom);
}

// Must run only after a complete rewrite, since it puts the valid marker back; UpdateFirmware
// calls it only when rewriteRom returned true.
bool DeviceMOLAKR42::sealRom(Channel& channel, const RetryCounts& counts, std::vector<std::uint8_t>& rom) {
    std::copy(kMarkerValid.begin(), kMarkerValid.end(), rom.begin() + kMarkerAt);
    if (writeRomRange(channel, counts, rom, kMarkerAt, kMarkerValid.size())) return true;
    logFailedWrite(kSealSeq);
    return false;
}

bool DeviceMOLAKR42::UpdateFirmware(const QByteArray& image, int index) {
    // Declared first and so destroyed last: the channel opened below is closed before the lock is
    // released.
    const OperationLock operation = beginOperation();
    std::vector<std::uint8_t> rom(romBytes(), 0);
    const RetryCounts counts = retryCounts();
    const QString op = operationName("UpdateFirmware");

    // Checked before the disk is touched: 30719 bytes are refused, 30720 are accepted.
    if (static_cast<std::uint64_t>(image.size()) < minimumImageBytes()) {
        ModelLog::write(QStringLiteral("%1 error FWFile size error size=0x%2")
                            .arg(op)
                            .arg(static_cast<qulonglong>(image.size()), 0, 16));
        sendFinish(false, index);
        return false;
    }
    NotifyProgress(kStepProgress);
    if (IsCanceled()) return false;
    if (!unmountMyDisk()) {
        // The report is "0" followed by the index, "03" for index 3, and the log line quotes the
        // same text.
        const QString report = QStringLiteral("0%1").arg(index);
        SendFinishCondition(report);
        ModelLog::write(QStringLiteral("%1 error Media unmount failed. result=%2").arg(op, report));
        return false;
    }
    if (!isWritable()) {
        sendFinish(false, index);
        return false;
    }
    NotifyProgress(kStepProgress);
    // The last point where a cancel is noticed; from here the update runs through to its finish
    // text.
    if (IsCanceled()) return false;

    std::unique_ptr<Channel> channel = openChannel();
    if (!channel) {
        sendFinish(false, index);
        return false;
    }
    const bool ejected = MediaEject(*channel);
    NotifyProgress(kStepProgress);
    bool vendor = false;
    // Vendor mode is tried only after a successful eject, and a count of 1 allows two tries.
    for (int attempt = 0; ejected && !vendor && attempt <= counts.enableVendor; ++attempt)
        vendor = EnableVendor(*channel, true);
    NotifyProgress(kStepProgress);

    bool rewritten = false;
    if (vendor) {
        // The whole ROM is read before the first write, and one failed piece ends the update with
        // the ROM unchanged. A run that gets as far as rewriteRom has reported 20 by then; the 60
        // from there and the 20 below make 100.
        bool read = true;
        for (std::uint32_t at = 0; read && at < romBytes(); at += kRomPieceBytes)
            read = SROMRead(*channel, rom.data() + at, static_cast<std::uint16_t>(kRomPieceBytes),
                            static_cast<std::uint16_t>(at));
        if (read) rewritten = rewriteRom(image, *channel, counts, rom);
    }
    NotifyProgress(kStepProgress);
    const bool result = rewritten && sealRom(*channel, counts, rom);
    NotifyProgress(kStepProgress);
    // Sent whether or not the rewrite succeeded, so a failed update also asks the reader to leave
    // vendor mode.
    EnableVendor(*channel, false);
    for (int k = 0; k < 2; ++k) {
        NotifyProgress(kStepProgress);
        platform::clock().sleepFor(kSecond);
    }
    sendFinish(result, index);
    return result;
}
