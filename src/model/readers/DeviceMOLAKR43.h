#pragma once
// The third-generation USB card reader (MOLA-KR43), and the base of the Thunderbolt reader's
// halves: the KR42 reader with a 48 KiB serial ROM that its update rewrites whole, in 24
// verified pieces of 2 KiB, without a validity marker. The reader-specific 32-byte block is
// kept: ROM byte 2 = 06 takes it from 0x00A0, 66 from 0x0100; it goes into the written copy at
// 0x0100-0x011F and 0x80A0-0x80BF (any other value: the image is written as it is). Progress 5
// after every written odd piece (60 for all 24). Firmware older than 2.16 is too old.
#include "model/readers/DeviceMOLAKR42.h"

class DeviceMOLAKR43 : public DeviceMOLAKR42 {
public:
    // reader: the reader's "MOLA-KR43" entry (see DeviceMOLAKR42::initWithService).
    static std::shared_ptr<DeviceMOLAKR43> initWithService(const platform::DeviceEntry& reader);

    // Firmware older than 2.16.
    bool IsFWOlderVersion() const override;

    // The image copy the update writes: the image's first 48 KiB with the reader block of rom
    // (the ROM as read) put in place as its byte 2 says.
    static std::vector<std::uint8_t> romCopy(const QByteArray& image, const std::vector<std::uint8_t>& rom);

protected:
    friend class DeviceMOLAKR42;
    using DeviceMOLAKR42::DeviceMOLAKR42;

    const char* mediaNodeName() const override;
    const char* logName() const override;
    std::uint32_t romBytes() const override;
    std::uint32_t minimumImageBytes() const override;
    bool rewriteRom(const QByteArray& image, Channel& channel, const RetryCounts& counts,
                    std::vector<std::uint8_t>& rom) override;
    bool sealRom(Channel& channel, const RetryCounts& counts, std::vector<std::uint8_t>& rom) override;
};
