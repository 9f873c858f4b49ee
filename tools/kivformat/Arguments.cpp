/*
 * Sorts the words of argv into positionals, valued options and flags by looking them up in two
 * fixed tables. Values stay text at that stage; a number is parsed only when a command asks
 * through count, which hands the text to parseCount. Whether an option suits the command is
 * settled by allowOnly, which each command has to call itself. Bad input ends in a UsageError.
 */
#include "Arguments.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace kivformat {

namespace {

// Options that take a value; every other known option is a flag.
const std::set<std::string> kValued = {"--size",  "--last-lba", "--page-group", "--erase-block",
                                       "--sector-size", "--label", "--first-lba", "--card",
                                       "--backend", "--lab", "--fs", "--partition"};
// -h and --help are in neither table because parseArguments handles them before the lookup. A new
// option must go into one of the two, or it is refused as unknown.
const std::set<std::string> kFlags = {"--dump",     "--volume",     "--stats",    "--fsync", "--no-fsync", "--physical", "--zero-fill",
                                      "--progress", "--timings", "--log",   "--force"};

} // namespace

std::optional<std::string> Arguments::value(const std::string& option) const {
    const auto it = values.find(option);
    if (it == values.end()) return std::nullopt;
    return it->second;
}

std::optional<std::uint64_t> Arguments::count(const std::string& option, bool suffixes) const {
    const auto text = value(option);
    if (!text) return std::nullopt;
    return parseCount(option, *text, suffixes);
}

void Arguments::allowOnly(const std::string& command, const std::set<std::string>& allowed) const {
    for (const auto& [option, text] : values)
        if (allowed.count(option) == 0) throw UsageError(option + " is not an option of " + command);
    for (const std::string& option : flags)
        if (allowed.count(option) == 0) throw UsageError(option + " is not an option of " + command);
}

bool Arguments::flushWanted() const {
    // The clash is found here, not while parsing, so it surfaces only once a command asks about
    // flushing.
    if (flag("--fsync") && flag("--no-fsync")) throw UsageError("--fsync and --no-fsync exclude each other");
    return !flag("--no-fsync");
}

Arguments parseArguments(int argc, char** argv) {
    Arguments a;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h") {
            a.help = true;
            return a;
        }
        if (arg.rfind("--", 0) != 0) {
            a.positional.push_back(arg);
            continue;
        }
        std::string value;
        bool hasValue = false;
        // Splits at the first '=', so "--label=a=b" gives the value "a=b", and "--label=" gives an
        // empty value that still counts as given.
        if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            hasValue = true;
        }
        if (arg == "--help") {
            a.help = true;
            return a;
        }
        if (kValued.count(arg) != 0) {
            if (!hasValue) {
                if (i + 1 >= argc) throw UsageError(arg + " needs a value");
                // "--size --quick" is a forgotten value; "--label=--x" still names such a value.
                if (std::string(argv[i + 1]).rfind("--", 0) == 0)
                    throw UsageError(arg + " needs a value, not the option " + argv[i + 1]);
                value = argv[++i];
            }
            a.values[arg] = value;
        } else if (kFlags.count(arg) != 0) {
            if (hasValue) throw UsageError(arg + " takes no value");
            a.flags.insert(arg);
        } else {
            throw UsageError("unknown option " + arg);
        }
    }
    return a;
}

std::uint64_t parseCount(const std::string& name, const std::string& text, bool suffixes) {
    std::size_t at = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    // strtoull would accept a sign or leading blanks, so the text must begin with a digit; empty
    // text stops here too. The largest 64-bit value, 18446744073709551615, has 20 digits, so a
    // longer run is refused even if padded with zeros.
    if (at == 0 || at > 20) throw UsageError(name + ": \"" + text + "\" is not a number");
    // strtoull leaves errno alone on success, so an old ERANGE would otherwise be taken for an
    // overflow.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text.substr(0, at).c_str(), &end, 10);
    if (errno == ERANGE) throw UsageError(name + ": \"" + text + "\" is too large");
    std::string suffix = text.substr(at);
    for (char& c : suffix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    unsigned shift = 0;
    if (!suffix.empty()) {
        if (!suffixes) throw UsageError(name + ": \"" + text + "\" is not a number");
        if (suffix == "K" || suffix == "KIB")
            shift = 10;
        else if (suffix == "M" || suffix == "MIB")
            shift = 20;
        else if (suffix == "G" || suffix == "GIB")
            shift = 30;
        else if (suffix == "T" || suffix == "TIB")
            shift = 40;
        else
            throw UsageError(name + ": unknown suffix \"" + text.substr(at) + "\" (K, M, G or T)");
    }
    // Checked before shifting, since the shift would silently drop high bits. For T the limit is
    // (2^64 - 1) >> 40 = 16777215, so "16777216T" is too large. "64G" gives 64 << 30 =
    // 68719476736.
    if (shift != 0 && value > (~0ull >> shift)) throw UsageError(name + ": \"" + text + "\" is too large");
    return static_cast<std::uint64_t>(value) << shift;
}

} // namespace kivformat
