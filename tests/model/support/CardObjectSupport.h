#pragma once
// Shared by the tests of the card and reader objects: a manual clock that records every pause
// and can act during one (a disk goes, a property or a folder comes), a delegate that records
// what a format reports, and the medium entry of a simulated disk.
#include "model/cards/DeviceAbstractDelegate.h"

#include "platform/Clock.h"
#include "platform/DeviceTree.h"
#include "platform/Machine.h"
#include "platform/sim/SimMachine.h"

#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace cardtest {

// Sleeping advances time at once (a ManualClock); each pause is recorded, then onPause runs
// with the pause's number (1-based).
class PauseClock final : public platform::Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return m_manual.now(); }
    std::chrono::system_clock::time_point wallNow() const override { return m_manual.wallNow(); }
    long utcOffsetSeconds(std::chrono::system_clock::time_point t) const override {
        return m_manual.utcOffsetSeconds(t);
    }
    void sleepFor(std::chrono::nanoseconds d) override {
        m_manual.sleepFor(d);
        std::size_t number = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_pauses.push_back(d);
            number = m_pauses.size();
        }
        if (onPause) onPause(number);
    }

    // How many pauses of exactly d were made.
    std::size_t pauses(std::chrono::nanoseconds d) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return static_cast<std::size_t>(std::count(m_pauses.begin(), m_pauses.end(), d));
    }
    std::size_t pauses() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pauses.size();
    }

    std::function<void(std::size_t)> onPause;

private:
    platform::ManualClock m_manual;
    mutable std::mutex m_mutex;
    std::vector<std::chrono::nanoseconds> m_pauses;
};

// Records a format's reports; onProgress runs after each progress report is recorded.
class RecordingDelegate final : public DeviceAbstractDelegate {
public:
    void FormatInProgress(int increment) override {
        progress.push_back(increment);
        if (onProgress) onProgress(increment);
    }
    void FormatDidFinished(const QString& result) override { finishes.append(result); }

    std::vector<int> progress;
    QStringList finishes;
    std::function<void(int)> onProgress;
};

// Adds a removable disk of 16 MiB over image (made sparse when missing): a card whose volume,
// when the image holds one, is mounted as it arrives.
inline void addRemovableDisk(platform::sim::SimMachine& machine, const std::string& name, const std::string& image) {
    platform::sim::DiskSpec spec;
    spec.name = name;
    spec.image = image;
    spec.sizeBytes = 16ULL << 20;
    spec.removable = true;
    machine.addDisk(spec);
}

// The whole medium entry ("IOMedia") of the process machine's disk named bsdName; null when
// there is none.
inline platform::DeviceEntry mediumEntry(const std::string& bsdName) {
    platform::EntryMatch match = platform::EntryMatch::byClass("IOMedia");
    match.properties["BSD Name"] = bsdName;
    std::vector<platform::DeviceEntry> found;
    platform::deviceTree().matching(match, found);
    return found.empty() ? platform::DeviceEntry() : found.front();
}

} // namespace cardtest
