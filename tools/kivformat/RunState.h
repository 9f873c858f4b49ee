#pragma once
// What one run of kivformat has done to its target, and Ctrl-C while it runs.
//
// The SIGINT handler only counts and writes a byte to a pipe; a watcher thread reads the pipe
// and does the talking. The first Ctrl-C asks the format to stop where its flow allows it
// (cancelRequested(), answered through the progress callback); a format whose flow cannot stop
// goes on, and the tool says so. A second Ctrl-C ends the tool at once (exit kInterruptedExit),
// after the image this run made is removed and the medium's state is said.
//
// The medium's state is known from what went to it: a byte written, a SCSI command that is not
// a plain read, or the system's erase step (markWritten()). Before any of these the medium is
// unchanged; after one it holds an incomplete volume until the format ends.
#include <stdexcept>
#include <string>
#include <sys/types.h>

namespace kivformat {

// The exit status of a run stopped by Ctrl-C (128 + SIGINT, as a shell reports it).
constexpr int kInterruptedExit = 130;

// A run that Ctrl-C stopped before its format started: the message is printed, exit
// kInterruptedExit.
class Interrupted : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Installs the SIGINT handler and starts the watcher; from then on until the process ends.
void watchInterrupts();

// What the run does, as the Ctrl-C sentences name it: "format" (the default), "repair",
// "check"; a string that lives as long as the process.
void nameOperation(const char* operation);

// Whether Ctrl-C was pressed since the run started.
bool cancelRequested();

// The engine starts on the target (from here a second Ctrl-C leaves a state worth naming);
// cancellable: whether the flow consults its progress callback's answer.
void formatStarted(bool cancellable);
bool formatWasStarted();
// Something that changes the medium went out to it.
void markWritten();
bool mediumWritten();
// The operation has written everything it writes (what is left, such as a remount, writes
// nothing): a second Ctrl-C from here leaves the medium complete, and says so.
void markWritesDone();
// The operation answers Ctrl-C only until its first write (a repair): from then on the first
// Ctrl-C is told that it goes on.
void cancellableUntilWritten();

// path was made by this run (a new image file): it is removed when the run does not succeed.
// dev, ino: the file made (its st_dev, st_ino); what is at path by the time the run ends is
// removed only when it is still that file (a name swapped meanwhile leaves what is there).
void imageCreated(const std::string& path, dev_t dev, ino_t ino);
// Removes the image this run made, if any; answers its path (empty when there was none, or
// another file is at its name by then).
std::string removeCreatedImage();

// How a run that did not finish ended, for the sentence that names the medium's state.
enum class Ending { Cancelled, Failed, Stopped };
// "cancelled before anything was written: the medium is unchanged" and the like; removes the
// image the run made (and says so instead of naming its state).
std::string endingSentence(Ending ending);

} // namespace kivformat
