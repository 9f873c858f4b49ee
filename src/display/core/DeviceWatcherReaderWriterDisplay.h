#pragma once
// The display program's reader watcher: finds the connected readers of every kind in the device
// tree, makes one model per physical reader, watches readers and card media for removal and
// new arrivals, and asks the window for a rebuild.
//
// Eleven kinds are watched (the Q88 by two classes; KW500, KR41, KR42, KR43 by name; five card
// media by name). Every entry one of them delivers goes through the nine matching rules in
// order (matchEntry). Entries present when startWatcher runs are the list being built and ask
// for no rebuild; an arrival or a removal afterwards asks for one. Requests are coalesced: one
// rebuild is posted through the dispatcher after the deliveries that asked for it have run, and
// never runs inside startWatcher (no re-entrant rebuild).
//
// KW500 halves are grouped into readers by their chain: over Thunderbolt by the depth-1
// switch's registry path with the reader's depth in the chain, over USB by the location of the
// hub both halves hang on (the last non-zero hexadecimal port digit of the locationID, the bus
// byte excepted, is the port).
// Chains are listed in the order of their root paths.
#include "display/core/AdaptorModel.h"

#include "platform/DeviceTree.h"
#include "platform/Dispatcher.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class DeviceWatcherReaderWriterDisplay {
public:
    // A KW500 half's place: bus number (the slot rule's), root path of its chain or hub, depth
    // in the chain (0 on USB).
    struct KW500Place {
        int busNumber = 0;
        std::string rootPath;
        int depth = 0;
        bool usb = false;
    };

    DeviceWatcherReaderWriterDisplay(platform::DeviceTree& tree, platform::Dispatcher& dispatcher,
                                     DisplayServices& services);
    ~DeviceWatcherReaderWriterDisplay();
    DeviceWatcherReaderWriterDisplay(const DeviceWatcherReaderWriterDisplay&) = delete;
    DeviceWatcherReaderWriterDisplay& operator=(const DeviceWatcherReaderWriterDisplay&) = delete;

    // Called (through the dispatcher, once per burst of changes) when the list must be rebuilt.
    void setStatusChanged(std::function<void()> callback) { m_statusChanged = std::move(callback); }

    // Stops watching, drops every model, and enumerates and watches again.
    void startWatcher();
    bool stopWatcher();

    std::vector<AdaptorModel*> Q88Devices() const;
    // Built on each call: chains in root-path order; within a chain by depth from 6 down to 0;
    // a model of depth 1-6 gets cascade count n and number n - k + 1 (k-th taken), depth 0 none;
    // other depths are not listed.
    std::vector<AdaptorModel*> KW500Devices() const;
    std::vector<AdaptorModel*> KR43Devices() const;
    std::vector<AdaptorModel*> KR42Devices() const;
    std::vector<AdaptorModel*> KR41Devices() const;

    // The nine rules for one entry; answers whether one accepted it.
    bool matchEntry(const platform::DeviceEntry& entry);

    // KW500 placement (pure reads of the tree).
    std::optional<KW500Place> placeOnThunderbolt(const platform::DeviceEntry& device) const;
    std::optional<KW500Place> placeOnUsb(const platform::DeviceEntry& device) const;
    bool isLegacyRoot(const platform::DeviceEntry& service) const;

    // Rebuilds requested and posted so far (tests).
    int statusChangesPosted() const { return m_posted; }

private:
    struct Kind;
    bool watch(const platform::DeviceEntry& entry);
    bool getKW500(const platform::DeviceEntry& device);
    void setKW500(const platform::DeviceEntry& device, const KW500Place& place);
    void deleteKW500WithDevice(const platform::DeviceEntry& device);
    template <class Model> void dropModelOf(std::vector<std::unique_ptr<Model>>& list, const platform::DeviceEntry& e);
    void requestStatusChange();

    platform::DeviceTree& m_tree;
    platform::Dispatcher& m_dispatcher;
    DisplayServices& m_services;
    std::function<void()> m_statusChanged;
    std::vector<std::unique_ptr<platform::Notification>> m_subscriptions;
    std::map<std::string, std::vector<std::unique_ptr<KW500Model>>> m_KW500PairDic;
    std::vector<std::unique_ptr<KR43Model>> m_KR41Array;
    std::vector<std::unique_ptr<KR43Model>> m_KR42Array;
    std::vector<std::unique_ptr<KR43Model>> m_KR43Array;
    std::vector<std::unique_ptr<Q88Model>> m_Q88Array;
    // Models taken off the lists between two starts: the window may still show them until the
    // rebuild that follows, so they live until the next start.
    std::vector<std::unique_ptr<KW500Model>> m_retired;
    bool m_starting = false;
    bool m_pending = false;
    int m_posted = 0;
    std::shared_ptr<bool> m_alive;
};
