// card: formats a simulated Kiv card of a lab as Kiv UDF through KivUtility::doFormat, as the
// card objects call it (label "QUELN_UDF" unless --label gives another): the whole card flow
// with its checks, unmount, optional physical format, writing, remount and mount-status check.
#include "Commands.h"
#include "FacadeRun.h"
#include "Target.h"

#include "engine/format/KivUtility.h"
#include "platform/sim/Lab.h"

#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <memory>
#include <set>
#include <string>

namespace kivformat {

namespace {

// The label the card objects format with.
constexpr const char* kCardLabel = "QUELN_UDF";

std::string cardList(const platform::sim::Lab& lab) {
    std::string out;
    for (const std::string& id : lab.cardIds()) out += (out.empty() ? "" : ", ") + id;
    return out.empty() ? "none" : out;
}

} // namespace

int runCard(const Arguments& a) {
    std::set<std::string> allowed = {"--lab", "--card", "--physical", "--label"};
    allowed.insert(std::begin(kFacadeOptions), std::end(kFacadeOptions));
    a.allowOnly("card", allowed);
    if (a.positional.size() != 1) throw UsageError("card takes no target (the card is named by --card)");
    const auto cardId = a.value("--card");
    if (!cardId || cardId->empty()) throw UsageError("card: --card ID is needed");
    const std::string folder = a.value("--lab").value_or(ORLUNE_DEFAULT_LAB);
    const bool physical = a.flag("--physical");
    const std::string label = a.value("--label").value_or(kCardLabel);
    const FacadeOptions options = readFacadeOptions(a);

    return inEngineErrorReport([&] {
        const std::unique_ptr<platform::sim::Lab> lab = platform::sim::Lab::load(folder);
        const auto card = lab->card(*cardId);
        if (!card)
            throw ArgumentError("no card \"" + *cardId + "\" in the lab " + lab->folder() + " (cards: " +
                                cardList(*lab) + ")");
        const platform::sim::LabCardPlace* place = lab->placeOf(*cardId);
        if (!place) throw ArgumentError("the card \"" + *cardId + "\" is on the shelf of the lab (in no slot)");

        InstalledMachine installed(lab->machine());
        const int status = runThroughFacade(options, installed.counted(), card->spec().image,
                                            [&](kivutill::KivUtility& facade) {
                                                facade.doFormat(place->node, physical, label.c_str(),
                                                                kivutill::FS_KIV_UDF);
                                            });
        if (status == 0)
            std::printf("card %s on %s: Kiv UDF \"%s\", %" PRIu64 " sectors of 2048 bytes%s\n", cardId->c_str(),
                        place->node.c_str(), label.c_str(), card->sectors(), physical ? ", physical format" : "");
        return status;
    });
}

} // namespace kivformat
