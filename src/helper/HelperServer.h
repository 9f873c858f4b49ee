#pragma once
// The privileged helper's work: connect to the caller's socket (only the user who started it
// may be listening there), receive one request, and either open the node if the policy allows
// it and pass the descriptor back, or hold the node open and run the caller's allow-listed
// pass-through commands on it until the session ends (Privileged.h).
#include "helper/OpenPolicy.h"
#include "helper/PassThroughExecutor.h"

#include <chrono>
#include <cstdint>
#include <sys/types.h>

namespace helper {

// An open request's helper never outlives this: once started as root the caller cannot stop
// it. A session's helper lives up to platform::kHelperSessionDeadline instead.
inline constexpr std::chrono::seconds kHelperDeadline{30};
// Send and receive time-out of the exchange.
inline constexpr std::chrono::seconds kHelperIoTimeout{10};

// Flags the helper honours; everything else a request carries is dropped. The open always
// adds O_NOFOLLOW and O_NOCTTY.
int maskedOpenFlags(int requested);

// Whether an opcode is in the helper's allow-list at all: the vendor commands (0xF7, 0xFB,
// 0xFC, 0xDF), ATA PASS-THROUGH (12) and (16), and the standard commands the product sends to
// the card readers (TEST UNIT READY, INQUIRY, START STOP UNIT, READ CAPACITY(10), READ(10),
// WRITE(10), MODE SENSE(10)). isAllowedCommand narrows it by the device's kind and the mode.
bool isAllowedOpcode(std::uint8_t opcode);
// Whether a command changes what the device stores, or may: data out, the write and format
// opcodes (WRITE(6)/(10)/(12)/(16), WRITE AND VERIFY, WRITE SAME, WRITE BUFFER, WRITE LONG,
// FORMAT UNIT, REASSIGN BLOCKS, UNMAP, SANITIZE, COMPARE AND WRITE, the variable-length
// commands), every card and reader vendor command (0xF7, 0xFB, 0xFC) whatever direction the
// caller declares (the card's blank and erase and the readers' flash commands share those
// opcodes with reads, and the declared direction is only the caller's word), and the bridges'
// 0xDF when it reads nothing back.
bool isWriteClassCommand(const platform::HelperCommand& cmd);
// Whether a session runs cmd on a device of this kind, opened for writing or not:
// - a storage drive: only the SMART reads its pass-through driver carries out, as ATA
//   PASS-THROUGH (12) or (16) or the bridges' 0xDF: IDENTIFY DEVICE, SMART READ DATA or READ
//   THRESHOLDS, one 512-byte sector from the device (smartdriver/SmartCommandFilter.h);
// - a card reader or a card in one: the vendor commands 0xF7, 0xFB, 0xFC and the standard
//   commands of the allow-list; no ATA form;
// - a session opened read-only (O_RDONLY) runs no write-class command on either.
// Everything else is refused with EPERM and never reaches the device.
bool isAllowedCommand(const platform::HelperCommand& cmd, DeviceKind kind, bool writable);

// The user whose socket the helper may answer: PKEXEC_UID when pkexec started it (pkexecUid
// is that variable, or null), else the helper's own real user (own). False for a PKEXEC_UID
// that is no plain decimal user id: the helper then answers nobody.
bool callerUid(const char* pkexecUid, uid_t own, uid_t& uid);

struct HelperSetup {
    const OpenPolicy& policy;
    PassThroughExecutor& executor;  // runs a session's commands
    uid_t callerUid;                // the listening socket must belong to this user
    // A session ends after sessionIdle without a command, and sessionDeadline after the
    // helper started (tests shorten them).
    std::chrono::milliseconds sessionIdle = platform::kHelperSessionIdle;
    std::chrono::milliseconds sessionDeadline = platform::kHelperSessionDeadline;
};

// Serves one request on socketPath. Answers 0 when a reply was sent (granted or refused) and a
// session, if one was asked for, ended in order; 1 when the exchange failed or the socket
// was not the caller's. An open request returns by kHelperDeadline at the latest, a session
// by its deadline; neither changes a signal disposition. The programs add
// a process alarm as a backstop; a session moves a pending alarm to its own deadline.
int runHelper(const char* socketPath, const HelperSetup& setup);

} // namespace helper
