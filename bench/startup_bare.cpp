// The bare Qt window bench/startup.sh sets the main program beside: a program of its own that
// links QtWidgets and nothing else of ours, a QMainWindow of the main window's size, timed from
// the exec of the process to the window's first paint event (as startup_bench times the main
// window: when the event comes, before it is painted).
//
//   startup_bare START_NS   START_NS: CLOCK_MONOTONIC in nanoseconds just before the exec.
//                           Prints "shown_ms=…" and ends without teardown.
#include <QApplication>
#include <QEvent>
#include <QMainWindow>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

class BareWindow final : public QMainWindow {
public:
    explicit BareWindow(long long startNs) : m_startNs(startNs) {}

protected:
    bool event(QEvent* e) override {
        if (e->type() != QEvent::Paint) return QMainWindow::event(e);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::printf("shown_ms=%.1f\n", static_cast<double>(now.tv_sec * 1000000000LL + now.tv_nsec - m_startNs) / 1e6);
        std::fflush(stdout);
        std::_Exit(0);
    }

private:
    long long m_startNs;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: startup_bare START_NS\n");
        return 2;
    }
    QApplication app(argc, argv);
    BareWindow window(std::atoll(argv[1]));
    window.resize(860, 640);
    window.show();
    return QApplication::exec();
}
