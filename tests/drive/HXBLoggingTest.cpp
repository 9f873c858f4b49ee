// The drive layer's log lines, the formatter, and the exceptions' lines on standard error.
#include "drive/HXBLogging.h"
#include "drive/IOServiceException.h"
#include "drive/IncorrectDeviceException.h"
#include "drive/MSException.h"
#include "drive/MSStringFormatter.h"

#include <gtest/gtest.h>

#include <syslog.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Captures what goes to the system log for the duration of a test.
class SyslogCapture {
public:
    // Installing the sink hands back the one before it, which is kept for the destructor. The new
    // sink points to this object, so it must not stay installed after the object is gone.
    SyslogCapture()
        : m_previous(HXB::SetSyslogSink([this](int priority, const std::string& text) {
              lines.emplace_back(priority, text);
          })) {}
    // Puts back the sink found at the start. Captures that overlap have to end in reverse order,
    // or a sink of a dead object would be installed again.
    ~SyslogCapture() { HXB::SetSyslogSink(std::move(m_previous)); }
    // Declared before m_previous and so built first: the list is ready by the time the sink that
    // fills it is installed.
    std::vector<std::pair<int, std::string>> lines;

private:
    HXB::SyslogSink m_previous;
};

TEST(HXBLoggingTest, EveryLevelGoesToTheSystemLogAtInfoAndToStandardError) {
    for (const char* level : {HXB::kLogInfo, HXB::kLogWarning, HXB::kLogError}) {
        SCOPED_TRACE(level);
        // A new capture for each level, so the count of one line below belongs to this level
        // alone.
        SyslogCapture syslog;
        ::testing::internal::CaptureStderr();
        HXB::HXBLogging(level, "/src/drive/X.cpp", 42, "bool HXB::X::Run(int)", "%s = %d", "count", -3);
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string line = std::string("(") + level + ") /src/drive/X.cpp(42) bool HXB::X::Run(int) : count = -3";
        // The line break belongs to standard error alone; the system log gets the same text
        // without it.
        EXPECT_EQ(err, line + "\n");
        ASSERT_EQ(syslog.lines.size(), 1u);
        // Errors and warnings are sent at the info priority too, so in the system log the level
        // can be told from the text alone.
        EXPECT_EQ(syslog.lines[0].first, LOG_INFO);
        EXPECT_EQ(syslog.lines[0].second, line);
    }
}

TEST(HXBLoggingTest, FormatterFormatsPrintfStyleAtAnyLength) {
    // 0x2a has two hexadecimal digits and is padded with zeros to four: 002a.
    EXPECT_EQ(HXB::MSStringFormatter("%s-%04x-%c", "ab", 0x2a, 'z'), "ab-002a-z");
    EXPECT_EQ(HXB::MSStringFormatter("%s", ""), "");
    // The result is 5002 characters long with its brackets, so a formatter with a small fixed
    // buffer would cut it off.
    const std::string longText(5000, 'q');
    EXPECT_EQ(HXB::MSStringFormatter("<%s>", longText.c_str()), "<" + longText + ">");
}

TEST(MSExceptionTest, EachExceptionWritesItsLinesWhenMade) {
    ::testing::internal::CaptureStderr();
    const HXB::MSException bare("no medium", "/src/drive/A.cpp", "void A::f()", 7);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "MSException: /src/drive/A.cpp(7) void A::f() <no medium>\n");
    EXPECT_STREQ(bare.what(), "no medium");
    // An exception made without a code answers 0, and its line has no code part.
    EXPECT_EQ(bare.GetCode(), 0);

    ::testing::internal::CaptureStderr();
    // The base class is constructed first and writes its line, then the derived class writes its
    // own. One exception therefore gives two lines, in this order.
    const HXB::IOServiceException withCode("IORegistryEntryGetPath", 5, "/src/drive/B.cpp", "B::B()", 12);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "MSException: /src/drive/B.cpp(12) B::B() code = 5 <IORegistryEntryGetPath>\n"
              "IOServiceException: /src/drive/B.cpp(12) B::B() code = 5 <IORegistryEntryGetPath>\n");
    EXPECT_EQ(withCode.GetCode(), 5);
    EXPECT_EQ(withCode.GetFile(), "/src/drive/B.cpp");
    EXPECT_EQ(withCode.GetFunction(), "B::B()");
    EXPECT_EQ(withCode.GetLine(), 12u);

    ::testing::internal::CaptureStderr();
    // Without a code, the code part is missing from both lines, not printed as 0.
    const HXB::IOServiceException noCode("lost", "f.cpp", "g()", 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "MSException: f.cpp(1) g() <lost>\nIOServiceException: f.cpp(1) g() <lost>\n");

    ::testing::internal::CaptureStderr();
    const HXB::IncorrectDeviceException wrongKind("not a drive", "c.cpp", "C::C(io_object_t)", 99);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "MSException: c.cpp(99) C::C(io_object_t) <not a drive>\n"
              "IncorrectDeviceException: c.cpp(99) C::C(io_object_t) <not a drive>\n");
}

TEST(MSExceptionTest, CaughtAsTheStandardDomainError) {
    ::testing::internal::CaptureStderr();
    // Making the exception writes to standard error even when it is caught. The capture keeps
    // those lines out of the test's output, and they are dropped at the end.
    try {
        throw HXB::IncorrectDeviceException("not a volume", "v.cpp", "V::V()", 3);
    } catch (const std::domain_error& e) {
        EXPECT_STREQ(e.what(), "not a volume");
    }
    (void)::testing::internal::GetCapturedStderr();
}

}  // namespace
