#pragma once
// The progress and cancel object a storage disk or volume hands to the engine for one format.
// The engine asks progress() as it goes; a false answer makes it stop writing and report the
// format cancelled. The owner's Cancel() calls setCancel() (under the owner's monitor) while
// the format runs.
#include "engine/base/ProcessCallback.h"

#include <atomic>

class StorageFormatControl;

class FormatProcessCallback : public quelnkiv::ProcessCallback {
public:
    // owner: the disk or volume being formatted, told the progress; not owned. None: progress
    // goes nowhere.
    FormatProcessCallback() = default;
    explicit FormatProcessCallback(StorageFormatControl* owner) : m_owner(owner) {}
    ~FormatProcessCallback() override = default;
    FormatProcessCallback(const FormatProcessCallback&) = delete;
    FormatProcessCallback& operator=(const FormatProcessCallback&) = delete;

    // false once cancelled; true without an owner; otherwise the owner's NotifyProgress with
    // the percent, and true.
    bool progress(unsigned percent) override;
    void setCancel() { m_cancel.store(true); }
    bool isCancelled() const { return m_cancel.load(); }

private:
    StorageFormatControl* m_owner = nullptr;
    std::atomic<bool> m_cancel{false};
};
