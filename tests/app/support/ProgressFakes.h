#pragma once
// Shared by the progress panel's tests and the dialogs' tests: cards and readers whose format or
// update follows a script on the worker thread that drives them (progress increments, an end
// report or none, a throw, a hold that lasts until cancelled), under the device's own
// lock-and-cancel protocol; and a view that records what the panel showed.
#include "app/core/Panel_Progress.h"

#include "model/cards/WqMedia.h"
#include "model/readers/WqAdaptor.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace progresstest {

struct Script {
    std::vector<int> progress{50, 50};   // increments, in order
    std::optional<bool> finish = true;   // the end report's result; none: no end report
    bool throws = false;                 // throws after the progress
    bool holdUntilCancelled = false;     // after the progress, waits for a cancel (then no end report)
    int lingerMs = 0;                    // a held item's time from the cancel to its return
    int holdLimitMs = 0;                 // > 0: a hold with no cancel by then completes the item
    // Between being made the running item and taking its operation's lock, waits until it has
    // seen a cancel (the window in which a single cancel is dropped by the operation's start).
    bool cancelBeforeLock = false;
};

// The operation both fakes run (T: a WqMedia or a WqAdaptor, whose NotifyProgress and
// sendFinish reach the delegate of the operation's kind).
template <class Device>
class Scripted {
public:
    std::atomic<int> calls{0};
    std::atomic<bool> holding{false};  // held, waiting for a cancel
    std::atomic<int> lastIndex{-1};
    std::atomic<bool> entered{false};    // the call began (before its operation's lock)
    std::atomic<bool> ranToEnd{false};   // a held item that no cancel reached completed

protected:
    // The window before the operation's lock: the cancel lands there, then the call goes on.
    void beforeLock(Device& device, const Script& script) {
        entered = true;
        if (!script.cancelBeforeLock) return;
        while (!device.IsCanceled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    bool play(Device& device, const Script& script, int index) {
        ++calls;
        lastIndex = index;
        for (int p : script.progress) device.NotifyProgress(p);
        if (script.throws) throw std::runtime_error("scripted failure");
        if (script.holdUntilCancelled) {
            holding = true;
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(script.holdLimitMs);
            while (!device.IsCanceled()) {
                if (script.holdLimitMs > 0 && std::chrono::steady_clock::now() >= until) {
                    holding = false;
                    ranToEnd = true;
                    device.sendFinish(true, index);
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            holding = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(script.lingerMs));
            // Late reports of a cancelled item: the panel must ignore them.
            device.NotifyProgress(10);
            device.sendFinish(true, index);
            return false;
        }
        if (script.finish) device.sendFinish(*script.finish, index);
        return script.finish.value_or(false);
    }
};

class ScriptedCard final : public WqMedia, public Scripted<WqMedia> {
public:
    ScriptedCard(const QString& serial, Script s) : WqMedia(platform::DeviceEntry(), platform::DeviceEntry()), script(std::move(s)) {
        m_serialNumber = serial;
    }
    bool ExecuteFormat(int type, int option, int index) override {
        beforeLock(*this, script);
        const OperationLock lock = beginOperation();
        lastType = type;
        lastOption = option;
        return play(*this, script, index);
    }
    void setSeries(const QString& series) { m_seriesName = series; }
    void setFreeSize(std::uint64_t bytes) { m_mediaSysInfo.freeSize = bytes; }
    Script script;
    std::atomic<int> lastType{-1};
    std::atomic<int> lastOption{-1};
};

class ScriptedReader final : public WqAdaptor, public Scripted<WqAdaptor> {
public:
    ScriptedReader(const QString& serial, Script s) : WqAdaptor(platform::DeviceEntry(), platform::DeviceEntry()), script(std::move(s)) {
        m_serialNumber = serial;
    }
    bool UpdateFirmware(const QByteArray& image, int index) override {
        beforeLock(*this, script);
        const OperationLock lock = beginOperation();
        {
            std::lock_guard<std::mutex> guard(m_imageMutex);
            m_image = image;
        }
        return play(*this, script, index);
    }
    QByteArray image() const {
        std::lock_guard<std::mutex> guard(m_imageMutex);
        return m_image;
    }
    Script script;

private:
    mutable std::mutex m_imageMutex;
    QByteArray m_image;
};

// What the panel showed, in order.
class RecordingView final : public ProgressPanelView {
public:
    void showPanel(const QString& t, const QString& m) override {
        ++shows;
        title = t;
        message = m;
    }
    void setProgress(int bar, double value) override {
        bars.push_back(bar);
        lastValue = value;
    }
    void setStopping() override { ++stopping; }
    void hidePanel() override { ++hides; }

    int shows = 0, hides = 0, stopping = 0;
    QString title, message;
    std::vector<int> bars;
    double lastValue = 0;
};

} // namespace progresstest
