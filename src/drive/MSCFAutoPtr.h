#pragma once
// Owning holders of one platform reference each: the reference is released when the holder
// goes out of scope, also when an exception passes. A null (empty, zero) reference is never
// released.
//
// How a reference is tested and released is a policy: MSReleasePolicy below serves the
// layer's reference types:
// - a pointer is deleted;
// - a value handle (platform::DeviceEntry, std::optional<platform::Disk>,
//   std::optional<platform::DiskDescription>, ...) is tested with its bool conversion and
//   released by resetting it to its empty state, which drops its share of the referenced
//   object.
// Other handle types bring a policy of their own: a struct with
//   static bool IsNull(const Ref&) and static void Release(Ref&) noexcept.
#include <type_traits>
#include <utility>

namespace HXB {

template <typename Ref>
struct MSReleasePolicy {
    static bool IsNull(const Ref& ref) { return !static_cast<bool>(ref); }
    static void Release(Ref& ref) noexcept { ref = Ref{}; }
};

template <typename T>
struct MSReleasePolicy<T*> {
    static bool IsNull(T* ref) { return ref == nullptr; }
    static void Release(T*& ref) noexcept {
        delete ref;
        ref = nullptr;
    }
};

template <typename Ref, typename Policy = MSReleasePolicy<Ref>>
class MSCFAutoPtr {
public:
    MSCFAutoPtr() = default;
    explicit MSCFAutoPtr(Ref ref) : m_ref(std::move(ref)) {}
    ~MSCFAutoPtr() { Reset(); }
    MSCFAutoPtr(const MSCFAutoPtr&) = delete;
    MSCFAutoPtr& operator=(const MSCFAutoPtr&) = delete;
    MSCFAutoPtr(MSCFAutoPtr&& other) noexcept : m_ref(other.Detach()) {}
    MSCFAutoPtr& operator=(MSCFAutoPtr&& other) noexcept {
        if (this != &other) Reset(other.Detach());
        return *this;
    }

    const Ref& Get() const { return m_ref; }
    Ref& Get() { return m_ref; }
    explicit operator bool() const { return !Policy::IsNull(m_ref); }

    // Releases the held reference (when not null) and holds ref instead.
    void Reset(Ref ref = Ref{}) noexcept {
        if (!Policy::IsNull(m_ref)) Policy::Release(m_ref);
        m_ref = std::move(ref);
    }
    // Hands the reference over to the caller without releasing it; the holder is null after.
    Ref Detach() noexcept {
        Ref out = std::move(m_ref);
        m_ref = Ref{};
        return out;
    }

private:
    Ref m_ref{};
};

// The same holder for registry handles (the zero handle is not released).
template <typename Handle, typename Policy = MSReleasePolicy<Handle>>
using MSIOAutoPtr = MSCFAutoPtr<Handle, Policy>;

}  // namespace HXB
