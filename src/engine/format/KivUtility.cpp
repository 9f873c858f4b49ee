/*
 * Puts a thin logging layer over one KivUtilityImpl: an operation writes a start line with its
 * arguments, hands those arguments on unchanged and writes an end line once the call returns. No
 * exception is caught here, so a start line without its end line in the log means the operation
 * threw. Arguments are not checked at this level; the names chosen for the log have no influence
 * on what runs. The log sink is process-wide, while the callback, cancel state and repair
 * decisions are reached through this object's own implementation, so they must be set and read on
 * the same facade that runs the operation.
 */
#include "engine/format/KivUtility.h"

#include "engine/base/TextConversion.h"
#include "engine/format/KivUtilityImpl.h"
#include "engine/scsi/BsaicInformation.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace kivutill {

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

// The UTF-16 label as UTF-8 for the log (unpaired surrogates become U+FFFD). Only the given
// units are read; the text needs no terminator.
std::string labelText(const UTF16StringInformation& label) {
    // The smaller of the two lengths wins, so neither can cause a read past the other:
    // characterLength 11 with byteLength 10 gives 5 units, and an odd last byte is dropped.
    const std::uint32_t units = std::min(label.characterLength, label.byteLength / 2);
    if (!label.text || units == 0) return {};
    // A failed conversion costs only the log text; the format still receives the caller's original
    // label.
    return utf8ForMessages(label.text, units).value_or("?");
}

void logFormatStart(const char* target, const std::string& path, bool physical, const char* fileSystem,
                    const char* label) {
    // A null label needs its own branch because %s must not be given a null pointer. It also keeps
    // no label (NULL) distinct from an empty one ("").
    if (label)
        logOut().information(1, "doFormat start: %s=\"%s\" bPhysicalFoamrt=%s FileSystem=%s volumeLabel=\"%s\"", target,
                             path.c_str(), boolText(physical), fileSystem, label);
    else
        logOut().information(1, "doFormat start: %s=\"%s\" bPhysicalFoamrt=%s FileSystem=%s volumeLabel=NULL", target,
                             path.c_str(), boolText(physical), fileSystem);
}

} // namespace

KivUtility::KivUtility(quelnkiv::UtilityLogBase* sink) : m_impl(std::make_unique<KivUtilityImpl>(0)) {
    // Null leaves the current sink in place here, whereas setLogBase passes null on. The
    // destructor does not put the previous sink back.
    if (sink) setLogOut(sink);
}

KivUtility::~KivUtility() {
    static constexpr const char kSignature[] = "virtual kivutill::KivUtility::~KivUtility()";
    logOut().information(1, "Destractor start %s", kSignature);
    // Released explicitly so that the implementation's teardown falls between the two log lines;
    // as a plain member it would be destroyed after the second.
    m_impl.reset();
    logOut().information(1, "Destractor end   %s", kSignature);
}

void KivUtility::setLogBase(quelnkiv::UtilityLogBase* sink) { setLogOut(sink); }

void KivUtility::getInformation(const std::string& path, bool isPexa, BsaicInformation& info) {
    logOut().information(1, "getInformation start: drive=\"%s\"", path.c_str());
    m_impl->getInformation(path, isPexa, info);
    logOut().information(1, "getInformation end");
}

bool KivUtility::isFormattable(const std::string& path, bool isPexa, FileSystem type) {
    logOut().information(1, "isFormattable start: drive=\"%s\"", path.c_str());
    const bool result = m_impl->isFormattable(path, isPexa, type);
    logOut().information(1, "isFormattable end: return=%s", boolText(result));
    return result;
}

bool KivUtility::isRepairable(const std::string& path, bool isPexa) {
    logOut().information(1, "isRepairable start: drive=\"%s\"", path.c_str());
    const bool result = m_impl->isRepairable(path, isPexa);
    logOut().information(1, "isRepairable end: return=%s", boolText(result));
    return result;
}

// The format calls take no callback themselves, so it has to be set before they start.
void KivUtility::setCallback(quelnkiv::ProcessCallback* callback) {
    logOut().information(1, "setCallback start: pCallback=%p", static_cast<void*>(callback));
    m_impl->setCallback(callback);
    logOut().information(1, "setCallback end");
}

void KivUtility::doFormat(const std::string& path, bool physicalFormat, const char* label, FileSystem type) {
    // Any type other than FS_FAT32 is logged as Udf, even one that is neither.
    logFormatStart("drive", path, physicalFormat, type == FS_FAT32 ? "Fat" : "Udf", label);
    m_impl->doFormat(path, physicalFormat, label, type);
    logOut().information(1, "doFormat end");
}

void KivUtility::doFormatDisk(const std::string& path, bool zeroFill, const char* label, FileSystem type,
                              std::uint64_t sectorSize, std::uint64_t lastLBA) {
    logFormatStart("disk", path, zeroFill, type == FS_FAT32 ? "FAT" : "Unknown", label);
    m_impl->doFormatDisk(path, zeroFill, label, type, sectorSize, lastLBA);
    logOut().information(1, "doFormat end");
}

void KivUtility::doFormatDisk(const std::string& path, bool zeroFill, const UTF16StringInformation* label,
                              FileSystem type, std::uint64_t sectorSize, std::uint64_t lastLBA) {
    // Held in a local so that the pointer from c_str() stays valid during the logging call.
    const std::string text = label ? labelText(*label) : std::string();
    logFormatStart("disk", path, zeroFill, type == FS_EXFAT ? "exFAT" : "Unknown", label ? text.c_str() : nullptr);
    m_impl->doFormatDisk(path, zeroFill, label, type, sectorSize, lastLBA);
    logOut().information(1, "doFormat end");
}

void KivUtility::doFormatVolume(const std::string& path, bool zeroFill, const char* label, FileSystem type,
                                std::uint64_t sectorSize, std::uint64_t startLBA, std::uint64_t lastLBA) {
    logFormatStart("drive", path, zeroFill, type == FS_FAT32 ? "Fat" : "Unknown", label);
    m_impl->doFormatVolume(path, zeroFill, label, type, sectorSize, startLBA, lastLBA);
    logOut().information(1, "doFormat end");
}

RepairReport KivUtility::doRepair(const std::string& path) {
    logOut().information(1, "doRepair start: drive=\"%s\"", path.c_str());
    // Kept in a local so that its counts can be logged before it is returned.
    RepairReport report = m_impl->doRepair(path);
    logOut().information(1, "doRepair end: %s", describeRepairCounts(report).c_str());
    return report;
}

bool KivUtility::isTaskCanceled() const { return m_impl->isTaskCanceled(); }
// The reference comes from the implementation, so copy the report if it is needed after this
// facade is gone.
const RepairReport& KivUtility::repairDecisions() const { return m_impl->repairDecisions(); }

const char* KivUtility::makeGLDFormatedCode(std::uint16_t action, std::uint32_t code) {
    // Room for 8 characters: wider values are cut, not widened.
    char wide[32];
    // The longest result, 5 digits, a dash and 10 digits, fits the buffer.
    std::snprintf(wide, sizeof wide, "%03u-%04u", static_cast<unsigned>(action), static_cast<unsigned>(code));
    // The padding guarantees at least 8 characters to copy: 3 and 30 give 003-0030, while 1000 and
    // 12345 are cut to 1000-123.
    std::memcpy(m_formatted, wide, sizeof m_formatted - 1);
    m_formatted[sizeof m_formatted - 1] = '\0';
    return m_formatted;
}

} // namespace kivutill
