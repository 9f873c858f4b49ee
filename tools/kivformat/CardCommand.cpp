// card: formats a simulated Kiv card of a lab as Kiv UDF through KivUtility::doFormat, as the
// card objects call it (label "QUELN_UDF" unless --label gives another): the whole card flow
// with its checks, unmount, optional physical format, writing, remount and mount-status check.
#include "Commands.h"
#include "FacadeRun.h"
#include "LabCard.h"
#include "Target.h"

#include "engine/format/KivUtility.h"

#include <blkid/blkid.h>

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

} // namespace

int runCard(const Arguments& a) {
    std::set<std::string> allowed = {"--lab", "--card", "--physical", "--label"};
    allowed.insert(std::begin(kFacadeOptions), std::end(kFacadeOptions));
    a.allowOnly("card", allowed);
    const LabCardOptions where = readLabCardOptions("card", a);
    const bool physical = a.flag("--physical");
    const std::string label = a.value("--label").value_or(kCardLabel);
    const FacadeOptions options = readFacadeOptions(a);

    return inEngineErrorReport([&] {
        const LabCard target = loadLabCard(where);
        const auto& card = target.card;
        const auto& place = target.place;

        InstalledMachine installed(target.lab->machine());
        // The card flow does not consult the progress answer: it cannot be cancelled.
        const int status = runThroughFacade(options, installed.counted(), card->spec().image, false,
                                            [&](kivutill::KivUtility& facade) {
                                                facade.doFormat(place->node, physical, label.c_str(),
                                                                kivutill::FS_KIV_UDF);
                                            });
        // The label as the card holds it (an empty one is replaced by a dated one).
        if (status == 0)
            std::printf("%s: Kiv UDF \"%s\", %" PRIu64 " sectors of 2048 bytes%s\n", target.describe().c_str(),
                        writtenLabel(card->spec().image).c_str(), card->sectors(), physical ? ", physical format" : "");
        return status;
    });
}

} // namespace kivformat
