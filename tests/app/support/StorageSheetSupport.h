#pragma once
// The storage format sheets under test: an inhibitor that counts, a format target that does as
// scripted on the sheet's worker, a window that is only an event loop, and a watchdog that turns
// a hang into a failed run.
#include "app/core/KeepAwakeInhibitor.h"
#include "app/core/StorageFormatSheet.h"

#include "model/storage/FormatProcessCallback.h"
#include "model/storage/StorageFormatControl.h"

#include <QEventLoop>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sheettest {

class CountingInhibitor final : public KeepAwakeInhibitor {
public:
    bool acquire(const QString& reason) override {
        lastReason = reason;
        acquires.fetch_add(1);
        if (refuse) return false;
        held.store(true);
        return true;
    }
    void release() override {
        releases.fetch_add(1);
        held.store(false);
    }
    std::atomic<int> acquires{0};
    std::atomic<int> releases{0};
    std::atomic<bool> held{false};
    bool refuse = false;
    QString lastReason;
};

// A disk or volume as far as the sheet sees it: the lock-and-cancel protocol of a real one, and
// a format that reports the scripted progress, then does as told.
class FakeFormatTarget final : public StorageFormatControl {
public:
    enum class Behaviour {
        Report,          // sends result
        Throw,           // throws a std::exception, sends nothing
        ThrowOther,      // throws something else, sends nothing
        NeverReport,     // returns without a result
        UntilCancelled,  // reports 50 % until its callback is cancelled, holds on lingerMs, then
                         // sends result (9 as the engine's cancel does)
    };
    FakeFormatTarget() = default;

    void execFormat(StorageFormatType type, bool full) {
        const OperationLock held = beginFormat();
        lastType = type;
        lastFull = full;
        formats.fetch_add(1);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_started = true;
        }
        m_changed.notify_all();
        // Progress leaves as the engine's does: through a callback that Cancel reaches.
        FormatProcessCallback callback(this);
        {
            std::lock_guard<std::mutex> lock(monitor());
            formatUtility() = &callback;
            if (IsCanceled()) callback.setCancel();
        }
        struct Uninstall {
            FakeFormatTarget& t;
            ~Uninstall() {
                std::lock_guard<std::mutex> lock(t.monitor());
                t.formatUtility() = nullptr;
            }
        } uninstall{*this};
        for (const int p : progress) callbackAnswers.push_back(callback.progress(static_cast<unsigned>(p)));
        switch (behaviour) {
        case Behaviour::Report: SendFinishCondition(result); return;
        case Behaviour::Throw: throw std::runtime_error("the format target failed");
        case Behaviour::ThrowOther: throw 7;
        case Behaviour::NeverReport: return;
        case Behaviour::UntilCancelled:
            while (callback.progress(50)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            callbackAnswers.push_back(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(lingerMs));
            SendFinishCondition(result);
            return;
        }
    }
    StorageFormatTarget target(bool wholeDisk = true) {
        return {this, wholeDisk, [this](StorageFormatType type, bool full) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(startDelayMs));
                    execFormat(type, full);
                }};
    }
    // Blocks until a format has started.
    void waitForStart() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_started; });
    }

    Behaviour behaviour = Behaviour::Report;
    int result = 0;
    std::vector<int> progress;
    int startDelayMs = 0;              // the format call waits this long before it begins
    int lingerMs = 0;                  // UntilCancelled: how long it holds on after the cancel
    std::vector<bool> callbackAnswers; // what the callback answered, in order (read after the format)
    std::atomic<int> formats{0};
    StorageFormatType lastType = StorageFormatType::FAT32;
    bool lastFull = false;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_started = false;
};

// The sheet's window as an event loop that records what it was told.
class EventLoopView final : public StorageSheetView {
public:
    void setTexts(const QString& m, const QString& t) override {
        message = m;
        title = t;
    }
    void setProgress(int percent, const QString& text) override {
        percents.push_back(percent);
        percentText = text;
    }
    void showFrame(int frame) override { frames.push_back(frame); }
    void showStopping() override { ++stopping; }
    void runModal() override {
        ++runs;
        QEventLoop loop;
        m_loop = &loop;
        loop.exec();
        m_loop = nullptr;
    }
    void finish() override {
        ++finishes;
        if (m_loop) m_loop->exit(0);
    }

    QString message, title, percentText;
    std::vector<int> percents, frames;
    int stopping = 0, runs = 0, finishes = 0;

private:
    QEventLoop* m_loop = nullptr;
};

// Aborts the test binary when not disarmed within seconds (a sheet that never returns).
class Watchdog {
public:
    Watchdog(const char* what, int seconds) : m_what(what) {
        m_thread = std::thread([this, seconds] {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_changed.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_disarmed; })) return;
            std::fprintf(stderr, "%s: no return within %d s\n", m_what.c_str(), seconds);
            std::abort();
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_disarmed = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

private:
    std::string m_what;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_disarmed = false;
    std::thread m_thread;
};

}  // namespace sheettest
