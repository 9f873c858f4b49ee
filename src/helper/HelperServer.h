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

// Whether a session may run a command with this opcode: the vendor commands (0xF7, 0xFB,
// 0xFC, 0xDF), ATA PASS-THROUGH (12) and (16), and the standard commands the product sends to
// the same nodes (TEST UNIT READY, INQUIRY, START STOP UNIT, READ CAPACITY(10), READ(10),
// WRITE(10), MODE SENSE(10)). Everything else is refused with EPERM.
bool isAllowedOpcode(std::uint8_t opcode);
// Whether a session runs cmd: its opcode is allowed, and a command of the storage disks' ATA
// forms (ATA PASS-THROUGH (12) and (16), the bridges' 0xDF) is one of the SMART reads the
// pass-through driver carries out: IDENTIFY DEVICE, SMART READ DATA or READ THRESHOLDS, one
// 512-byte sector from the device (smartdriver/SmartCommandFilter.h). Everything else is
// refused with EPERM and never reaches the device.
bool isAllowedCommand(const platform::HelperCommand& cmd);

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
