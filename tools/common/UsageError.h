#pragma once
// A command line the tool cannot take: reported with the tool's usage text (exit status 2).
#include <exception>
#include <string>
#include <utility>

namespace toollab {

struct UsageError : std::exception {
    explicit UsageError(std::string m) : message(std::move(m)) {}
    const char* what() const noexcept override { return message.c_str(); }
    std::string message;
};

}  // namespace toollab
