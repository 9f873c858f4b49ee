#pragma once
// The single settings row of the rewriting-life warning rate (0 to 100).
#include "store/ManagedObject.h"

class RewritingLifeWarning : public ManagedObject {
public:
    static constexpr const char* kEntity = "RewritingLifeWarning";
    using ManagedObject::ManagedObject;

    std::optional<std::int64_t> WarningNumber() const { return integer("WarningNumber"); }
};
