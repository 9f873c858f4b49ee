#pragma once
// Fuzzing entry for what the privileged helper reads from its caller: the request (path and open
// flags, or a pass-through session), the session's commands with their data out, and the
// allow-list each command is held against; the request's path also goes through the parsing of
// the pkexec caller's user id. A libFuzzer target calls it from LLVMFuzzerTestOneInput; the
// engine's helper tests call it on mutated streams under the sanitizers.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace helper {

// Always 0 (the libFuzzer convention). Input: the bytes the caller sends on the helper's socket
// (at most the first 64 KiB), after which the caller closes its end. A fault shows as a
// sanitizer report, a crash, an exception, a wait, or a result that breaks its contract (an
// abort): a path with a zero byte or over 1024 bytes, a command taken that breaks the protocol's
// rules or whose data out is not its announced length, a refused opcode or ATA form allowed, an
// open flag kept that the helper does not honour, a user id taken from text that is not one.
int fuzzHelperRequest(const std::uint8_t* data, std::size_t size);

// A session request for a SCSI generic node, then IDENTIFY DEVICE through ATA PASS-THROUGH (16),
// a WRITE(10) with one sector of data out and an INQUIRY.
std::vector<std::uint8_t> helperRequestSeed();

} // namespace helper
