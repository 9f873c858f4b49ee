#pragma once
// The privileged opening helper's work: connect to the caller's socket, receive one request,
// open the node if the policy allows it, send back the errno and the descriptor, return.
#include "helper/OpenPolicy.h"

#include <chrono>

namespace helper {

// The helper never outlives this: once started as root the caller cannot stop it.
inline constexpr std::chrono::seconds kHelperDeadline{30};
// Send and receive time-out of the exchange.
inline constexpr std::chrono::seconds kHelperIoTimeout{10};

// Flags the helper honours; everything else a request carries is dropped. The open always
// adds O_NOFOLLOW and O_NOCTTY.
int maskedOpenFlags(int requested);

// Serves one request on socketPath. Answers 0 when a reply was sent (granted or refused), 1
// when the exchange failed. Returns by kHelperDeadline at the latest; changes no signal
// disposition (the programs add a process alarm as a backstop).
int runHelper(const char* socketPath, const OpenPolicy& policy);

} // namespace helper
