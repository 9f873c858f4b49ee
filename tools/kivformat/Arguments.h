#pragma once
// The command line of kivformat: one word naming what to do, its positional arguments, and
// options in any order ("--name value", "--name=value" or a flag "--name"). One table of
// options serves every command; each command then refuses the options it does not take.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kivformat {

// A bad command line found while it is read: the message and a hint at --help are printed,
// exit 2.
class UsageError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A bad argument found once the command has started (a value out of range for the target):
// only the message is printed, exit 2.
class ArgumentError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string> values;  // "--size" -> "64G"; the last one given wins
    std::set<std::string> flags;                // "--dump"
    bool help = false;

    bool has(const std::string& option) const { return values.count(option) != 0 || flags.count(option) != 0; }
    bool flag(const std::string& option) const { return flags.count(option) != 0; }
    std::optional<std::string> value(const std::string& option) const;
    // The option as a count (see parseCount); nullopt when absent.
    std::optional<std::uint64_t> count(const std::string& option, bool suffixes) const;
    // Refuses every option given that is not in allowed, naming the command.
    void allowOnly(const std::string& command, const std::set<std::string>& allowed) const;
    // Whether what was written is flushed to the medium before the tool ends: yes unless
    // --no-fsync (for benches only; --fsync says the default). Throws UsageError for both.
    bool flushWanted() const;
};

// Reads argv[1..]. Throws UsageError for an unknown option, a missing value, or a value given
// to a flag. --help or -h stops the reading (help is set).
Arguments parseArguments(int argc, char** argv);

// A decimal count with an optional binary suffix when suffixes is set (K, M, G, T; "KiB" and
// the like also read). name: the option, for the message.
std::uint64_t parseCount(const std::string& name, const std::string& text, bool suffixes);

} // namespace kivformat
