/*
 * Defines the process-wide callback object and separate progress objects for format and repair.
 */
#include "engine/ProcessCallback.h"

namespace kivutill {

quelnkiv::ProcessCallback defaultCallBack;
Progress gProgressFormat;
Progress gProgressRepair;

} // namespace kivutill
