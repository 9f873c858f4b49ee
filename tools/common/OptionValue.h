#pragma once
// The options of the developer tools, read alike by each: a valued option as "--name VALUE" or
// "--name=VALUE", a flag as "--name" alone.
#include "UsageError.h"

#include <string>

namespace toollab {

// Whether argv[i] is the valued option name; its value goes to value, and i moves past a value
// given as the next argument. UsageError when the value is missing or empty, or when the next
// argument is another option ("--lab --watch" is a forgotten value, never a folder named
// "--watch"; "--name=VALUE" still takes a value that starts with "--").
inline bool optionValue(int argc, char** argv, int& i, const std::string& name, std::string& value) {
    const std::string arg = argv[i];
    if (arg.rfind(name + "=", 0) == 0) {
        value = arg.substr(name.size() + 1);
    } else if (arg == name) {
        if (i + 1 >= argc) throw UsageError(name + " needs a value");
        if (std::string(argv[i + 1]).rfind("--", 0) == 0)
            throw UsageError(name + " needs a value, not the option " + argv[i + 1]);
        value = argv[++i];
    } else {
        return false;
    }
    if (value.empty()) throw UsageError(name + ": no value given");
    return true;
}

// Whether argv[i] is the flag name; UsageError when it is given a value ("--name=VALUE").
inline bool flag(char* const* argv, int i, const std::string& name) {
    const std::string arg = argv[i];
    if (arg.rfind(name + "=", 0) == 0) throw UsageError(name + " takes no value");
    return arg == name;
}

}  // namespace toollab
