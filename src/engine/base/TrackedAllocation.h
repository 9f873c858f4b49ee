#pragma once
// Tracked allocation: `KIV_NEW T(...)` / `KIV_NEW T[n]` allocate like new, but a failed
// allocation becomes KivUtilityException code 3 whose file, line and function name the call
// site. Free with plain delete / delete[].
#include <cstddef>
#include <cstdint>

namespace kivutill {

// Names an allocation site.
struct Info {
    Info(const char* file_, std::uint32_t line_, const char* function_) noexcept
        : file(file_), line(line_), function(function_) {}
    virtual ~Info();

    const char* file;
    std::uint32_t line;
    const char* function;
};

// Underlying allocation of tracked new (array: for new[]). It may throw; a std::exception
// becomes code 3. The memory it hands out must be what ::operator delete (array: delete[])
// frees. The default calls ::operator new / ::operator new[].
using AllocateFunction = void* (*)(std::size_t size, bool array);

// Test seam: installs f (null restores the default) and returns the previous one.
AllocateFunction setAllocatorForTesting(AllocateFunction f) noexcept;

} // namespace kivutill

void* operator new(std::size_t size, const kivutill::Info& info);
void* operator new[](std::size_t size, const kivutill::Info& info);
// Called only when a constructor throws during a tracked new.
void operator delete(void* p, const kivutill::Info& info) noexcept;
void operator delete[](void* p, const kivutill::Info& info) noexcept;

#define KIV_NEW new (::kivutill::Info(__FILE__, __LINE__, __PRETTY_FUNCTION__))
