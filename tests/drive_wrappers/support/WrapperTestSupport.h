#pragma once
// Shared by the wrappers' tests: the order in which a wrapper's signals arrive, and drive-layer
// objects whose actions raise (standing for a fault deep in the layer).
#include "drive/IOServiceException.h"
#include "drive/MSMedia.h"
#include "drive/MSVolume.h"

#include <QObject>

#include <string>
#include <vector>

namespace wrappertest {

// The names of the signals it was told to follow, in the order they arrived.
class SignalLog {
public:
    template <typename Sender, typename Signal>
    void follow(Sender* sender, Signal signal, const std::string& name) {
        QObject::connect(sender, signal, [this, name] { names.push_back(name); });
    }
    std::vector<std::string> names;
};

[[noreturn]] inline void RaiseLayerFault() {
    throw HXB::IOServiceException("simulated fault", __FILE__, __func__, __LINE__);
}

// A medium (and a volume) whose every action raises the drive layer's exception.
class RaisingMedia final : public HXB::MSMedia {
public:
    using MSMedia::MSMedia;
    bool Mount() override { RaiseLayerFault(); }
    bool Unmount(bool) override { RaiseLayerFault(); }
    bool Unmount(double, bool) override { RaiseLayerFault(); }
    bool Eject() override { RaiseLayerFault(); }
    bool LockExclusive() override { RaiseLayerFault(); }
    bool UnlockExclusive() override { RaiseLayerFault(); }
};

class RaisingVolume final : public HXB::MSVolume {
public:
    using MSVolume::MSVolume;
    bool Mount(const char*) override { RaiseLayerFault(); }
    bool Mount(const HXB::MSURL&) override { RaiseLayerFault(); }
    bool Unmount(bool) override { RaiseLayerFault(); }
    bool Unmount(double, bool) override { RaiseLayerFault(); }
    bool RenameLabel(const char*) override { RaiseLayerFault(); }
    const char* GetMountedPath() override { RaiseLayerFault(); }
};

}  // namespace wrappertest
