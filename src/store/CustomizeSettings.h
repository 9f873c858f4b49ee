#pragma once
// The single settings row of the card library's columns. A row that was never written is usable:
// an absent flag reads 0 (shown), an absent title "" (that free column hidden). The storage
// library's row (entity "CustomizeSettingsStorage") has no class of its own; the same reads
// apply to it through ManagedObject.
#include "store/ManagedObject.h"

class CustomizeSettings : public ManagedObject {
public:
    static constexpr const char* kEntity = "CustomizeSettings";
    using ManagedObject::ManagedObject;

    // One of the IsDisplay... flags: 0 shows the column, any other value hides it.
    std::int64_t displayFlag(std::string_view attribute) const { return integer(attribute).value_or(0); }
    // One of the FreeColumnNTitle texts.
    std::string title(std::string_view attribute) const { return text(attribute).value_or(std::string()); }
};
