#pragma once
// The base of every card-reader object. Readers override BSDName (their card medium's disk)
// and UpdateFirmware. Progress of an update goes to the delegate's UpdateInProgress
// (increments adding up to 100), the end to UpdateDidFinished ("%d%d": result digit, reader
// index); every update that was not cancelled sends exactly one finish text.
#include "model/cards/DeviceAbstract.h"

#include <QByteArray>
#include <QString>

class WqAdaptor : public DeviceAbstract {
public:
    using DeviceAbstract::DeviceAbstract;

    // A null text in the base.
    QString BSDName() override { return QString(); }
    // Writes image to the reader's firmware; NO without any effect in the base.
    virtual bool UpdateFirmware(const QByteArray& image, int index) {
        (void)image;
        (void)index;
        return false;
    }

    // Delegate calls of an update (UpdateInProgress, UpdateDidFinished).
    void NotifyProgress(int increment) {
        if (auto* d = delegate()) d->UpdateInProgress(increment);
    }
    void SendFinishCondition(const QString& text) {
        if (auto* d = delegate()) d->UpdateDidFinished(text);
    }
    void sendFinish(bool success, int index) {
        SendFinishCondition(QStringLiteral("%1%2").arg(success ? 1 : 0).arg(index));
    }

protected:
    // What the USB readers share. The search below reader for the SCSI nub
    // ("IOSCSIPeripheralDeviceType00"), the nub with the card driver bound
    // ("IOSCSIPeripheralDeviceType004KR41") and the card medium named mediaName: false when
    // neither nub is there; else the media handle is the driver-bound nub when there, else the
    // nub, IsExtensionLoaded tells the driver-bound nub, IsMediaInserted the medium.
    bool findReaderNodes(const platform::DeviceEntry& reader, const char* mediaName);
    // m_serialNumber from the reader's "USB Serial Number" (a number in decimal).
    void readUSBSerialNumber();
    // The "BSD Name" of the medium named mediaName below the reader; a null text without one.
    QString mediaBSDName(const char* mediaName) const;
    // Whether this program may write the raw node (a real open for writing, by the route the
    // commands open it), not what its permission bits say.
    bool canWriteRawNode();
    // "%llu": an unsigned decimal up to the first non-digit, leading blanks skipped.
    static bool parseVersionNumber(const QString& part, unsigned long long& out);
};
