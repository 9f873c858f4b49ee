#pragma once
// The commands of kivformat and what they share.
//
// Exit status of every command: 0 done, 1 the engine refused or failed (its error is printed),
// 2 bad usage or a refused target, 130 stopped by Ctrl-C; check: kInconsistentExit for a volume
// that is not consistent.
#include "Arguments.h"
#include "RunState.h"

#include "engine/base/KivUtilityException.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

namespace kivformat {

// udf, fat32, exfat: the engine's writers alone (WriterCommands.cpp).
int runWriterFormat(const Arguments& arguments);
// card, disk, volume: the whole format flows through the engine's facade (CardCommand.cpp,
// DiskCommand.cpp, VolumeCommand.cpp).
int runCard(const Arguments& arguments);
int runDisk(const Arguments& arguments);
int runVolume(const Arguments& arguments);
// check, repair: a card of a lab, its mount information and the facade's repair
// (CheckCommands.cpp).
int runCheck(const Arguments& arguments);
int runRepair(const Arguments& arguments);
// The exit status of check for a volume that is read but not consistent.
constexpr int kInconsistentExit = 3;

// --backend: "sim" (the default) or "linux".
std::string readBackend(const Arguments& arguments);
// A sector size of 512, 1024, 2048 or 4096 bytes; ArgumentError otherwise.
std::uint32_t checkedSectorSize(std::uint64_t bytes);

// "kivformat: code=0x300007 action-code 000-0000 Error: Media is write protected" on stderr,
// then "kivformat: reason: ..." for each of the last error lines the engine logged (the size
// limit behind a "Parameter Error") and for a label the engine could not convert (not UTF-8, or
// characters a FAT32 label cannot hold, named).
void printEngineError(const kivutill::KivUtilityException& e, const char* actionCode);

// Runs work; an engine failure or another run-time failure is printed and answers 1, with the
// medium's state once the format had started. Bad arguments (UsageError, ArgumentError) pass on.
template <class Work>
int inEngineErrorReport(Work&& work) {
    try {
        return work();
    } catch (const UsageError&) {
        throw;
    } catch (const ArgumentError&) {
        throw;
    } catch (const Interrupted&) {
        throw;
    } catch (kivutill::KivUtilityException& e) {
        printEngineError(e, e.gldFormatedCode());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kivformat: %s\n", e.what());
    }
    if (formatWasStarted()) std::fprintf(stderr, "kivformat: %s\n", endingSentence(Ending::Failed).c_str());
    return 1;
}

} // namespace kivformat
