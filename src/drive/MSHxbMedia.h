#pragma once
// The medium facade for HXB media: an MSMedia whose ordinary operations (names, paths, sizes,
// mount, unmount, eject, claim) act through the plain medium implementation, and which also
// owns one MSHxbMediaImpl for the HXB commands. Making one probes the medium (MSHxbMediaImpl.h);
// when the probe fails the object is kept but invalid, and every HXB operation answers false
// (or an empty value) without touching the medium.
#include "drive/MSHxbMediaImpl.h"
#include "drive/MSMedia.h"

#include <memory>

namespace HXB {

class MSHxbMedia : public MSMedia {
public:
    explicit MSHxbMedia(const platform::DeviceEntry& entry);
    ~MSHxbMedia() override;

    // The medium's validity and the HXB implementation's.
    bool IsValid() const override;

    static bool IsHxbMediaEntry(const platform::DeviceEntry& entry);
    static bool IsHxbMediaEntry(const char* registryPath);

    const char* GetModelName() const;
    std::int64_t GetDensity() const;
    const char* GetUnit() const;
    std::uint32_t GetReliabilityMode();
    std::uint32_t GetAccessLockMode();
    std::uint32_t GetAccessLockState();
    std::uint32_t GetPasswordExpiration();
    std::uint32_t GetLifeState();
    std::uint32_t GetMediaActivityRatio();
    bool ReadAttribute(HXBMediaState& state);

    bool ChangeReliabilityMode(unsigned mode);
    bool ChangeReliabilityMode(unsigned mode, HxbProgressCallback callback, void* context);
    bool ChangeAccessLockMode(unsigned mode, const char* password);
    bool Unlock(const char* password);
    bool Format(unsigned mode);
    bool Format(unsigned mode, HxbProgressCallback callback, void* context);
    bool SuperFormat();
    bool SuperFormat(HxbProgressCallback callback, void* context);
    void Cancel();

private:
    std::unique_ptr<MSHxbMediaImpl> m_hxbImpl;  // none when the probe failed
};

}  // namespace HXB
