// The engine's failure type, raising, the log sink and tracked allocation.
#include "engine/support/FoundationFakes.h"

#include "engine/base/EngineUtil.h"
#include "engine/base/ProcessCallback.h"
#include "engine/base/UtilityLog.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>

using kivutill::KivUtilityException;
using foundationtest::RecordingLog;

namespace {

// Exercises how the engine reports failure and progress: the exception's fields, the helpers that
// format, log and throw it, the replaceable log sink, the progress relay, and allocation that
// turns std::bad_alloc into the engine's exception. A raised error becomes a message, goes to the
// current sink at fatal level and then reaches the catch block, so tests inspect both the
// exception and a RecordingLog. Sink and allocator are shared state; a test that replaces either
// must leave the default behind for the next one.
TEST(KivUtilityExceptionTest, KeepsFieldsAndCutsFileToBaseName) {
    const KivUtilityException e("/a/b/src/engine/Device.cpp", 42, "void f(int)", "read error", 0x12002);
    EXPECT_STREQ(e.what(), "read error");
    EXPECT_STREQ(e.file(), "Device.cpp");
    EXPECT_EQ(e.line(), 42u);
    EXPECT_STREQ(e.function(), "void f(int)");
    EXPECT_EQ(e.code(), 0x12002u);
    EXPECT_EQ(e.gldAction(), 0u);
    EXPECT_EQ(e.gldCode(), 0u);
    // A std::domain_error to catch sites that know only the standard hierarchy.
    const std::domain_error& base = e;
    EXPECT_STREQ(base.what(), "read error");

    // Edge cases of the cut: a name without a slash stays whole, a trailing slash leaves nothing,
    // and a null file reads as an empty string, not as null.
    EXPECT_STREQ(KivUtilityException("Plain.cpp", 1, "f", "m", 1).file(), "Plain.cpp");
    EXPECT_STREQ(KivUtilityException("dir/", 1, "f", "m", 1).file(), "");
    EXPECT_STREQ(KivUtilityException(nullptr, 1, nullptr, "m", 1).file(), "");
}

// Lets a handler replace action 1 and code word 2 by 2 and 40 while the place and cause of the
// first failure stay readable.
TEST(KivUtilityExceptionTest, CopyWithNewActionKeepsEverythingElse) {
    const KivUtilityException original("/x/Format.cpp", 7, "doFormatDisk()", "Error: Unmount Disk",
                                       kivutill::KIV_ERR_NO_MEMORY, 1, 2);
    KivUtilityException copy(original, 2, 40);
    EXPECT_STREQ(copy.what(), "Error: Unmount Disk");
    EXPECT_STREQ(copy.file(), "Format.cpp");
    EXPECT_EQ(copy.line(), 7u);
    EXPECT_STREQ(copy.function(), "doFormatDisk()");
    EXPECT_EQ(copy.code(), kivutill::KIV_ERR_NO_MEMORY);
    EXPECT_EQ(copy.gldAction(), 2u);
    EXPECT_EQ(copy.gldCode(), 40u);
    EXPECT_STREQ(copy.gldFormatedCode(), "002-0040");
}

// The text is three digits, a hyphen and four digits, cut after eight characters: 65535 gives
// "003-6553" and 10000 gives "255-1000". Code words above 9999 therefore lose their last digit,
// and gldCode() is the one to compare.
TEST(KivUtilityExceptionTest, FormattedCodeIsEightCharactersAtMost) {
    struct Case {
        std::uint8_t action;
        std::uint16_t codeWord;
        const char* expected;
    };
    const Case cases[] = {
        {0, 0, "000-0000"},   {3, 30, "003-0030"},    {5, 60, "005-0060"},
        {4, 50, "004-0050"},  {3, 65535, "003-6553"}, {255, 9999, "255-9999"},
        {255, 10000, "255-1000"},
    };
    for (const Case& c : cases) {
        KivUtilityException e("f.cpp", 1, "f", "m", 3, c.action, c.codeWord);
        // The cast makes the action print as a number; a std::uint8_t would be streamed as a
        // character.
        EXPECT_STREQ(e.gldFormatedCode(), c.expected) << int(c.action) << "/" << c.codeWord;
        // Rendered into the exception; survives a copy.
        const KivUtilityException copy = e;
        EXPECT_STREQ(e.gldFormatedCode(), c.expected);
        (void)copy;
    }
}

TEST(ThrowExceptionTest, FormatsLogsAtFatalAndThrows) {
    // Becomes the current sink for as long as it lives, so it must exist before the throw.
    RecordingLog log;
    try {
        kivutill::throwException("/long/path/to/CDevice.cpp", 99, "bool CDevice::Open()", kivutill::KIV_ERR_OPEN,
                                 "open error: path=\"%.512s\" errno=%d", "/dev/sdb", 13);
        // Reached only if throwException returns, which would otherwise let the test pass without
        // checking anything.
        FAIL() << "no exception";
    } catch (const KivUtilityException& e) {
        EXPECT_STREQ(e.what(), "open error: path=\"/dev/sdb\" errno=13");
        EXPECT_STREQ(e.file(), "CDevice.cpp");
        EXPECT_EQ(e.line(), 99u);
        EXPECT_STREQ(e.function(), "bool CDevice::Open()");
        EXPECT_EQ(e.code(), 0x12001u);
        EXPECT_EQ(e.gldAction(), 0u);
        EXPECT_EQ(e.gldCode(), 0u);
    }
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, RecordingLog::Fatal);
    EXPECT_EQ(log.lines[0].category, 1u);
    // The sink's line has the code in front, padded to 16 hex digits, while what() holds the
    // message alone.
    EXPECT_EQ(log.lines[0].text, "code=0x0000000000012001 open error: path=\"/dev/sdb\" errno=13");
}

TEST(ThrowExceptionTest, ExSetsActionAndCodeWordAndCodeIsLoggedInFull) {
    RecordingLog log;
    try {
        KIV_THROW_EX(kivutill::KIV_ERR_INTERNAL_NO_METADATA, 5, 60, "Internal error: No Metadata");
    } catch (KivUtilityException& e) {
        // Has the top bit set, so a code narrowed to 32 bits anywhere on the way would arrive as
        // 8.
        EXPECT_EQ(e.code(), 0x8000000000000008u);
        EXPECT_EQ(e.gldAction(), 5u);
        EXPECT_EQ(e.gldCode(), 60u);
        EXPECT_STREQ(e.gldFormatedCode(), "005-0060");
        EXPECT_STREQ(e.file(), "ErrorsTest.cpp");  // the macro names the call site
    }
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].text, "code=0x8000000000000008 Internal error: No Metadata");
}

// An overlong message is shortened and still thrown: 3000 characters go in and 1023 come out.
TEST(ThrowExceptionTest, MessageIsCutTo1023Characters) {
    const std::string longText(3000, 'x');
    try {
        KIV_THROW(kivutill::KIV_ERR_STD_EXCEPTION, "%s", longText.c_str());
    } catch (const KivUtilityException& e) {
        EXPECT_EQ(std::string(e.what()), std::string(1023, 'x'));
    }
}

TEST(UtilityLogTest, NullSinkRestoresTheDefault) {
    // Fails at once if an earlier test in the same process left its own sink installed.
    ASSERT_EQ(&kivutill::logOut(), &kivutill::defaultLog);
    {
        RecordingLog log;
        EXPECT_EQ(&kivutill::logOut(), &log);
        // setLogOut hands back the sink it replaces, so a caller can put it back later.
        quelnkiv::UtilityLogBase* previous = kivutill::setLogOut(nullptr);
        EXPECT_EQ(previous, &log);
        EXPECT_EQ(&kivutill::logOut(), &kivutill::defaultLog);
        // Reinstalled by hand, because the next line must reach the recorder and not the default
        // sink.
        kivutill::setLogOut(&log);
        kivutill::logOut().warning(0, "trace %d", 7);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0].level, RecordingLog::Warning);
        EXPECT_EQ(log.lines[0].category, 0u);
        EXPECT_EQ(log.lines[0].text, "trace 7");
    }
    // The recorder has gone out of scope, and the default must be back without a call from the
    // test.
    EXPECT_EQ(&kivutill::logOut(), &kivutill::defaultLog);
    // The default sink discards.
    kivutill::logOut().fatal(1, "discarded %s", "line");
}

TEST(ProcessCallbackTest, DefaultsGoOnAndRelaysForward) {
    EXPECT_TRUE(kivutill::defaultCallBack.progress(50));

    // Records each percentage and asks to stop from 60 on, so 20 answers true and 60 false.
    struct StopAt final : quelnkiv::ProcessCallback {
        std::vector<unsigned> seen;
        bool progress(unsigned percent) override {
            seen.push_back(percent);
            return percent < 60;
        }
    } stopAt;

    kivutill::Progress relay;
    EXPECT_TRUE(relay.progress(10));  // empty relay goes on
    relay.set(&stopAt);
    EXPECT_TRUE(relay.progress(20));
    EXPECT_FALSE(relay.progress(60));
    relay.set(nullptr);
    EXPECT_TRUE(relay.progress(70));
    // 10 came before the target was set and 70 after it was cleared, so neither was forwarded.
    EXPECT_EQ(stopAt.seen, (std::vector<unsigned>{20, 60}));

    // The shared relays must have no target here; one left by another test would show up.
    EXPECT_EQ(kivutill::gProgressFormat.get(), nullptr);
    EXPECT_EQ(kivutill::gProgressRepair.get(), nullptr);
}

// Tracked allocation: the underlying allocation is replaced through the test seam, since a
// really failing new cannot be provoked under AddressSanitizer.
class TrackedAllocationTest : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so a failing allocator cannot leak into later tests.
    void TearDown() override { kivutill::setAllocatorForTesting(nullptr); }

    static void* failing(std::size_t, bool) { throw std::bad_alloc(); }
    // Throws an int, which no handler for std::exception catches.
    static void* failingOther(std::size_t, bool) { throw 42; }
};

// Memory from KIV_NEW must suit ordinary delete and delete[]. Writing the last of the 4096 bytes
// lets AddressSanitizer notice a block that is too short.
TEST_F(TrackedAllocationTest, SucceedsAndFreesPlainly) {
    int* one = KIV_NEW int(5);
    EXPECT_EQ(*one, 5);
    delete one;
    auto* many = KIV_NEW std::uint8_t[4096];
    many[4095] = 1;
    delete[] many;

    // A constructor that throws frees through the matching delete (ASan would see a leak).
    struct Throws {
        Throws() { throw std::runtime_error("ctor"); }
    };
    // The constructor throws before delete is reached, so the language itself frees the block,
    // through the operator delete whose parameters match the tracked new.
    EXPECT_THROW(delete KIV_NEW Throws, std::runtime_error);
    EXPECT_THROW(delete[] KIV_NEW Throws[3], std::runtime_error);
}

TEST_F(TrackedAllocationTest, StandardFailureBecomesCode3NamingTheSite) {
    RecordingLog log;
    kivutill::setAllocatorForTesting(&failing);
    struct Case {
        bool array;
        std::size_t size;
        const char* prefix;
    };
    // The second case expects "new[] error: ", the library's own bad_alloc text and " size=8000".
    for (const Case& c : {Case{false, sizeof(double), "new error: "}, Case{true, 8 * 1000, "new[] error: "}}) {
        const kivutill::Info site("/src/engine/UdfLayout.cpp", 321, "void UdfLayout::make()");
        try {
            // Calling the operators directly keeps the size exact and runs no constructor.
            void* p = c.array ? operator new[](c.size, site) : operator new(c.size, site);
            (void)p;
            FAIL() << "allocation did not fail";
        } catch (const KivUtilityException& e) {
            EXPECT_EQ(e.code(), kivutill::KIV_ERR_NO_MEMORY);
            EXPECT_EQ(std::string(e.what()),
                      std::string(c.prefix) + std::bad_alloc().what() + " size=" + std::to_string(c.size));
            EXPECT_STREQ(e.file(), "UdfLayout.cpp");
            EXPECT_EQ(e.line(), 321u);
            EXPECT_STREQ(e.function(), "void UdfLayout::make()");
        }
    }
    // One line for each of the two failures in the loop.
    EXPECT_EQ(log.lines.size(), 2u);

    // Through the call-site macro: the site is this test.
    try {
        auto* buffer = KIV_NEW std::uint8_t[123];
        delete[] buffer;
        FAIL() << "allocation did not fail";
    } catch (const KivUtilityException& e) {
        EXPECT_STREQ(e.file(), "ErrorsTest.cpp");
        // The request is exactly 123 bytes, as std::uint8_t needs no hidden element count in front
        // of the array.
        EXPECT_NE(std::string(e.what()).find("size=123"), std::string::npos);
    }
}

// Only standard exceptions are turned into the engine's type; the int 42 must reach the caller as
// an int.
TEST_F(TrackedAllocationTest, NonStandardFailurePassesThrough) {
    kivutill::setAllocatorForTesting(&failingOther);
    EXPECT_THROW(delete KIV_NEW int(1), int);
}

} // namespace
