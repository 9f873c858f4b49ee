#pragma once
// The root of the drive layer's registry objects: one device-tree entry and its registry path.
#include "drive/MSCFAutoPtr.h"
#include "drive/MSObject.h"
#include "platform/DeviceTree.h"

#include <string>
#include <string_view>

namespace HXB {

class MSIOObject : public MSObject {
public:
    // Reads the entry's path and holds the entry. Raises HXB::IOServiceException
    // "IORegistryEntryGetPath() failed" (with the tree's return code) when the path cannot be
    // read.
    explicit MSIOObject(const platform::DeviceEntry& entry);
    ~MSIOObject() override;
    MSIOObject(const MSIOObject&) = delete;
    MSIOObject& operator=(const MSIOObject&) = delete;

    // The same entry handle.
    virtual bool operator==(const MSIOObject& other) const;
    // The same registry object as entry.
    virtual bool operator==(const platform::DeviceEntry& entry) const;
    // The stored registry path is exactly path.
    virtual bool operator==(std::string_view path) const;
    // The validity flag is set and the entry is still attached (its path can be read).
    virtual bool IsValid() const;

    const platform::DeviceEntry& GetRegistryEntry() const;
    const char* GetRegistryPath() const;

protected:
    // Clears the validity flag: the object reports itself invalid from now on.
    void Invalidate();

    // A facade's implementation made by make(); when that raises anything (or makes nothing),
    // the facade keeps none and is invalid.
    template <typename Make>
    auto MakeImplementation(Make make) -> decltype(make()) {
        try {
            if (auto impl = make()) return impl;
        } catch (...) {
        }
        Invalidate();
        return nullptr;
    }

private:
    MSIOAutoPtr<platform::DeviceEntry> m_entry;
    std::string m_path;
    bool m_valid = false;
};

}  // namespace HXB
