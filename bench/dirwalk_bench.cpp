// dirwalk_bench ROOT [RUNS]: times the utility functions' walks over the tree at ROOT (the folder
// size, the backup size, the longest path) and prints, per walk, its result and the median
// wall time of RUNS runs (default 5) as "name result seconds". bench/dirwalk.sh checks the
// results against find(1) on a generated tree.
#include "model/utility/Func_Class.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

double medianSeconds(int runs, const std::function<void()>& body) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        body();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: dirwalk_bench ROOT [RUNS]\n");
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    double size = 0;
    double backup = 0;
    std::int32_t longest = 0;
    const double tSize = medianSeconds(runs, [&] { size = Func_Class::getDirectorySize(root); });
    const double tBackup = medianSeconds(runs, [&] { backup = Func_Class::getDirectorySizeForBackup(root); });
    const double tLength = medianSeconds(runs, [&] { longest = Func_Class::getDirectoryPathLength(root); });
    std::printf("getDirectorySize %.0f %.4f\n", size, tSize);
    std::printf("getDirectorySizeForBackup %.0f %.4f\n", backup, tBackup);
    std::printf("getDirectoryPathLength %d %.4f\n", longest, tLength);
    return 0;
}
