/*
 * Defines the fallback callback and two relays that start empty.
 */
#include "engine/base/ProcessCallback.h"

namespace kivutill {

quelnkiv::ProcessCallback defaultCallBack;
Progress gProgressFormat;
Progress gProgressRepair;

} // namespace kivutill
