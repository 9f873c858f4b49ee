#pragma once
// A simulated card of a lab, named on the command line by --card ID and the lab's folder by
// --lab DIR (default: the user's lab, copied from the shipped one on first use), for the
// commands that work on one: card, check, repair.
#include "Arguments.h"

#include "platform/sim/Lab.h"

#include <memory>
#include <optional>
#include <string>

namespace kivformat {

// --card and --lab as given; UsageError for a target given (the card is named by --card) or a
// missing --card, naming command.
struct LabCardOptions {
    std::string cardId;
    std::optional<std::string> lab;
};
LabCardOptions readLabCardOptions(const std::string& command, const Arguments& arguments);

// The lab loaded with its machine, and the card in its slot. ArgumentError for a card the lab
// does not have or one on the shelf.
struct LabCard {
    std::unique_ptr<platform::sim::Lab> lab;
    std::shared_ptr<platform::sim::SimKivCard> card;
    std::optional<platform::sim::LabCardPlace> place;

    // "simulated card ID (lab DIR, node NODE)"
    std::string describe() const;
};
LabCard loadLabCard(const LabCardOptions& options);

} // namespace kivformat
