#pragma once
// A registered card, found by its `SerialNumber`, with its history of rewriting-life readings.
#include "store/ManagedObject.h"
#include "store/RewritingLifes.h"

#include <optional>
#include <string>
#include <vector>

class KivInformation : public ManagedObject {
public:
    static constexpr const char* kEntity = "KivInformation";
    using ManagedObject::ManagedObject;

    // The backup folder of slot 1, 2 or 3 when its use flag (BakuUpDirectoryUseN) is set, else
    // nullopt.
    std::optional<std::string> BakuUpResultDirectory1() const { return resultDirectory(1); }
    std::optional<std::string> BakuUpResultDirectory2() const { return resultDirectory(2); }
    std::optional<std::string> BakuUpResultDirectory3() const { return resultDirectory(3); }

    // The card's saved readings in insertion order (nullopt when the fetch fails).
    std::optional<std::vector<std::shared_ptr<RewritingLifes>>> RewritingLife() const;
    // The newest saved reading (greatest CheckDate): none or one record.
    std::optional<std::vector<std::shared_ptr<RewritingLifes>>> newestRewritingLife() const;

private:
    std::optional<std::string> resultDirectory(int slot) const;
};
