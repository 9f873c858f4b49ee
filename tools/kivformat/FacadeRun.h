#pragma once
// One format through the engine's facade (kivutill::KivUtility), as the product's card and
// storage objects run it, with what kivformat shows of it:
//
//   --progress  every progress report as "progress N%" on stdout
//   --log       every line of the engine's log on stderr ("log: LEVEL text")
//   --timings   once done (or failed), every log line and progress report of the run as
//               "timing MS TEXT": MS the milliseconds since the operation started
//   --stats     the device I/O of the run and its wall time (see printStats)
//   --no-fsync  the medium left unflushed (benches); by default it is flushed once the flow
//               succeeds, before the time is taken (--fsync says so)
//
// An engine failure is printed as "kivformat: code=0x... action-code NNN-NNNN message" with the
// reasons the engine logged, and answers 1. Ctrl-C cancels a flow that allows it (answers 130).
// Either ends with a sentence naming the medium's state. A remount that fails once the new
// volume is written is a warning: the format is done (0).
#include "Arguments.h"
#include "Target.h"

#include "engine/format/KivUtility.h"

#include <functional>
#include <string>

namespace kivformat {

struct FacadeOptions {
    bool progress = false;
    bool log = false;
    bool timings = false;
    bool stats = false;
    bool fsync = true;
    // What the operation is called in the tool's sentences ("format", "repair").
    const char* operation = "format";
    // The progress report from which the operation has written all it writes (0: none tells).
    unsigned writesDoneAt = 0;
};

// The options above, present or not; they are among every facade command's options.
FacadeOptions readFacadeOptions(const Arguments& arguments);
inline const char* const kFacadeOptions[] = {"--progress", "--log", "--timings", "--stats", "--fsync", "--no-fsync"};

// Runs operation on a new facade whose log and progress go to kivformat's sinks (the run's
// EngineLog must be installed). flushPath: the file or node fsync'ed unless --no-fsync. cancellable:
// whether the flow consults the progress answer (the disk and volume flows do, the card flow
// does not). Answers the exit status.
int runThroughFacade(const FacadeOptions& options, const CountingNodes& counted, const std::string& flushPath,
                     bool cancellable, const std::function<void(kivutill::KivUtility&)>& operation);

} // namespace kivformat
