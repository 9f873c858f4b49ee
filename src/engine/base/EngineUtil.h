#pragma once
// Convenience header: raising engine errors (ThrowException.h), error codes, the exception,
// tracked allocation, timestamps, and the engine's small utilities declared below.
#include "engine/base/EngineTypes.h"
#include "engine/base/ErrorCodes.h"
#include "engine/base/KivUtilityException.h"
#include "engine/base/ThrowException.h"
#include "engine/base/TrackedAllocation.h"
#include "engine/base/UdfTimestamp.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace kivutill {

// ECMA-167 timestamp of the process clock's wall time in local time (type 1, the local UTC
// offset with daylight saving, sub-second fields 0).
UdfTimestamp CalcCurrentTimeStamp();
// FAT packed date-time of ts: (year-1980)<<25 | month<<21 | day<<16 | hour<<11 | minute<<5 |
// second/2, each field masked to its width. A time before 1980-01-01 gives the earliest FAT
// time (1980-01-01 00:00:00), one after 2107 the latest (2107-12-31 23:59:58).
std::uint32_t MakeUniqueTimeVal(const UdfTimestamp& ts);

// 16-byte identifier from the local time, a random byte, a per-process counter and the MAC
// address. Writes out[0..15]; false (nothing written) when size < 16.
bool CalcUUID(std::uint8_t* out, std::size_t size);
// The 6-byte address of the machine's first non-loopback network interface (by name) whose
// address is not zero (platform::machine().network()); zeros when there is none. Always true.
bool GetMACAddress(std::uint8_t* out);
// A random number of `bits` bits (0..31) from the C generator, seeded with the time on first use.
std::uint32_t getRandom(unsigned bits);
// True when all length bytes at data are zero (and for length 0).
bool isAll0(const void* data, std::size_t length);

// Time-zone and local-time wrappers.
void _tzset();
// Seconds west of UTC of standard time in the current zone (the current offset without the
// daylight-saving hour). 0, or EINVAL for a null pointer.
int _get_timezone(long* seconds);
// Whether the zone has a daylight-saving rule (1 or 0). 0, or EINVAL for a null pointer.
int _get_daylight(int* hours);
// The time of a broken-down UTC time (inverse of gmtime); -1 when it cannot be represented.
std::time_t _mkgmtime(std::tm* utc);
// Local time of *time into *out. 0, or EINVAL.
int localtime_s(std::tm* out, const std::time_t* time);

} // namespace kivutill
