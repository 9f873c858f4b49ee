/*
 * Holds the process-wide sink pointer and swaps it atomically, putting the discarding default in
 * place of null.
 */
#include "engine/base/UtilityLog.h"

namespace kivutill {

UtilityLog defaultLog;
std::atomic<quelnkiv::UtilityLogBase*> gLogOut{&defaultLog};

quelnkiv::UtilityLogBase* setLogOut(quelnkiv::UtilityLogBase* sink) {
    return gLogOut.exchange(sink ? sink : &defaultLog, std::memory_order_acq_rel);
}

} // namespace kivutill
