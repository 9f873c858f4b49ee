// deviceHelper: for the program that started it through pkexec, opens one device node of the
// maker's devices and passes the descriptor back over the socket named by argv[1], or runs
// that program's pass-through commands on the node for a session.
#include "helper/HelperServer.h"
#include "helper/MakerDevicePolicy.h"

#include <csignal>
#include <cstdlib>
#include <syslog.h>
#include <unistd.h>

int main(int argc, char** argv) {
    ::openlog("deviceHelper", LOG_PID, LOG_USER);
    if (argc != 2) {
        ::syslog(LOG_ERR, "usage: deviceHelper <socket>");
        return 2;
    }
    // Backstop for the deadline: whatever blocks (a device that never answers its open), the
    // helper ends. The disposition and mask may come ignored/blocked from the parent.
    ::signal(SIGALRM, SIG_DFL);
    sigset_t alarmOnly;
    sigemptyset(&alarmOnly);
    sigaddset(&alarmOnly, SIGALRM);
    ::sigprocmask(SIG_UNBLOCK, &alarmOnly, nullptr);
    ::alarm(static_cast<unsigned>(helper::kHelperDeadline.count()) + 5);

    uid_t caller = 0;
    if (!helper::callerUid(std::getenv("PKEXEC_UID"), ::getuid(), caller)) {
        ::syslog(LOG_ERR, "PKEXEC_UID is no user id");
        return 2;
    }
    const helper::MakerDevicePolicy policy("/sys");
    helper::SgIoExecutor executor;
    return helper::runHelper(argv[1], {policy, executor, caller});
}
