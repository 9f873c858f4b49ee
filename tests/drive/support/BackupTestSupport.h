#pragma once
// What the backup tests share: a dispatcher the test thread waits on, a recording delegate,
// temporary folders and the independent checks of a copy (diff -r, md5sum run as processes).
#include "drive/MSBackupManagerNew.h"
#include "support/ShellCommand.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/wait.h>

namespace backuptest {

// A dispatcher whose callbacks the test thread runs while it waits for a condition.
class WaitingDispatcher final : public platform::Dispatcher {
public:
    void post(std::function<void()> fn) override {
        // Notified under the lock: once the waiter has taken a posted callback, the poster is
        // done with the dispatcher, which may then go.
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(fn));
        m_posted.notify_all();
    }
    // Runs what is posted until done() answers true; false after 60 s without it.
    bool RunUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            std::function<void()> fn;
            {
                std::unique_lock lock(m_mutex);
                if (!m_posted.wait_until(lock, deadline, [&] { return !m_queue.empty(); })) return false;
                fn = std::move(m_queue.front());
                m_queue.pop_front();
            }
            fn();
        }
        return true;
    }
    std::size_t Pending() {
        std::lock_guard lock(m_mutex);
        return m_queue.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<std::function<void()>> m_queue;
};

// Records every report; answers the failure question with `answer`.
class RecordingDelegate final : public HXB::MSBackupManagerNewDelegate {
public:
    explicit RecordingDelegate(bool answer = false) : m_answer(answer) {}

    void backupMgrIncrementBy(HXB::MSBackupManagerNew&, double increment) override {
        sum += increment;
        ++increments;
        if (results != 0) incrementAfterResult = true;
    }
    bool backupMgrBackupFailed(HXB::MSBackupManagerNew&, const std::string& targetPath) override {
        std::lock_guard lock(m_mutex);
        m_failed.push_back(targetPath);
        return m_answer;
    }
    void backupMgrBackupResult(HXB::MSBackupManagerNew&, long value) override {
        result = value;
        ++results;
    }
    void backupMgrFailureReason(HXB::MSBackupManagerNew&, const std::string& targetPath, const std::string& reason) override {
        reasons.push_back(targetPath + " | " + reason);
        if (results != 0) reasonAfterResult = true;
    }
    std::vector<std::string> Failed() {
        std::lock_guard lock(m_mutex);
        return m_failed;
    }

    // Dispatcher thread only.
    double sum = 0;
    int increments = 0;
    long result = -1;
    int results = 0;
    bool incrementAfterResult = false;
    // "target | reason" for each failure explained (target empty: the backup as a whole).
    std::vector<std::string> reasons;
    bool reasonAfterResult = false;

private:
    const bool m_answer;
    std::mutex m_mutex;
    std::vector<std::string> m_failed;
};

// A folder below the temporary folder, removed with everything in it at the end.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orlune-backup-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline void WriteFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// size bytes of a seeded pseudo-random pattern.
inline std::string Pattern(std::size_t size, unsigned seed) {
    std::string text(size, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& c : text) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    return text;
}

// Runs a shell command; its standard output and exit status.
using Ran = testsupport::ShellResult;
inline Ran Run(const std::string& command) { return testsupport::runShell(command); }
inline std::string Quoted(const std::string& path) { return testsupport::shellQuote(path); }

// diff -r exit status (0: the same), following links in both trees.
inline int DiffTrees(const std::string& a, const std::string& b) {
    return Run("diff -r " + Quoted(a) + " " + Quoted(b) + " >/dev/null 2>&1").status;
}

// The regular files below copy that differ from the file of the same path below source (cmp run
// as a process), one a line: empty when every file a backup left is whole.
inline std::string PartialFiles(const std::string& source, const std::string& copy) {
    return Run("cd " + Quoted(copy) + " 2>/dev/null && find . -type f ! -exec cmp -s {} " + Quoted(source) +
               "/{} \\; -print")
        .output;
}

// md5sum of every file below folder (links followed), by relative path, as md5sum prints it.
inline std::string Md5Listing(const std::string& folder) {
    return Run("cd " + Quoted(folder) + " 2>/dev/null && find -L . -type f -print0 | sort -z | xargs -0 -r md5sum").output;
}

}  // namespace backuptest
