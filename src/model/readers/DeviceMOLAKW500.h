#pragma once
// One half of the Thunderbolt card reader (MOLA-KW500): a KR43 reader (the same update and age
// limit) that finds its other half, so that both can be named and updated together.
//
// Over Thunderbolt each half sits below a "pci-bridge"; the other half is below a sibling
// bridge (same parent, same "device-id", another "IOChildIndex"), as a "MOLA-KW500" node whose
// own bridge is at the same height and which has a USB serial number. The identification
// numbers are the bridges' child indices. Otherwise (over USB) the numbers are "locationID"s:
// the partner's location exchanges the last port digit (the first of eight hexadecimal digits
// never changes; 0 and f are passed over) with its partner (1-2, 3-4, 5-6, 7-8, 9-a, b-c, d-e),
// and the pair is the first "MOLA-KW500" at that location that is not below a legacy USB root.
// A half is never its own pair: a location without a port digit to exchange has no partner.
#include "model/readers/DeviceMOLAKR43.h"

class DeviceMOLAKW500 : public DeviceMOLAKR43 {
public:
    // reader: one half's "MOLA-KW500" entry. Reads the USB information, then looks for the pair.
    static std::shared_ptr<DeviceMOLAKW500> initWithService(const platform::DeviceEntry& reader);

    // Looks for the pair anew (Thunderbolt first, then USB).
    void readInformationExKW500();
    bool readThunderBoltInformationExKW500();
    void readUSBInformationExKW500();
    // The first "MOLA-KW500" at the pair's location that is not below a legacy USB root and is
    // not this half; null when none.
    platform::DeviceEntry searchPairUSBAdapter() const;
    // The nearest ancestor named "pci-bridge" (the entry itself not tested) and how many
    // ancestors were visited to reach it; null when none.
    static platform::DeviceEntry getPciBridge(const platform::DeviceEntry& entry, int& height);
    // Whether an ancestor conforms to "AppleUSBLegacyRoot".
    static bool isLegacyRoot(const platform::DeviceEntry& entry);
    // The entry's "USB Serial Number"; a null text when it has none.
    static QString getUSBSerialNumber(const platform::DeviceEntry& entry);
    // The USB location of the other half (see the header comment); location itself when no
    // digit can be exchanged.
    static std::uint32_t pairLocation(std::uint32_t location);

    const QString& serialNumberPair() const { return m_serialNumberPair; }
    const platform::DeviceEntry& pairDevice() const { return m_pairDevice; }
    std::uint32_t identificationNumber() const { return m_IdentificationNumber_Me; }
    std::uint32_t identificationNumberPair() const { return m_IdentificationNumber_Pair; }
    bool isUsbConnected() const { return m_usbConeect; }

    // "<serial>, <serial>" of both halves in the order of their identification numbers (own
    // first over USB when its number is the lower, over Thunderbolt when it is the higher);
    // only the own serial number without a pair.
    QString serialNumberPairText() const;
    // Whether both halves hold a card.
    bool mediaCheck() const;
    // Whether a card medium ("Tavo MOLA-KW500 Media") is below entry; NO for a null entry.
    static bool mediaCheck(const platform::DeviceEntry& entry);

protected:
    friend class DeviceMOLAKR42;
    using DeviceMOLAKR43::DeviceMOLAKR43;

    const char* mediaNodeName() const override;
    const char* logName() const override;

private:
    void clearPair();

    std::uint32_t m_IdentificationNumber_Me = 0;
    std::uint32_t m_IdentificationNumber_Pair = 0;
    QString m_serialNumberPair;
    platform::DeviceEntry m_pairDevice;
    bool m_usbConeect = false;
};
