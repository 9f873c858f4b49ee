#include "LabCard.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace kivformat {

namespace {

namespace fs = std::filesystem;

// The user's lab: $XDG_DATA_HOME/orlune/lab, or ~/.local/share/orlune/lab. On first use the
// shipped lab's files are copied there, so that its media's sparse images are made there and
// never in the source tree.
std::string userLab() {
    fs::path data;
    // A relative XDG_DATA_HOME is to be ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
        data = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        data = fs::path(home) / ".local" / "share";
    } else {
        throw ArgumentError("neither XDG_DATA_HOME nor HOME is set: name a lab with --lab");
    }
    const fs::path lab = data / "orlune" / "lab";
    if (fs::exists(lab / "lab.json")) return lab.string();
    fs::create_directories(lab);
    for (const fs::directory_entry& entry : fs::directory_iterator(ORLUNE_DEFAULT_LAB))
        if (entry.is_regular_file()) fs::copy_file(entry.path(), lab / entry.path().filename());
    std::printf("the default lab is copied to %s\n", lab.c_str());
    return lab.string();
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
    if (!cardId || cardId->empty()) throw UsageError(command + ": --card ID is needed");
    return {*cardId, a.value("--lab")};
}

LabCard loadLabCard(const LabCardOptions& options) {
    LabCard out;
    out.lab = platform::sim::Lab::load(options.lab ? *options.lab : userLab());
    out.card = out.lab->card(options.cardId);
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
