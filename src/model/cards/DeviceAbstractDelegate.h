#pragma once
// Receivers of a card's format and a reader's firmware update. The operation runs on a worker
// thread; these are called on that thread, in order, and must not block it. Every method has a
// no-op default, so a receiver implements only what it listens to.
//
// Progress values are increments: the receiver adds them to its running total (a whole format
// or update adds up to 100, or 98 for a card in the PCIe slot). A finish text is "%d%d": the
// result digit (1 success, 0 failure) followed by the media or reader index the operation was
// started with. Every operation that was not cancelled sends exactly one finish text; a
// cancelled one may end without any (the receiver ends the run itself).
#include <QString>

class DeviceAbstractDelegate {
public:
    virtual ~DeviceAbstractDelegate() = default;
    virtual void FormatInProgress(int increment) { (void)increment; }
    virtual void FormatDidFinished(const QString& result) { (void)result; }
    virtual void UpdateInProgress(int increment) { (void)increment; }
    virtual void UpdateDidFinished(const QString& result) { (void)result; }
};
