#pragma once
// The engine's public facade: the operations of KivUtilityImpl (failure policy and locking
// there), each marked in the engine's log by a start and an end line at information level.
// Callers make one facade per operation.
#include "engine/base/EngineTypes.h"
#include "engine/base/ProcessCallback.h"
#include "engine/base/UTF16StringInformation.h"
#include "engine/udf/write/RepairReport.h"
#include "engine/base/UtilityLog.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kivutill {

struct BsaicInformation;
class KivUtilityImpl;

class KivUtility {
public:
    // sink: when not null, becomes the process-wide log sink (storage callers pass null).
    explicit KivUtility(quelnkiv::UtilityLogBase* sink);
    virtual ~KivUtility();
    KivUtility(const KivUtility&) = delete;
    KivUtility& operator=(const KivUtility&) = delete;

    // The process-wide log sink; null restores the discarding default.
    void setLogBase(quelnkiv::UtilityLogBase* sink);

    void getInformation(const std::string& path, bool isPexa, BsaicInformation& info);
    bool isFormattable(const std::string& path, bool isPexa, FileSystem type);
    bool isRepairable(const std::string& path, bool isPexa);
    void setCallback(quelnkiv::ProcessCallback* callback);
    void doFormat(const std::string& path, bool physicalFormat, const char* label, FileSystem type);
    // FAT32 on a whole disk; label: present text, empty for none.
    void doFormatDisk(const std::string& path, bool zeroFill, const char* label, FileSystem type,
                      std::uint64_t sectorSize, std::uint64_t lastLBA);
    // exFAT on a whole disk; label: UTF-16, or null for none.
    void doFormatDisk(const std::string& path, bool zeroFill, const UTF16StringInformation* label, FileSystem type,
                      std::uint64_t sectorSize, std::uint64_t lastLBA);
    void doFormatVolume(const std::string& path, bool zeroFill, const char* label, FileSystem type,
                        std::uint64_t sectorSize, std::uint64_t startLBA, std::uint64_t lastLBA);
    // Every file and folder the repair removed, re-sealed, shortened or mended, by path.
    RepairReport doRepair(const std::string& path);
    // After a doRepair that failed: the files and folders it had decided to remove, re-seal or
    // mend before it failed (empty when it failed before deciding, or did not fail). Where it
    // failed during its writes, the removed ones are lost although no report was returned.
    const RepairReport& repairDecisions() const;
    bool isTaskCanceled() const;

    // "%03d-%04d" of action and code, cut to 8 characters; the text lives in this facade until
    // the next call.
    const char* makeGLDFormatedCode(std::uint16_t action, std::uint32_t code);

private:
    std::unique_ptr<KivUtilityImpl> m_impl;
    char m_formatted[9] = {};
};

} // namespace kivutill
