#pragma once
// The second-generation USB card reader (MOLA-KR42) and the base of the third-generation
// readers (MOLA-KR43, MOLA-KW500): identity from the tree and INQUIRY, the firmware-age test,
// and the rewrite of the reader's serial ROM through its own commands (ReaderRomRecords.h),
// sent on the raw node of the card medium in the reader.
//
// A KR42's ROM is 32 KiB. The update keeps 0x0000-0x0003, 0x000C-0x000F, the reader block
// 0x00A0-0x00BF and 0x7800-0x7FF7, and writes, each write verified by reading it back:
//   1. image 0x0004-0x000B to 0x0004      2. FF FF FF FF to the marker 0x7FFC
//   3. image 0x0010-0x009F to 0x0010      4. image 0x00C0-0x77FF in 15 pieces (2 KiB, the last 1856)
//   5. image 0x000C-0x000F to 0x7FF8      6. the marker 5A A5 AA 55 to 0x7FFC
// (the reader's protocol puts 1 before 2). The marker is FF FF FF FF from 2 until 6 succeeds.
//
// UpdateFirmware runs on a worker thread under the update lock (DeviceAbstract.h). Its progress
// increments add up to 100 on a full run and to 40 when the reader is not reached in vendor
// mode or its ROM cannot be read; the rewrite itself always reports 60. Every ending except a
// cancel at one of its two checks sends exactly one finish text "%d%d" (result digit, index).
// Vendor mode is left at the end of every run that opened the reader. Its waits go through
// platform::clock(). Retry counts come from the resource "OrluneUtilitySettings" (plist), keys
// "KR42FWUpdateEnableVendorRetryCount", "KR42FWUpdateWriteRetryCount",
// "KR42FWUpdateVerifyRetryCount"; a missing file or key, or a value below 1, counts as 1.
//
// Subclasses change the card medium's node name, the firmware-age limit, the ROM size and the
// two ROM steps of the update (rewriteRom, sealRom).
#include "model/readers/WqAdaptor.h"

#include "platform/DeviceTree.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace kivutill {
class CDevice;
class SptiCtrlCommon;
}

class DeviceMOLAKR42 : public WqAdaptor {
public:
    // reader: the reader's "MOLA-KR42" entry. Null when neither "IOSCSIPeripheralDeviceType00"
    // nor "IOSCSIPeripheralDeviceType004KR41" is below it; the media handle is the second when
    // there, else the first. IsExtensionLoaded: the second is there; IsMediaInserted: the card
    // medium is. Reads the USB information before answering.
    static std::shared_ptr<DeviceMOLAKR42> initWithService(const platform::DeviceEntry& reader);
    ~DeviceMOLAKR42() override;

    // The serial number from "USB Serial Number"; INQUIRY when a card is in and the driver is bound.
    void readUSBInformation();
    void Refresh() override;
    // The "BSD Name" of the card medium below the reader; a null text without one.
    QString BSDName() override;

    // INQUIRY on the raw node: vendor @8, product @16, the revision @32-35 split at "."; with two
    // parts the first (an unsigned decimal up to its first non-digit) is the major and, only
    // when that parsed, the second the minor (low 8 bits). YES whenever the command succeeded;
    // NO without a BSD name.
    bool InquiryCommand();
    // Firmware older than 2.12.
    virtual bool IsFWOlderVersion() const;
    std::uint16_t versionMajor() const { return mVersionMajour; }
    std::uint8_t versionMinor() const { return mVersionMinor; }
    const std::array<std::uint8_t, 8>& vendorID() const { return mVendorID; }
    const std::array<std::uint8_t, 16>& productID() const { return mProductID; }

    // Whether this program may write the raw node (a real open for writing).
    bool isWritable();

    // The reader's command channel: the raw node held open for writing.
    class Channel {
    public:
        ~Channel();
        Channel(const Channel&) = delete;
        Channel& operator=(const Channel&) = delete;
        // One command: YES when the reader answered GOOD. An engine failure is logged
        // "<operation> error <reason>" ("<operation> error" for one without a reason) and
        // answers NO.
        bool run(const char* operation, const std::array<std::uint8_t, 12>& cdb, void* data, std::uint32_t length,
                 std::uint32_t flags);

    private:
        friend class DeviceMOLAKR42;
        Channel();
        std::unique_ptr<kivutill::CDevice> m_device;
        std::unique_ptr<kivutill::SptiCtrlCommon> m_control;
    };
    // Opens the channel (for writing unless told); null (logged) when the node cannot be opened.
    std::unique_ptr<Channel> openChannel(bool write = true);

    bool MediaEject(Channel& channel);
    bool EnableVendor(Channel& channel, bool enable);
    bool SROMRead(Channel& channel, std::uint8_t* buffer, std::uint16_t size, std::uint16_t address);
    bool SROMWrite(Channel& channel, const std::uint8_t* data, std::uint16_t size, std::uint16_t address);
    // Up to writeRetryCount + 1 attempts, stopping at the first success; NO at once for a
    // negative count.
    bool SROMWrite(Channel& channel, const std::uint8_t* data, std::uint16_t size, std::uint16_t address,
                   int writeRetryCount);
    // Up to verifyRetryCount + 1 attempts (NO at once for a negative count), each a write with
    // writeRetryCount retries and, when it went, a read-back into a fresh zeroed buffer compared
    // with data ("<op> Verify read error" / "<op> Verify error" logged).
    bool SROMWrite(Channel& channel, const std::uint8_t* data, std::uint16_t size, std::uint16_t address,
                   int writeRetryCount, int verifyRetryCount);
    // The whole ROM into a new file at fileName in reads of 2 KiB. NO when the file cannot be
    // created, or any read or file write fails (the file then holds what was read up to there).
    bool OutputSROMData(Channel& channel, const QString& fileName);

    // Writes image to the reader's ROM; index comes back in the finish text. YES on success.
    bool UpdateFirmware(const QByteArray& image, int index) override;

    struct RetryCounts {
        int enableVendor = 1;
        int write = 1;
        int verify = 1;
    };
    // The counts of the settings resource (see the header comment).
    static RetryCounts retryCounts();

    // The KR42's piecewise rewrite (steps 1-5 of the header comment) from image into the ROM,
    // keeping rom (the ROM as read) equal to what it writes. Progress 60 on every path.
    bool UpdateEEPROM(const QByteArray& image, Channel& channel, int writeRetryCount, int verifyRetryCount,
                      std::vector<std::uint8_t>& rom);

protected:
    DeviceMOLAKR42(platform::DeviceEntry reader, platform::DeviceEntry media);
    // The three-node search of initWithService for an object of class T made on reader.
    template <class T>
    static std::shared_ptr<T> create(const platform::DeviceEntry& reader);
    bool attach(const platform::DeviceEntry& reader);

    // The card medium's node name below the reader.
    virtual const char* mediaNodeName() const;
    // The class name in log lines.
    virtual const char* logName() const;
    virtual std::uint32_t romBytes() const;
    // The shortest image accepted.
    virtual std::uint32_t minimumImageBytes() const;
    // The ROM rewrite after the ROM was read into rom: its success. Progress 60 in all.
    virtual bool rewriteRom(const QByteArray& image, Channel& channel, const RetryCounts& counts,
                            std::vector<std::uint8_t>& rom);
    // After a successful rewrite: the KR42 sets the marker; the result is the update's.
    virtual bool sealRom(Channel& channel, const RetryCounts& counts, std::vector<std::uint8_t>& rom);

    // A verified write of rom[address, address + size) (its bytes already in rom).
    bool writeRomRange(Channel& channel, const RetryCounts& counts, const std::vector<std::uint8_t>& rom,
                       std::uint32_t address, std::uint32_t size);
    void logFailedWrite(int seq) const;

    std::uint16_t mVersionMajour = 0;
    std::uint8_t mVersionMinor = 0;
    std::array<std::uint8_t, 8> mVendorID{};
    std::array<std::uint8_t, 16> mProductID{};

private:
    QString operationName(const char* operation) const;
};

template <class T>
std::shared_ptr<T> DeviceMOLAKR42::create(const platform::DeviceEntry& reader) {
    if (!reader) return nullptr;
    std::shared_ptr<T> self(new T(reader, {}));
    if (!self->attach(reader)) return nullptr;
    return self;
}
