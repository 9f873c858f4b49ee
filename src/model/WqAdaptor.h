#pragma once
// The base of every card-reader object. Readers override BSDName (their card medium's disk)
// and UpdateFirmware. Progress of an update goes to the delegate's UpdateInProgress
// (increments adding up to 100), the end to UpdateDidFinished ("%d%d": result digit, reader
// index); every update that was not cancelled sends exactly one finish text.
#include "model/DeviceAbstract.h"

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
};
