#pragma once
// The value, time and error types shared by the store's classes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

// One attribute value as the store holds it: NULL (never written), an integer (integers,
// booleans, to-one references by primary key), a real (dates) or a text.
using StoreValue = std::variant<std::monostate, std::int64_t, double, std::string>;

using StoreClock = std::chrono::system_clock;

// Dates are stored as REAL seconds since 2001-01-01 00:00:00 UTC (Unix time less this offset).
inline constexpr double kStoreReferenceDateUnixSeconds = 978307200.0;

double storeSecondsFromTime(StoreClock::time_point time);
StoreClock::time_point timeFromStoreSeconds(double seconds);

// A failure of the store: the SQLite result code (extended) or one of the codes below, and a
// text that says what failed and where.
struct StoreError {
    int code = 0;
    std::string message;
};

// The store's own error codes, apart from SQLite's (which are positive).
inline constexpr int kStoreErrorConflict = -1;   // the row changed or vanished since it was fetched
inline constexpr int kStoreErrorSchema = -2;     // the file holds another schema or a newer version
inline constexpr int kStoreErrorLocation = -3;   // the store's folder cannot be made

// Where the store's log lines go (standard error by default); nullptr restores the default.
using StoreLogSink = std::function<void(const std::string& line)>;
void setStoreLogSink(StoreLogSink sink);
void storeLog(const std::string& line);
