/*
 * Checks local-time date texts and day counts, small colour, image and arithmetic helpers, driver
 * version checks and the string table's fallback. Expected date texts come from Python run through
 * the shell in the same time zone. The driver checks run first on a simulated machine whose
 * bundles and system drivers are set step by step, then on the running Linux kernel, where shell
 * commands work out the expected answers separately. Time zone, machine, presenter and resource
 * directory are shared by the whole process, so scoped objects or explicit resets put them back
 * after use.
 */
#include "model/utility/Func_Class.h"

#include "model/base/Strings.h"
#include "model/support/ModelTestSupport.h"
#include "support/ShellCommand.h"

#include "platform/linux/LinuxMachine.h"
#include "platform/sim/SimMachine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using modeltest::RecordingPresenter;

// Fixes the process's time zone for a test (the dates are local time).
class ScopedTimeZone {
public:
    // Keeps the old value as a copy before setenv, since the pointer from getenv may not survive a
    // change of the environment. tzset then makes the C library take up the new zone.
    explicit ScopedTimeZone(const char* zone) {
        if (const char* tz = std::getenv("TZ")) m_previous = tz;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // A variable that wasn't set before is removed again, not set to an empty text, which the C
    // library reads as a zone of its own.
    ~ScopedTimeZone() {
        if (m_previous) ::setenv("TZ", m_previous->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty optional means that TZ was not set at all, as opposed to set to "".
    std::optional<std::string> m_previous;
};

// The result is in UTC on purpose: the functions under test must convert to local time themselves.
QDateTime at(qint64 unixSeconds) { return QDateTime::fromSecsSinceEpoch(unixSeconds, Qt::UTC); }

TEST(FuncClassDates, TextsAsPythonStrftimeGivesThem) {
    ScopedTimeZone zone("America/New_York");
    // Midnight, noon, an afternoon, a date in daylight saving time.
    const qint64 times[] = {1700000000, 1699981200, 1700024400, 1700067600, 1720000000, 978307200};
    std::string list;
    for (qint64 t : times) list += (list.empty() ? "" : ",") + std::to_string(t);
    // The child gets the zone by its own TZ setting, and LC_ALL=C fixes the AM and PM texts. The
    // shell sees the script in single quotes, so the script itself may only use double ones.
    const auto py = testsupport::runShell(
        "TZ=America/New_York LC_ALL=C python3 -c 'import time\n"
        "for t in [" + list + "]: print(time.strftime(\"%m/%d/%Y %I:%M %p|%m/%d/%Y\", time.localtime(t)))'");
    ASSERT_EQ(py.status, 0);
    // Skipping empty parts drops the piece after the last line break; what remains is one line for
    // each time.
    const QStringList expected = QString::fromStdString(py.output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(expected.size(), 6);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(times[i]);
        // Each line of output holds both formats with '|' between them: the date with the clock
        // time first, the date alone second.
        const QStringList parts = expected[i].split(QLatin1Char('|'));
        EXPECT_EQ(Func_Class::changeDateToString(at(times[i])), parts[0]);
        EXPECT_EQ(Func_Class::changeDateToStringRewriting(at(times[i])), parts[1]);
    }
    EXPECT_EQ(Func_Class::changeDateToString(QDateTime()), QStringLiteral(""));
    // An invalid date gives an empty but non-null text here and a null one from
    // changeDateToStringRewriting. Comparing the strings wouldn't show the difference, as Qt
    // treats the two as equal.
    EXPECT_FALSE(Func_Class::changeDateToString(QDateTime()).isNull());
    EXPECT_TRUE(Func_Class::changeDateToStringRewriting(QDateTime()).isNull());
}

TEST(FuncClassDates, MidnightAndDaysBetween) {
    ScopedTimeZone zone("America/New_York");
    const QTimeZone newYork("America/New_York");
    // 2023-11-14 22:13:20 UTC is 17:13:20 in New York.
    const QDateTime midnight = Func_Class::adjustZeroClock(at(1700000000), newYork);
    // 17:13:20 is 62000 seconds into the day, and 1700000000 - 62000 = 1699938000.
    EXPECT_EQ(midnight.toSecsSinceEpoch(), 1699938000);  // 2023-11-14 00:00 EST
    // The zone passed in decides, not the process's own: in UTC the same instant is 80000 seconds
    // into its day, which gives 1699920000 although TZ is still New York.
    EXPECT_EQ(Func_Class::adjustZeroClock(at(1700000000), QTimeZone::utc()).toSecsSinceEpoch(), 1699920000);
    EXPECT_FALSE(Func_Class::adjustZeroClock(QDateTime(), newYork).isValid());

    // Counts local calendar days, not spans of 24 hours. The second row is 86399 seconds apart yet
    // 0 days; the third is only 24400 seconds apart yet 1 day, because 1700024400 = 1699938000 +
    // 86400 is the next local midnight. The sign follows the order of the arguments.
    const struct {
        qint64 first, second, days;
    } cases[] = {
        {1700000000, 1700000000, 0},
        {1699938000, 1700024399, 0},                   // the same local day, first and last second
        {1700000000, 1700024400, 1},                   // 17:13 to 00:20 the next local day
        {1700024400, 1700000000, -1},
        {1710028800, 1710115200, 1},                   // across the spring change (a 23-hour day)
        {1699000000, 1699000000 + 30 * 86400, 30},     // across the autumn change
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(Func_Class::daysBetween(at(c.first), at(c.second)), c.days);
    }
    // An invalid date on either side has no day to count from; the case here pins 0 for an invalid
    // first one.
    EXPECT_EQ(Func_Class::daysBetween(QDateTime(), at(0)), 0);
}

TEST(FuncClassSystem, ColoursAndChecks) {
    EXPECT_FALSE(Func_Class::isLeopard());
    EXPECT_TRUE(Func_Class::isAboveMojave());
    EXPECT_EQ(Func_Class::setColor(0), (RgbColor{0, 0, 0}));
    EXPECT_EQ(Func_Class::setColor(6), (RgbColor{0, 142, 254}));
    EXPECT_EQ(Func_Class::setColor(9), (RgbColor{117, 117, 117}));
    // Index 9 is the last with a colour. From 10 on the result is empty, and the largest unsigned
    // value makes sure that the index isn't taken as -1 and let through.
    EXPECT_FALSE(Func_Class::setColor(10));
    EXPECT_FALSE(Func_Class::setColor(0xFFFFFFFFu));

    modeltest::ResourceFolder folder;
    folder.write("icon.png", "x");
    EXPECT_EQ(Func_Class::setImage(QStringLiteral("icon"), QStringLiteral("png")),
              QString::fromStdString(folder.file("icon.png")));
    EXPECT_TRUE(Func_Class::setImage(QStringLiteral("none"), QStringLiteral("png")).isNull());
    // A name that steps out of the resource folder gives the same null string as a missing image.
    EXPECT_TRUE(Func_Class::setImage(QStringLiteral("../icon"), QStringLiteral("png")).isNull());

    EXPECT_EQ(Func_Class::GetCeilRWithNumber(10, 4), 13.0 / 4 * 4);
    EXPECT_EQ(Func_Class::GetCeilUI64WithNumber(10, 4), 13u);
    // A second argument of 0 gives 0 instead of a division by zero.
    EXPECT_EQ(Func_Class::GetCeilUI64WithNumber(10, 0), 0u);
}

TEST(FuncClassDrivers, ThreePartVersions) {
    // A version needs exactly three parts, compared as numbers from the left: 10.0.0 passes
    // although "10" sorts before "5" as text, and 4.99.99 fails on its first part. Text after the
    // last number ("5.0.0b2") and a leading space are accepted; a leading letter, or two or four
    // parts, are not.
    const struct {
        const char* version;
        bool atLeast500;
    } cases[] = {
        {"5.0.0", true}, {"5.0.1", true}, {"5.1.0", true}, {"6.0.0", true}, {"10.0.0", true},
        {"4.9.9", false}, {"4.99.99", false}, {"5.0", false}, {"5", false}, {"5.0.0.0", false},
        {"", false}, {"v5.0.0", false}, {"5.0.0b2", true}, {" 5.0.0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(Func_Class::versionAtLeast(QString::fromLatin1(c.version), 5, 0, 0), c.atLeast500);
    }
}

class FuncClassDriversTest : public ::testing::Test {
protected:
    void SetUp() override { Resources::setDirectory(QStringLiteral(ORLUNE_SOURCE_DIR "/resources")); }
    void TearDown() override { Resources::setDirectory(QString()); }

    // Comes before scoped so that the machine is built first and destroyed last, after the
    // registration that refers to it. The presenter pair below follows the same order.
    platform::sim::SimMachine machine;
    platform::ScopedMachine scoped{machine};
    RecordingPresenter presenter;
    ScopedAlertPresenter scopedPresenter{presenter};
};

TEST_F(FuncClassDriversTest, LogicalUnitDriverInEitherFolder) {
    // No bundle is set yet, so even the low requirement of 1.0.0 fails.
    EXPECT_FALSE(Func_Class::isValidUDFDriverVersion(1, 0, 0));
    machine.setDriverVersion("/Library/Extensions/KivLogicalUnitDriverKR41.kext", "2.1.0");
    EXPECT_TRUE(Func_Class::isValidUDFDriverVersion(2, 1, 0));
    EXPECT_FALSE(Func_Class::isValidUDFDriverVersion(2, 1, 1));
    // The system folder's bundle comes first.
    machine.setDriverVersion("/System/Library/Extensions/KivLogicalUnitDriverKR41.kext", "2.0.0");
    // The same requirement passed above with 2.1.0 from /Library. Now 2.0.0 in the system folder
    // decides, and the newer bundle in the other folder isn't used as a fallback.
    EXPECT_FALSE(Func_Class::isValidUDFDriverVersion(2, 1, 0));
    // A bundle without version information fails the test.
    machine.setDriverVersion("/Library/Extensions/kivudf_fs.kext", "");
    // Even 0.0.0 isn't met: an empty version counts as unreadable, not as the lowest version.
    EXPECT_FALSE(Func_Class::isValidKivUDFFSDriverVersion(0, 0, 0));
}

TEST_F(FuncClassDriversTest, BeforeFormatCheck) {
    // Builds the expected alert from its key through the same lookup as the code under test, which
    // is why the shipped strings are checked separately at the end.
    const auto alert = [](AlertStyle style, const char* key) {
        AlertContent a;
        a.style = style;
        a.messageText = Strings::localized(QString::fromLatin1(key));
        a.informativeText = QStringLiteral("");
        return a;
    };
    const char* bundle = "/Library/Extensions/kivudf_fs.kext";

    // No driver is set at this point, so this passes only because formats other than "UDF" don't
    // need one.
    EXPECT_TRUE(Func_Class::beforeFormatCheck(QStringLiteral("FAT32")));
    EXPECT_TRUE(Func_Class::beforeFormatCheck(QStringLiteral("udf")));  // only "UDF" is checked
    EXPECT_TRUE(presenter.shown.empty());

    EXPECT_FALSE(Func_Class::beforeFormatCheck(QStringLiteral("UDF")));
    // A version of two parts can't be read as one of three, so it is refused with the update
    // message, just like the older 4.2.7.
    machine.setDriverVersion(bundle, "5.0");
    EXPECT_FALSE(Func_Class::beforeFormatCheck(QStringLiteral("UDF")));
    machine.setDriverVersion(bundle, "4.2.7");
    EXPECT_FALSE(Func_Class::beforeFormatCheck(QStringLiteral("UDF")));
    machine.setDriverVersion(bundle, "5.0.0");
    // New enough but not registered with the system: the check warns and still returns true. After
    // the registration below it returns true without an alert.
    EXPECT_TRUE(Func_Class::beforeFormatCheck(QStringLiteral("UDF")));
    machine.setFileSystemRegistered("kivudf", true);
    EXPECT_TRUE(Func_Class::beforeFormatCheck(QStringLiteral("UDF")));

    // The presenter was never cleared, so this compares all alerts of the test in order: four from
    // the five UDF calls, the last call being silent.
    EXPECT_EQ(presenter.shown, (std::vector<AlertContent>{
                                   alert(AlertStyle::Critical, "MESSAGE_CAUTION_UDFFMT_NOT_EXIST"),
                                   alert(AlertStyle::Critical, "MESSAGE_CAUTION_UDFFMT_UPDATE"),
                                   alert(AlertStyle::Critical, "MESSAGE_CAUTION_UDFFMT_UPDATE"),
                                   alert(AlertStyle::Warning, "MESSAGE_CAUSION_UDFFMT_NOT_LOADED"),
                               }));
    // The shipped strings table has the texts.
    for (const AlertContent& a : presenter.shown) EXPECT_FALSE(a.messageText.startsWith(QStringLiteral("MESSAGE_")));
}

// Where the machine's own drivers stand in for the card bundles (as on Linux), the checks ask
// only whether those are available: no bundle version is read, however old or absent.
TEST_F(FuncClassDriversTest, SystemDriversStandInForTheBundles) {
    const char* unit = "/System/Library/Extensions/KivLogicalUnitDriverKR41.kext";
    const char* fileSystem = "/Library/Extensions/kivudf_fs.kext";
    // Both bundles are older than the 5.0.0 asked for below, so a pass can't come from their
    // versions.
    machine.setDriverVersion(unit, "4.0.0");
    machine.setDriverVersion(fileSystem, "4.0.0");
    machine.setSystemDriver(unit, platform::SystemDriver{"usb-storage", true});
    EXPECT_TRUE(Func_Class::isValidUDFDriverVersion(5, 0, 0));
    machine.setSystemDriver(unit, platform::SystemDriver{"usb-storage", false});
    // The 4.0.0 bundle would satisfy 1.0.0, so a false here shows that the unavailable system
    // driver alone decides.
    EXPECT_FALSE(Func_Class::isValidUDFDriverVersion(1, 0, 0));

    // The kernel's udf missing: the format is refused as for a missing bundle.
    machine.setSystemDriver(fileSystem, platform::SystemDriver{"udf", false});
    EXPECT_FALSE(Func_Class::isValidKivUDFFSDriverVersion(0, 0, 0));
    EXPECT_FALSE(Func_Class::beforeFormatCheck(QStringLiteral("UDF")));
    // Loadable but not registered yet: the format goes on after the warning.
    machine.setSystemDriver(fileSystem, platform::SystemDriver{"udf", true});
    EXPECT_TRUE(Func_Class::isValidKivUDFFSDriverVersion(5, 0, 0));
    EXPECT_TRUE(Func_Class::beforeFormatCheck(QStringLiteral("UDF")));
    machine.setFileSystemRegistered("kivudf", true);
    EXPECT_TRUE(Func_Class::beforeFormatCheck(QStringLiteral("UDF")));
    // Only the texts are compared. Three format checks leave two alerts, since the last one ran
    // with the file system registered.
    std::vector<std::string> keys;
    for (const AlertContent& a : presenter.shown) keys.push_back(a.messageText.toStdString());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        Strings::localized(QStringLiteral("MESSAGE_CAUTION_UDFFMT_NOT_EXIST")).toStdString(),
                        Strings::localized(QStringLiteral("MESSAGE_CAUSION_UDFFMT_NOT_LOADED")).toStdString(),
                    }));
}

// On the linux backend the checks answer from the running kernel: /proc/filesystems, sysfs and
// its module lists, never from modules named after the bundles.
TEST(FuncClassDriversLinux, TheChecksAnswerFromTheRunningKernel) {
    Resources::setDirectory(QStringLiteral(ORLUNE_SOURCE_DIR "/resources"));
    platform::linuxhost::LinuxMachine machine;
    platform::ScopedMachine scoped{machine};
    RecordingPresenter presenter;
    ScopedAlertPresenter scopedPresenter{presenter};
    // Answers by the exit status alone; output and error text are thrown away, so a command that
    // can't run counts as "no".
    const auto has = [](const std::string& command) {
        return testsupport::runShell(command + " >/dev/null 2>&1").status == 0;
    };
    // The $(uname -r) stays as text here and is expanded by the shell each time a command uses it.
    const std::string modules = "/lib/modules/$(uname -r)";
    // -w matches udf as a whole word, so a longer file system name that contains it doesn't count.
    const bool registered = has("grep -qw udf /proc/filesystems");
    // A loadable module counts unless modprobe's configuration disables it.
    const auto disabled = [&](const std::string& module) {
        // The module name goes into the pattern as a regular expression, which lets
        // "usb[-_]storage" cover both spellings. A blacklist line or an install line that runs
        // true or false counts as disabling. -s keeps grep quiet about folders that don't exist.
        return has("grep -qsE '^[[:space:]]*(blacklist[[:space:]]+" + module + "|install[[:space:]]+" + module +
                   "[[:space:]]+(/usr)?/bin/(true|false))[[:space:]]*$' /etc/modprobe.d/*.conf /run/modprobe.d/*.conf "
                   "/usr/local/lib/modprobe.d/*.conf /usr/lib/modprobe.d/*.conf /lib/modprobe.d/*.conf");
    };
    // Available means registered now, built into the kernel, or listed as a loadable module that
    // isn't disabled. The pattern ends at ".ko", so compressed module files match too.
    const bool udf = registered || has("grep -qE '(^|/)udf\\.ko' " + modules + "/modules.builtin") ||
                     (has("grep -qE '(^|/)udf\\.ko' " + modules + "/modules.dep") && !disabled("udf"));
    // Same rule for USB storage, but the sign of a loaded driver is a sysfs folder, as it is no
    // file system and has no line in /proc/filesystems.
    const bool usbStorage = has("test -d /sys/bus/usb/drivers/usb-storage -o -d /sys/module/usb_storage") ||
                            has("grep -qE '(^|/)usb[-_]storage\\.ko' " + modules + "/modules.builtin") ||
                            (has("grep -qE '(^|/)usb[-_]storage\\.ko' " + modules + "/modules.dep") &&
                             !disabled("usb[-_]storage"));
    EXPECT_EQ(Func_Class::isValidUDFDriverVersion(5, 0, 0), usbStorage);
    EXPECT_EQ(Func_Class::isValidKivUDFFSDriverVersion(5, 0, 0), udf);
    // Equal to udf even when it isn't registered yet, since that case only adds a warning. The
    // message expected below separates the three states: missing, loadable but not registered, and
    // registered, which shows none.
    EXPECT_EQ(Func_Class::beforeFormatCheck(QStringLiteral("UDF")), udf);
    const char* expected = !udf ? "MESSAGE_CAUTION_UDFFMT_NOT_EXIST" : !registered ? "MESSAGE_CAUSION_UDFFMT_NOT_LOADED" : nullptr;
    // Stops the test before shown[0] is read if no alert came.
    ASSERT_EQ(presenter.shown.size(), expected ? 1U : 0U);
    if (expected) {
        EXPECT_EQ(presenter.shown[0].messageText, Strings::localized(QString::fromLatin1(expected)));
    }
    // This test has no fixture to reset the directory, so it does so itself.
    Resources::setDirectory(QString());
}

TEST(Strings, MissingKeysShowTheKey) {
    modeltest::ResourceFolder folder;
    folder.write("strings/en.json", R"({"TITLE_OK": "OK", "NUMBER": 5})");
    EXPECT_EQ(Strings::localized(QStringLiteral("TITLE_OK")), QStringLiteral("OK"));
    // An entry that isn't a string counts as missing: the key comes back, not "5".
    EXPECT_EQ(Strings::localized(QStringLiteral("NUMBER")), QStringLiteral("NUMBER"));
    EXPECT_EQ(Strings::localized(QStringLiteral("ERROR_9999")), QStringLiteral("ERROR_9999"));
    // Making a second folder moves the lookup to it, so the "OK" found above must no longer be
    // returned.
    modeltest::ResourceFolder empty;  // no table at all
    EXPECT_EQ(Strings::localized(QStringLiteral("TITLE_OK")), QStringLiteral("TITLE_OK"));
}

} // namespace
