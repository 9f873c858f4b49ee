// Func_Class: system checks, interface colours and images, the card driver checks.
#include "model/utility/Func_Class.h"

#include "model/alerts/AlertPresenter.h"
#include "model/base/Resources.h"
#include "model/base/Strings.h"

#include "platform/Machine.h"

#include <array>
#include <cmath>
#include <string>

namespace {

// Tried first by isValidUDFDriverVersion; the alternate path is asked only when no driver is found
// here.
constexpr char kLogicalUnitDriver[] = "/System/Library/Extensions/KivLogicalUnitDriverKR41.kext";
constexpr char kLogicalUnitDriverAlternate[] = "/Library/Extensions/KivLogicalUnitDriverKR41.kext";
constexpr char kUdfFileSystemDriver[] = "/Library/Extensions/kivudf_fs.kext";

// The leading integer of a version part, as a lenient text-to-number reading takes it:
// optional blanks and sign, then digits; 0 when there are none.
int leadingInteger(const QString& part) {
    // Reading stops at the first character that does not fit, so " 12b" gives 12, "-3" gives -3
    // and "beta" gives 0.
    qsizetype i = 0;
    while (i < part.size() && part.at(i).isSpace()) ++i;
    bool negative = false;
    if (i < part.size() && (part.at(i) == QLatin1Char('-') || part.at(i) == QLatin1Char('+')))
        negative = part.at(i++) == QLatin1Char('-');
    long long value = 0;
    while (i < part.size() && part.at(i) >= QLatin1Char('0') && part.at(i) <= QLatin1Char('9')) {
        // Capping after each digit keeps the next multiplication within range, however long the
        // digit run is.
        value = std::min<long long>(value * 10 + (part.at(i).unicode() - u'0'), INT32_MAX);
        ++i;
    }
    return static_cast<int>(negative ? -value : value);
}

// The version of the driver at bundlePath; nullopt when the machine has no such driver.
std::optional<QString> driverVersion(const char* bundlePath) {
    std::string version;
    const auto result = platform::machine().drivers().version(bundlePath, version);
    // Any other result counts as a present driver, with whatever text was filled in. If that text
    // is no proper version, beforeFormatCheck asks for an update and does not report the driver as
    // missing.
    if (result == platform::DriverVersionResult::NotPresent || result == platform::DriverVersionResult::BadPath)
        return std::nullopt;
    return QString::fromStdString(version);
}

void showAlert(AlertStyle style, const char* key) {
    AlertContent alert;
    alert.style = style;
    alert.messageText = Strings::localized(QString::fromLatin1(key));
    alert.informativeText = QStringLiteral("");
    AlertPresenter::current().runModal(alert);
}

} // namespace

bool Func_Class::isLeopard() { return false; }

bool Func_Class::isAboveMojave() { return true; }

QString Func_Class::setImage(const QString& name, const QString& type) { return Resources::path(name, type); }

// The index is unsigned, so one upper limit is enough: 0 to 9 give a colour, anything above gives
// nullopt.
std::optional<RgbColor> Func_Class::setColor(std::uint32_t index) {
    static constexpr std::array<RgbColor, 10> kColors{{
        {0, 0, 0}, {38, 38, 38}, {59, 59, 59}, {52, 52, 52}, {255, 255, 0},
        {255, 0, 0}, {0, 142, 254}, {255, 36, 36}, {220, 220, 220}, {117, 117, 117},
    }};
    if (index >= kColors.size()) return std::nullopt;
    return kColors[index];
}

// Compares part by part, and the first difference decides: "5.1.0" passes against 5.0.9 although
// its revision is smaller. The text must have exactly three parts, so "5.0" fails even against
// 5.0.0.
bool Func_Class::versionAtLeast(const QString& versionText, int major, int minor, int revision) {
    const QStringList parts = versionText.split(QLatin1Char('.'));
    if (parts.size() != 3) return false;
    const int m = leadingInteger(parts[0]);
    const int n = leadingInteger(parts[1]);
    const int r = leadingInteger(parts[2]);
    if (m != major) return m > major;
    if (n != minor) return n > minor;
    return r >= revision;
}

// The first driver found decides. An old one at the main path gives false even if a newer one lies
// at the alternate path.
bool Func_Class::isValidUDFDriverVersion(std::uint8_t major, std::uint8_t minor, std::uint8_t revision) {
    try {
        auto version = driverVersion(kLogicalUnitDriver);
        if (!version) version = driverVersion(kLogicalUnitDriverAlternate);
        return version && versionAtLeast(*version, major, minor, revision);
    } catch (const std::exception&) {
        return false;  // no machine: no driver
    }
}

// As above, but with a single path to look at; a missing driver and an exception both give false.
bool Func_Class::isValidKivUDFFSDriverVersion(std::uint8_t major, std::uint8_t minor, std::uint8_t revision) {
    try {
        const auto version = driverVersion(kUdfFileSystemDriver);
        return version && versionAtLeast(*version, major, minor, revision);
    } catch (const std::exception&) {
        return false;
    }
}

// Only "UDF" needs the driver; other formats pass without a query. The tests run from missing to
// outdated to not registered: the first two stop the format, the last only warns and lets it go
// on.
bool Func_Class::beforeFormatCheck(const QString& formatName) {
    if (formatName != QLatin1String("UDF")) return true;
    bool present = false;
    bool registered = false;
    try {
        present = driverVersion(kUdfFileSystemDriver).has_value();
        // The registration is asked only for a driver that is present, as && stops at false.
        registered = present && platform::machine().drivers().fileSystemRegistered("kivudf");
    } catch (const std::exception&) {
        // The exception may come after the driver was found, so present is reset and the
        // missing-driver alert follows.
        present = false;
    }
    if (!present) {
        showAlert(AlertStyle::Critical, "MESSAGE_CAUTION_UDFFMT_NOT_EXIST");
        return false;
    }
    // Reads the version anew and needs at least 5.0.0. It must come after the presence test,
    // because it answers false for a missing driver too and would show the wrong alert.
    if (!isValidKivUDFFSDriverVersion(5, 0, 0)) {
        showAlert(AlertStyle::Critical, "MESSAGE_CAUTION_UDFFMT_UPDATE");
        return false;
    }
    if (!registered) showAlert(AlertStyle::Warning, "MESSAGE_CAUSION_UDFFMT_NOT_LOADED");
    return true;
}

double Func_Class::GetCeilRWithNumber(double number, double base) {
    return (number + base - 1) / base * base;
}

std::uint64_t Func_Class::GetCeilUI64WithNumber(std::uint64_t number, std::uint64_t base) {
    const double n = static_cast<double>(number);
    const double b = static_cast<double>(base);
    const double value = (n + b - 1) / b * b;
    // Outside the integer range (a base of 0, for one): no meaningful answer.
    if (!std::isfinite(value) || value < 0 || value >= 18446744073709551616.0) return 0;
    // The cast is defined only below 2^64, which is the limit tested above, and it drops any
    // fraction.
    return static_cast<std::uint64_t>(value);
}
