/*
 * Tracked new sends each request through one replaceable allocator and turns a std::exception from
 * it into an engine error that names the allocation site. The matching deletes hand the memory to
 * the plain global delete.
 */
#include "engine/base/TrackedAllocation.h"

#include "engine/base/ErrorCodes.h"
#include "engine/base/ThrowException.h"

#include <atomic>
#include <exception>
#include <new>

namespace kivutill {

namespace {

void* defaultAllocate(std::size_t size, bool array) {
    return array ? ::operator new[](size) : ::operator new(size);
}

// Atomic, so that installing another allocator does not race with allocations on other threads.
std::atomic<AllocateFunction> g_allocate{&defaultAllocate};

void* allocateTracked(std::size_t size, const Info& info, bool array) {
    AllocateFunction allocate = g_allocate.load(std::memory_order_acquire);
    // Only exceptions derived from std::exception are converted, std::bad_alloc among them; one of
    // another type passes through unchanged.
    try {
        return allocate(size, array);
    } catch (const std::exception& e) {
        throwException(info.file, info.line, info.function, KIV_ERR_NO_MEMORY,
                       array ? "new[] error: %.512s size=%zu" : "new error: %.512s size=%zu", e.what(), size);
    }
}

} // namespace

Info::~Info() = default;

AllocateFunction setAllocatorForTesting(AllocateFunction f) noexcept {
    return g_allocate.exchange(f ? f : &defaultAllocate, std::memory_order_acq_rel);
}

} // namespace kivutill

void* operator new(std::size_t size, const kivutill::Info& info) { return kivutill::allocateTracked(size, info, false); }

void* operator new[](std::size_t size, const kivutill::Info& info) {
    return kivutill::allocateTracked(size, info, true);
}

void operator delete(void* p, const kivutill::Info&) noexcept { ::operator delete(p); }

void operator delete[](void* p, const kivutill::Info&) noexcept { ::operator delete[](p); }
