#pragma once
// The check and repair of a card's Kiv UDF volume, as a device sequence: open the card, take the
// mount information, unmount, measure the card, build the layout and the volume command, run
// Command::doRepair, remount and check the new mount status.
#include <string>

namespace quelnkiv {
class ProcessCallback;
}

namespace kivutill {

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
    void Repair(const std::string& path, quelnkiv::ProcessCallback* callback);
};

} // namespace kivutill
