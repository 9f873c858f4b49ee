// card: formats a simulated Kiv card of a lab as Kiv UDF through KivUtility::doFormat, as the
// card objects call it (label "QUELN_UDF" unless --label gives another): the whole card flow
// with its checks, unmount, optional physical format, writing, remount and mount-status check.
#include "Commands.h"
#include "FacadeRun.h"
#include "Target.h"

#include "engine/format/KivUtility.h"
#include "platform/sim/Lab.h"

#include <blkid/blkid.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace kivformat {

namespace {

// The label the card objects format with.
constexpr const char* kCardLabel = "QUELN_UDF";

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

// The volume label the image holds, as libblkid reads it; empty when it reads none.
std::string writtenLabel(const std::string& image) {
    std::unique_ptr<blkid_struct_probe, void (*)(blkid_probe)> probe(blkid_new_probe_from_filename(image.c_str()),
                                                                      blkid_free_probe);
    if (!probe) return {};
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_LABEL);
    const char* label = nullptr;
    if (blkid_do_safeprobe(probe.get()) != 0 || blkid_probe_lookup_value(probe.get(), "LABEL", &label, nullptr) != 0 ||
        !label)
        return {};
    return label;
}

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
    const std::optional<std::string> labOption = a.value("--lab");
    const bool physical = a.flag("--physical");
    const std::string label = a.value("--label").value_or(kCardLabel);
    const FacadeOptions options = readFacadeOptions(a);

    return inEngineErrorReport([&] {
        const std::string folder = labOption ? *labOption : userLab();
        const std::unique_ptr<platform::sim::Lab> lab = platform::sim::Lab::load(folder);
        const auto card = lab->card(*cardId);
        if (!card)
            throw ArgumentError("no card \"" + *cardId + "\" in the lab " + lab->folder() + " (cards: " +
                                cardList(*lab) + ")");
        const platform::sim::LabCardPlace* place = lab->placeOf(*cardId);
        if (!place) throw ArgumentError("the card \"" + *cardId + "\" is on the shelf of the lab (in no slot)");

        InstalledMachine installed(lab->machine());
        // The card flow does not consult the progress answer: it cannot be cancelled.
        const int status = runThroughFacade(options, installed.counted(), card->spec().image, false,
                                            [&](kivutill::KivUtility& facade) {
                                                facade.doFormat(place->node, physical, label.c_str(),
                                                                kivutill::FS_KIV_UDF);
                                            });
        // The label as the card holds it (an empty one is replaced by a dated one).
        if (status == 0)
            std::printf("simulated card %s (lab %s, node %s): Kiv UDF \"%s\", %" PRIu64 " sectors of 2048 bytes%s\n",
                        cardId->c_str(), lab->folder().c_str(), place->node.c_str(),
                        writtenLabel(card->spec().image).c_str(), card->sectors(), physical ? ", physical format" : "");
        return status;
    });
}

} // namespace kivformat
