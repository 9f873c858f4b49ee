#pragma once
// The check and repair of a card's Kiv UDF volume, as a device sequence: open the card, take the
// mount information, unmount, measure the card, build the layout and the volume command, run
// Command::doRepair, remount and check the new mount status.
#include "engine/udf/write/RepairReport.h"
#include "platform/Records.h"

#include <string>
#include <vector>

namespace quelnkiv {
class ProcessCallback;
}

namespace kivutill {

class DriveCtrl;
struct WalkedTree;

class RepairerImpl {
public:
    // Installs the engine's volume check as the drive controllers' mount-information source
    // where no card file system answers.
    RepairerImpl();
    virtual ~RepairerImpl() = default;
    RepairerImpl(const RepairerImpl&) = delete;
    RepairerImpl& operator=(const RepairerImpl&) = delete;

    // path: the card's device path; callback: not null, receives 0..100 (also through
    // gProgressRepair while the repair runs; the relay is cleared on every exit). A device
    // without a card command set is measured by its node, which must be whole 2048-byte blocks
    // (0x300004), and records no product identification. Every failure
    // is a KivUtilityException; a failure after the unmount remounts the volume first.
    //
    // A volume whose mount information calls it sound and writable is repaired when
    // findDamage finds damage on it; when that check fails (damage the repair cannot mend), and
    // for a volume whose mount information calls it sound but write protected, it is not
    // repairable (0x300009), and nothing is unmounted or written.
    // Answers every file and folder the repair removed, re-sealed, shortened or mended, by path.
    //
    // A volume sound and writable that findDamage finds sound is left alone: nothing is
    // unmounted or written, 100 is reported and the report says nothingToRepair. A callback
    // that answers false to the report of 80 (the end of the read-only part) cancels the repair
    // before its first write: the volume is mounted again unchanged, 100 is not reported and
    // cancelled() answers true. The repair of a volume whose mount status is sound takes the
    // walk of the tree its check made (the tree is walked once).
    RepairReport Repair(const std::string& path, quelnkiv::ProcessCallback* callback);
    // Whether the last Repair stopped before writing, as its callback asked.
    bool cancelled() const { return m_cancelled; }
    // After a Repair that failed: the entries it had decided to remove, re-seal or mend before it
    // failed (empty when it failed before its walk ended). A failure during the writes leaves
    // the card part-way: these name what the next repair will no longer find.
    const RepairReport& decided() const { return m_decided; }

    // The damage the repair would mend on the volume of drive (open, read-only suffices, and
    // classified), whose mount information is info: the repair's own reading of the volume
    // and walk of its directory tree, both metadata files and both space bitmaps, in memory,
    // with nothing written and no progress reported. One text a finding; empty when the volume
    // is sound as deep as the repair looks. Damage the repair cannot mend raises the repair's
    // failure for it (a KivUtilityException).
    // walked: where the walk is kept for a repair that follows, when damage was found.
    static std::vector<std::string> findDamage(DriveCtrl& drive, const platform::mountinfo_t& info,
                                               WalkedTree* walked = nullptr);

private:
    bool m_cancelled = false;
    RepairReport m_decided;
};

} // namespace kivutill
