#pragma once
// The first-generation USB card reader (MOLA-KR41): its USB serial number, its firmware
// version, and the update of its firmware through the reader's vendor commands (opcode 0xFC,
// 12-byte blocks, sent on the raw node of the card medium in the reader):
//   version       FC 00 C3, 16 bytes in: the text "M.mm" in the first four
//   INQUIRY       12 00 00 00 28 00, 2048 bytes in: vendor @8 (8 bytes), product @16 (16)
//   start update  FC 00 C0, 4 bytes in: the division size, big-endian (anything but 65536 is
//                 logged and replaced by 65536)
//   flash write   FC 00 C2 k <chunk size + 1024, BE32> 00 00 00 00, data out: a 1024-byte
//                 header ("PelorinFirmware ", vendor, product, "1006", 63 checksums, one byte
//                 sum per KiB of the chunk) then the chunk
//   end update    FC 00 C1, no data
//
// An image of L bytes goes in n = ceil(L / 65536) chunks of C bytes, C = ceil(L / n) rounded
// up to whole KiB; chunk i carries the image bytes [i*C, min((i+1)*C, L)), zero-padded to C,
// with sequence count (i + 1) mod 256. Every byte of the image reaches the reader; lengths
// that are multiples of 65536 go in chunks of 65536.
//
// UpdateFirmware runs on a worker thread under the update lock (DeviceAbstract.h), reports
// progress increments adding up to 100 and, unless cancelled, exactly one finish text. Its
// fixed waits go through platform::clock().
#include "model/readers/WqAdaptor.h"

#include "platform/DeviceTree.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>

class DeviceMOLAKR41 : public WqAdaptor {
public:
    // reader: the reader's "MOLA-KR41" entry. Null when neither the reader's SCSI nub
    // ("IOSCSIPeripheralDeviceType00") nor the nub with the card driver bound
    // ("IOSCSIPeripheralDeviceType004KR41") is below it. The media handle is the driver-bound
    // nub when there is one; IsExtensionLoaded: that nub is there; IsMediaInserted: the card
    // medium "Tavo MOLA-KR41 Media" is. Reads the USB information before answering.
    static std::shared_ptr<DeviceMOLAKR41> initWithService(const platform::DeviceEntry& reader);

    // The serial number from the reader's "USB Serial Number"; the firmware version when a card
    // is in and the card driver is bound.
    void readUSBInformation();
    void Refresh() override;
    // The "BSD Name" of the card medium below the reader; a null text without one.
    QString BSDName() override;

    // Reads the firmware version: the reply's first four bytes split at "."; each of the first
    // two parts read as an unsigned decimal up to its first non-digit ("1.6x" is 1 and 6). NO
    // (version unchanged) without a BSD name, on a failed command, or when a part does not parse.
    bool GetFWVersion();
    // Whether the reader's firmware (major, minor) is below (major, minor).
    bool IsFWOlderVersion(std::uint16_t major, std::uint8_t minor) const;
    std::uint16_t versionMajor() const { return mVersionMajour; }
    std::uint16_t versionMinor() const { return mVersionMinor; }

    bool InquiryCommand();
    bool StartUpdateCommand();
    // chunk: size bytes (size a multiple of 1024, at most 65536); checksums: one per KiB, the
    // first 63 are sent. Unmounts the card's disk first; NO without a BSD name or when the
    // unmount is refused.
    bool FlashWriteCommand(const std::uint8_t* chunk, std::uint32_t size, const std::array<std::uint8_t, 64>& checksums,
                           std::uint8_t count);
    bool EndUpdateCommand();
    // Whether this program may write the raw node (a real open for writing, by the route the
    // flash write opens it), not what its permission bits say.
    bool isWritable();

    // Writes image to the reader's firmware; index comes back in the finish text. YES on success.
    bool UpdateFirmware(const QByteArray& image, int index) override;

    std::uint64_t divisionSize() const { return mDivSize; }
    const std::array<std::uint8_t, 8>& vendorID() const { return mVendorID; }
    const std::array<std::uint8_t, 16>& productID() const { return mProductID; }

private:
    DeviceMOLAKR41(platform::DeviceEntry reader, platform::DeviceEntry media);
    // One reader command on the raw node (opened for writing when write is set): the SCSI status
    // (0 good), or -1 when nothing was answered (no node, an open or transport failure; logged
    // "<operation> error <reason>").
    int send(const char* operation, const std::array<std::uint8_t, 12>& cdb, void* data, std::uint32_t length,
             std::uint32_t flags, bool write);
    enum class Outcome { Cancelled, Failed, Succeeded };
    // The update once the disk is unmounted, up to the settle: write check, INQUIRY, start,
    // the chunks, end (sent once the start was accepted, whether or not every chunk went).
    Outcome flash(const QByteArray& image);
    // Every chunk of image (see the header comment); false at the first refused write.
    bool writeChunks(const QByteArray& image);

    std::uint16_t mVersionMajour = 0;
    std::uint16_t mVersionMinor = 0;
    std::uint64_t mDivSize = 0;
    std::array<std::uint8_t, 8> mVendorID{};
    std::array<std::uint8_t, 16> mProductID{};
    std::array<std::uint8_t, 4> mUpdateVersion{};
};
