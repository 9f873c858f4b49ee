// deviceHelper: opens one device node of the maker's devices for the program that started it
// (through pkexec) and passes the descriptor back over the socket named by argv[1].
#include "helper/HelperServer.h"
#include "helper/MakerDevicePolicy.h"

#include <csignal>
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

    const helper::MakerDevicePolicy policy("/sys");
    return helper::runHelper(argv[1], policy);
}
