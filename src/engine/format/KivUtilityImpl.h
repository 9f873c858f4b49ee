#pragma once
// The engine's operations as the card and storage objects call them: device information,
// formattability and repairability, card, disk and volume formats, and the repair.
//
// Failures: every operation either completes or raises KivUtilityException. An engine failure
// passes unchanged; any other standard exception becomes code 1 "std::exception <what>", and
// anything else code 2 "Unknown exception". Those two carry action 3 and code word 30 from a
// disk format, action 5 and code word 60 from a volume format, and none from the others.
//
// Concurrency: each operation holds the engine lock (EngineLock.h) for its whole run; progress
// is reported on the calling thread.
#include "engine/base/EngineTypes.h"
#include "engine/base/ProcessCallback.h"
#include "engine/base/UTF16StringInformation.h"
#include "engine/udf/write/RepairReport.h"

#include <cstdint>
#include <string>

namespace kivutill {

struct BsaicInformation;

class KivUtilityImpl {
public:
    // driverExtensionService: the driver extension's service of a card reached through it, 0
    // for none; used by doFormat.
    explicit KivUtilityImpl(std::uint64_t driverExtensionService);
    virtual ~KivUtilityImpl();
    KivUtilityImpl(const KivUtilityImpl&) = delete;
    KivUtilityImpl& operator=(const KivUtilityImpl&) = delete;

    // Fills info for the device at path. When isPexa is false the vendor values and the
    // capacity start as all ones, so fields the card does not answer (no medium) stay so.
    void getInformation(const std::string& path, bool isPexa, BsaicInformation& info);
    // Whether the device holds a Kiv card this engine can format (the format type does not
    // matter). False for devices it cannot use; raises when the device cannot be opened or
    // classified.
    bool isFormattable(const std::string& path, bool isPexa, FileSystem type);
    // Whether the card's volume is damaged in a way the repair mends; same failure rule.
    bool isRepairable(const std::string& path, bool isPexa);

    // The progress callback of the formats; null selects defaultCallBack. Not owned.
    void setCallback(quelnkiv::ProcessCallback* callback);
    quelnkiv::ProcessCallback* callback() const { return m_callback; }

    // FormatterImpl's entry points with this object's callback (see FormatterImpl.h).
    void doFormat(const std::string& path, bool physicalFormat, const char* label, FileSystem type);
    void doFormatDisk(const std::string& path, bool zeroFill, const char* label, FileSystem type,
                      std::uint64_t sectorSize, std::uint64_t lastLBA);
    void doFormatDisk(const std::string& path, bool zeroFill, const UTF16StringInformation* label, FileSystem type,
                      std::uint64_t sectorSize, std::uint64_t lastLBA);
    void doFormatVolume(const std::string& path, bool zeroFill, const char* label, FileSystem type,
                        std::uint64_t sectorSize, std::uint64_t startLBA, std::uint64_t lastLBA);
    // The check and repair of the card's Kiv UDF volume (RepairerImpl), with the installed
    // callback.
    // Every file and folder the repair removed, re-sealed, shortened or mended, by path.
    RepairReport doRepair(const std::string& path);

    // Whether the last disk or volume format, or repair, was cancelled; cleared when the next
    // one starts.
    bool isTaskCanceled() const { return m_cancel; }
    const RepairReport& repairDecisions() const { return m_repairDecided; }

private:
    quelnkiv::ProcessCallback* m_callback;
    bool m_cancel = false;
    RepairReport m_repairDecided;
    std::uint64_t m_driverExtensionService;
};

} // namespace kivutill
