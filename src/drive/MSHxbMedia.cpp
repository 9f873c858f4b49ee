/*
 * Forwards the HXB operations to the one implementation object made in the constructor, and
 * answers false, zero or an empty string when there is none. The short overloads pass a null
 * callback and context to the full ones, so both forms run the same command. The only state added
 * here is that pointer, which is set once and then only tested.
 */
#include "drive/MSHxbMedia.h"

namespace HXB {

// The base must be built first: its constructor sets the validity flag that MakeImplementation
// clears again when the probe raises an exception. The exception stops there, so callers have to
// ask IsValid.
MSHxbMedia::MSHxbMedia(const platform::DeviceEntry& entry)
    : MSMedia(entry), m_hxbImpl(MakeImplementation([&] { return std::make_unique<MSHxbMediaImpl>(entry); })) {}

// The HXB implementation goes first (a member), then the medium.
MSHxbMedia::~MSHxbMedia() = default;

bool MSHxbMedia::IsValid() const { return MSMedia::IsValid() && m_hxbImpl && m_hxbImpl->IsValid(); }

bool MSHxbMedia::IsHxbMediaEntry(const platform::DeviceEntry& entry) { return MSHxbMediaImpl::IsHxbMediaEntry(entry); }
bool MSHxbMedia::IsHxbMediaEntry(const char* registryPath) { return MSHxbMediaImpl::IsHxbMediaEntry(registryPath); }

// The pointer belongs to the implementation's string and lives no longer than this object.
const char* MSHxbMedia::GetModelName() const { return m_hxbImpl ? m_hxbImpl->GetModelName() : ""; }
std::int64_t MSHxbMedia::GetDensity() const { return m_hxbImpl ? m_hxbImpl->GetDensity() : 0; }
const char* MSHxbMedia::GetUnit() const { return m_hxbImpl ? m_hxbImpl->GetUnit() : ""; }
// This getter and the five below each run a whole attribute command, unmount included, and 0 can
// also mean failure; ReadAttribute fetches all the words at once and reports failure.
std::uint32_t MSHxbMedia::GetReliabilityMode() { return m_hxbImpl ? m_hxbImpl->GetReliabilityMode() : 0; }
std::uint32_t MSHxbMedia::GetAccessLockMode() { return m_hxbImpl ? m_hxbImpl->GetAccessLockMode() : 0; }
std::uint32_t MSHxbMedia::GetAccessLockState() { return m_hxbImpl ? m_hxbImpl->GetAccessLockState() : 0; }
std::uint32_t MSHxbMedia::GetPasswordExpiration() { return m_hxbImpl ? m_hxbImpl->GetPasswordExpiration() : 0; }
std::uint32_t MSHxbMedia::GetLifeState() { return m_hxbImpl ? m_hxbImpl->GetLifeState() : 0; }
std::uint32_t MSHxbMedia::GetMediaActivityRatio() { return m_hxbImpl ? m_hxbImpl->GetMediaActivityRatio() : 0; }
bool MSHxbMedia::ReadAttribute(HXBMediaState& state) { return m_hxbImpl && m_hxbImpl->ReadAttribute(state); }

bool MSHxbMedia::ChangeReliabilityMode(unsigned mode) { return ChangeReliabilityMode(mode, nullptr, nullptr); }

bool MSHxbMedia::ChangeReliabilityMode(unsigned mode, HxbProgressCallback callback, void* context) {
    return m_hxbImpl && m_hxbImpl->ChangeReliabilityMode(mode, callback, context);
}

bool MSHxbMedia::ChangeAccessLockMode(unsigned mode, const char* password) {
    return m_hxbImpl && m_hxbImpl->ChangeAccessLockMode(mode, password);
}

bool MSHxbMedia::Unlock(const char* password) { return m_hxbImpl && m_hxbImpl->Unlock(password); }

bool MSHxbMedia::Format(unsigned mode) { return Format(mode, nullptr, nullptr); }

bool MSHxbMedia::Format(unsigned mode, HxbProgressCallback callback, void* context) {
    return m_hxbImpl && m_hxbImpl->Format(mode, callback, context);
}

bool MSHxbMedia::SuperFormat() { return SuperFormat(nullptr, nullptr); }

bool MSHxbMedia::SuperFormat(HxbProgressCallback callback, void* context) {
    return m_hxbImpl && m_hxbImpl->SuperFormat(callback, context);
}

void MSHxbMedia::Cancel() {
    if (m_hxbImpl) m_hxbImpl->Cancel();
}

}  // namespace HXB
