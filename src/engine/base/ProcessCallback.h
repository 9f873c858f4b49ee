#pragma once
// Progress sink of long engine operations.
#include <atomic>

namespace quelnkiv {

class ProcessCallback {
public:
    virtual ~ProcessCallback() = default;
    // percent: 0..100. Answers whether to go on; the base always goes on.
    virtual bool progress(unsigned percent) { (void)percent; return true; }
};

} // namespace quelnkiv

namespace kivutill {

// Stands in when a caller gives no callback.
extern quelnkiv::ProcessCallback defaultCallBack;

// A process-wide relay holding one callback (not owned). Empty, it answers true.
class Progress {
public:
    void set(quelnkiv::ProcessCallback* callback) { m_callback.store(callback, std::memory_order_release); }
    quelnkiv::ProcessCallback* get() const { return m_callback.load(std::memory_order_acquire); }
    bool progress(unsigned percent) {
        quelnkiv::ProcessCallback* cb = get();
        return cb ? cb->progress(percent) : true;
    }

private:
    std::atomic<quelnkiv::ProcessCallback*> m_callback{nullptr};
};

// Relays of the formatter and of the repair.
extern Progress gProgressFormat;
extern Progress gProgressRepair;

} // namespace kivutill
