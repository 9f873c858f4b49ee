// kivformat flushes what it wrote before it ends, as every mkfs does: a card pulled when the tool
// returns holds the whole volume. Only --no-fsync (for benchmarks) leaves it unflushed. Seen
// from outside, with strace: the last write to the image is followed by an fsync or fdatasync
// of the image.
#include "engine/support/FatImageSupport.h"
#include "engine/support/KivFormatToolSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using fattest::quote;
using tooltest::kivformat;

// The image's system calls in the order strace saw them: "write" (any call that writes bytes,
// zeroes or punches a range of it) or "flush" (fsync, fdatasync).
std::vector<std::string> imageCalls(const std::string& trace, const std::string& image) {
    std::vector<std::string> calls;
    std::istringstream lines(trace);
    std::string line;
    const std::string named = "<" + image + ">";
    while (std::getline(lines, line)) {
        if (line.find(named) == std::string::npos) continue;
        for (const char* call : {"fsync(", "fdatasync("})
            if (line.find(call) != std::string::npos) calls.push_back("flush");
        for (const char* call : {"pwrite64(", "write(", "pwritev(", "writev(", "fallocate("})
            if (line.find(call) != std::string::npos) {
                calls.push_back("write");
                break;
            }
    }
    return calls;
}

// Flushes of the image after its last write.
int flushesAfterLastWrite(const std::vector<std::string>& calls) {
    int flushes = 0;
    for (const std::string& call : calls) flushes = call == "write" ? 0 : flushes + 1;
    return flushes;
}

TEST(KivFormatFlushToolTest, WhatIsWrittenIsFlushedUnlessNoFsyncIsGiven) {
    const std::string strace = fattest::tool("strace");
    if (strace.empty()) GTEST_SKIP() << "strace is missing";
    devtest::TempDir dir;
    // strace names a descriptor by its file's canonical path.
    const std::string folder = std::filesystem::canonical(dir.path()).string();
    if (fattest::run(strace + " -qq -o /dev/null true").rc != 0) GTEST_SKIP() << "strace cannot trace here (ptrace refused)";
    struct Case {
        std::string arguments;  // IMG stands for the image
        bool flushed;
    };
    const Case cases[] = {
        {"fat32 IMG --size 64M", true},
        {"exfat IMG --size 64M", true},
        {"udf IMG --size 4G", true},
        {"disk IMG --fs exfat --size 64M", true},
        {"exfat IMG --size 64M --fsync", true},
        {"exfat IMG --size 64M --no-fsync", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const std::string image = folder + "/f" + std::to_string(++n) + ".img";
        std::string arguments = c.arguments;
        arguments.replace(arguments.find("IMG"), 3, quote(image));
        const std::string log = dir / "trace";
        // LeakSanitizer cannot run under ptrace: a sanitized tool traced here leaves its leak
        // check out (the tests proper run it).
        const fattest::ToolResult r = fattest::run(
            "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 " + strace + " -f -qq -y -e trace=write,pwrite64,writev,pwritev,fallocate,fsync,fdatasync -o " + quote(log) + " " +
            kivformat(arguments));
        ASSERT_EQ(r.rc, 0) << r.output;
        std::ifstream in(log);
        const std::string trace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::vector<std::string> calls = imageCalls(trace, image);
        ASSERT_NE(std::find(calls.begin(), calls.end(), "write"), calls.end()) << "no write of the image seen:\n" << trace;
        if (c.flushed)
            EXPECT_GE(flushesAfterLastWrite(calls), 1) << trace;
        else
            EXPECT_EQ(flushesAfterLastWrite(calls), 0) << trace;
    }
}

TEST(KivFormatFlushToolTest, FsyncAndNoFsyncTogetherAreRefused) {
    devtest::TempDir dir;
    const fattest::ToolResult r =
        fattest::run(kivformat("exfat " + quote(dir / "x.img") + " --size 64M --fsync --no-fsync"));
    EXPECT_EQ(r.rc, 2) << r.output;
    EXPECT_NE(r.output.find("--fsync and --no-fsync exclude each other"), std::string::npos) << r.output;
}

} // namespace
