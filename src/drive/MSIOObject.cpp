/*
 * Holds a registry entry with its path and answers identity and validity questions from the two.
 */
#include "drive/MSIOObject.h"

#include "drive/MSRegistry.h"

namespace HXB {

MSIOObject::MSIOObject(const platform::DeviceEntry& entry) : m_path(RegistryEntryPath(entry)) {
    m_entry.Reset(entry);
    m_valid = true;
}

MSIOObject::~MSIOObject() = default;

bool MSIOObject::operator==(const MSIOObject& other) const { return GetRegistryEntry() == other.GetRegistryEntry(); }

bool MSIOObject::operator==(const platform::DeviceEntry& entry) const { return GetRegistryEntry() == entry; }

// Uses the stored path, so it works even after the entry has gone.
bool MSIOObject::operator==(std::string_view path) const { return m_path == path; }

bool MSIOObject::IsValid() const {
    if (!m_valid) return false;
    std::string path;
    // Only the return code counts; a path changed since construction does not make the object
    // invalid.
    return Registry().path(GetRegistryEntry(), path) == platform::kReturnSuccess;
}

const platform::DeviceEntry& MSIOObject::GetRegistryEntry() const { return m_entry.Get(); }

const char* MSIOObject::GetRegistryPath() const { return m_path.c_str(); }

void MSIOObject::Invalidate() { m_valid = false; }

}  // namespace HXB
