/*
 * Turns the --card and --lab arguments into a loaded lab with one of its cards.
 * readLabCardOptions() checks the form of the command line and touches no lab; loadLabCard() then
 * loads the lab and looks up the card and its slot. Both report problems by throwing, so a LabCard
 * that loadLabCard() returns has its card and place set, which describe() relies on.
 */
#include "LabCard.h"

#include "UserLab.h"

namespace kivformat {

namespace {

// The user's lab, copied from the shipped one on first use.
std::string userLab() {
    const auto lab = toollab::userLab(ORLUNE_DEFAULT_LAB);
    if (!lab) throw ArgumentError("neither XDG_DATA_HOME nor HOME is set: name a lab with --lab");
    return *lab;
}

std::string cardList(const platform::sim::Lab& lab) {
    std::string out;
    for (const std::string& id : lab.cardIds()) out += (out.empty() ? "" : ", ") + id;
    return out.empty() ? "none" : out;
}

} // namespace

LabCardOptions readLabCardOptions(const std::string& command, const Arguments& a) {
    if (a.positional.size() != 1) throw UsageError(command + " takes no target (the card is named by --card)");
    const auto cardId = a.value("--card");
    // An empty ID is treated like a missing one.
    if (!cardId || cardId->empty()) throw UsageError(command + ": --card ID is needed");
    return {*cardId, a.value("--lab")};
}

LabCard loadLabCard(const LabCardOptions& options) {
    LabCard out;
    out.lab = platform::sim::Lab::load(options.lab ? *options.lab : userLab());
    out.card = out.lab->card(options.cardId);
    // Tested before the place, so that an unknown ID gets the list of cards and a known card in no
    // slot gets its own message.
    if (!out.card)
        throw ArgumentError("no card \"" + options.cardId + "\" in the lab " + out.lab->folder() + " (cards: " +
                            cardList(*out.lab) + ")");
    out.place = out.lab->placeOf(options.cardId);
    if (!out.place) throw ArgumentError("the card \"" + options.cardId + "\" is on the shelf of the lab (in no slot)");
    return out;
}

std::string LabCard::describe() const {
    return "simulated card " + place->card + " (lab " + lab->folder() + ", node " + place->node + ")";
}

} // namespace kivformat
