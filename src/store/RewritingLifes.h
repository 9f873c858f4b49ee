#pragma once
// One rewriting-life reading of a card: the remaining life (0 to 100) and when it was read;
// `Kiv` is the card.
#include "store/ManagedObject.h"

class KivInformation;

class RewritingLifes : public ManagedObject {
public:
    static constexpr const char* kEntity = "RewritingLifes";
    using ManagedObject::ManagedObject;

    std::optional<std::int64_t> RewritingLife() const { return integer("RewritingLife"); }
    std::optional<StoreClock::time_point> CheckDate() const { return date("CheckDate"); }
    std::shared_ptr<KivInformation> Kiv() const;
};
