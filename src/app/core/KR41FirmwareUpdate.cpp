/*
 * Drives the choice of readers for a firmware update, from the connected list to a confirmed job.
 * The stored mode picks the reader class to list and the texts to show; the rows are then built
 * from the reader list, through FirmwareReaderFacts, which answers each question about a reader's
 * class, firmware, service and other half. Ticks are kept in the rows, and okButtonClicked turns
 * the ticked ones into a job, or into nothing when a check fails or the user cancels. setMode has
 * to run before SetAdaptorList, as the rows depend on the mode.
 */
#include "app/core/KR41FirmwareUpdate.h"

#include "app/core/Panel_Progress.h"
#include "app/core/UiPort.h"

#include "model/base/Strings.h"
#include "model/readers/DeviceMOLAKR41.h"
#include "model/readers/DeviceMOLAKR42.h"
#include "model/readers/DeviceMOLAKR43.h"
#include "model/readers/DeviceMOLAKW500.h"

#include <typeinfo>

namespace {

QString loc(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

// Covers the same four modes as titleKey; setMode relies on that, since it tests only the title
// key for null before it passes this one to loc.
const char* explanationKey(int mode) {
    switch (mode) {
    case kFirmwareKR41: return "MESSAGE_FIRMWARE_UPDATE";
    case kFirmwareKR42: return "MESSAGE_FIRMWARE_UPDATE_MOLA_KR42";
    case kFirmwareKR43: return "MESSAGE_FIRMWARE_UPDATE_MOLA_KR43";
    case kFirmwareKW500: return "MESSAGE_FIRMWARE_UPDATE_MOLA_KW500";
    default: return nullptr;
    }
}

const DeviceMOLAKW500* half(const WqAdaptor& reader) { return dynamic_cast<const DeviceMOLAKW500*>(&reader); }

} // namespace

// ---- The program's facts, from the reader classes ----

int FirmwareReaderFacts::exactMode(const WqAdaptor& reader) const {
    // typeid gives the object's actual class, so a class derived from one of the four answers -1
    // here, where a dynamic_cast would accept it.
    const std::type_info& type = typeid(reader);
    if (type == typeid(DeviceMOLAKR41)) return kFirmwareKR41;
    if (type == typeid(DeviceMOLAKR42)) return kFirmwareKR42;
    if (type == typeid(DeviceMOLAKR43)) return kFirmwareKR43;
    if (type == typeid(DeviceMOLAKW500)) return kFirmwareKW500;
    return -1;
}

bool FirmwareReaderFacts::needsUpdate(const WqAdaptor& reader, int mode) const {
    if (mode == kFirmwareKR41) {
        // A reader that is not of the expected class answers false, which leaves its row without a
        // usable check box.
        const auto* kr41 = dynamic_cast<const DeviceMOLAKR41*>(&reader);
        return kr41 && kr41->IsFWOlderVersion(1, 6);
    }
    // The KR42 and its successors each answer their own limit.
    const auto* later = dynamic_cast<const DeviceMOLAKR42*>(&reader);
    return later && later->IsFWOlderVersion();
}

std::uint64_t FirmwareReaderFacts::serviceId(const WqAdaptor& reader) const { return reader.GetService().id(); }

std::uint64_t FirmwareReaderFacts::pairServiceId(const WqAdaptor& reader) const {
    const auto* h = half(reader);
    // 0 also stands for a reader that is no KW500; callers must not look it up as a service.
    return h ? h->pairDevice().id() : 0;
}

QString FirmwareReaderFacts::pairText(const WqAdaptor& reader) const {
    const auto* h = half(reader);
    return h ? h->serialNumberPairText() : reader.serialNumber();
}

bool FirmwareReaderFacts::mediaCheck(const WqAdaptor& reader) const {
    const auto* h = half(reader);
    return h && h->mediaCheck();
}

std::shared_ptr<WqAdaptor> FirmwareReaderFacts::makePair(const WqAdaptor& reader) const {
    const auto* h = half(reader);
    // Two cases give null: the reader is no KW500, or it is one that has no other half to open.
    if (!h || !h->pairDevice()) return nullptr;
    return DeviceMOLAKW500::initWithService(h->pairDevice());
}

// ---- The dialog ----

KR41FirmwareUpdate::KR41FirmwareUpdate(UiPort& ui, std::shared_ptr<const FirmwareReaderFacts> facts)
    : m_ui(ui), m_facts(facts ? std::move(facts) : std::make_shared<const FirmwareReaderFacts>()),
      m_title(loc("TITLE_FIRMWARE_UPDATE")), m_explanation(loc("MESSAGE_FIRMWARE_UPDATE")) {}

const char* KR41FirmwareUpdate::titleKey(int mode) {
    switch (mode) {
    case kFirmwareKR41: return "TITLE_FIRMWARE_UPDATE";
    case kFirmwareKR42: return "TITLE_FIRMWARE_UPDATE_MOLA_KR42";
    case kFirmwareKR43: return "TITLE_FIRMWARE_UPDATE_MOLA_KR43";
    case kFirmwareKW500: return "TITLE_FIRMWARE_UPDATE_MOLA_KW500";
    default: return nullptr;
    }
}

void KR41FirmwareUpdate::setMode(int mode) {
    // Stored even when the mode is unknown; the title and explanation then keep their former
    // texts.
    m_mode = mode;
    if (const char* key = titleKey(mode)) {
        m_title = loc(key);
        m_explanation = loc(explanationKey(mode));
    }
}

void KR41FirmwareUpdate::SetAdaptorList(std::vector<std::shared_ptr<WqAdaptor>> readers) {
    // The rows are built anew with their ticks off. With a mode outside the four, only the list is
    // replaced and the rows stay.
    m_adaptorList = std::move(readers);
    if (m_mode == kFirmwareKW500)
        updateAdaptorListKW500();
    else if (m_mode >= kFirmwareKR41 && m_mode <= kFirmwareKR43)
        updateAdaptorList();
}

bool KR41FirmwareUpdate::setChecked(int row, bool on) {
    // A disabled row refuses both ticking and unticking.
    if (row < 0 || row >= m_rows.size() || !m_rows[row].needUpdate) return false;
    m_rows[row].check = on;
    return true;
}

void KR41FirmwareUpdate::updateAdaptorList() {
    m_rows.clear();
    for (const auto& reader : m_adaptorList) {
        if (!reader || m_facts->exactMode(*reader) != m_mode) continue;
        FirmwareRow row;
        row.object = reader;
        row.adaptorName = reader->serialNumber();
        row.needUpdate = m_facts->needsUpdate(*reader, m_mode);
        m_rows.append(row);
    }
}

// Folds the two halves of a unit into one row, whichever comes first in the list. Say half A has
// service 7 and pair 9, and half B has service 9 and pair 7: A adds row 0 and pairs becomes [9]; B
// then finds its own 9 at index 0 and adds no row.
void KR41FirmwareUpdate::updateAdaptorListKW500() {
    m_rows.clear();
    // The other half's service of each row, in step with the rows.
    QList<std::uint64_t> pairs;
    for (const auto& reader : m_adaptorList) {
        if (!reader || m_facts->exactMode(*reader) != kFirmwareKW500) continue;
        const bool need = m_facts->needsUpdate(*reader, kFirmwareKW500);
        const std::uint64_t own = m_facts->serviceId(*reader);
        // A service of 0 is not looked up, because it would match the entry of a row whose other
        // half is unknown.
        const qsizetype found = own != 0 ? pairs.indexOf(own) : -1;
        if (found < 0) {
            // Appended even when it is 0, so that an index in pairs is also the index of its row.
            pairs.append(m_facts->pairServiceId(*reader));
            FirmwareRow row;
            row.object = reader;
            row.adaptorName = m_facts->pairText(*reader);
            row.needUpdate = need;
            m_rows.append(row);
        } else if (need) {
            // The unit's second half: the unit needs an update when either half does.
            m_rows[found].needUpdate = true;
        }
    }
}

// Nothing in the rows changes here, so after each refusal the user can go on from the same ticks.
std::optional<KR41FirmwareUpdate::Job> KR41FirmwareUpdate::okButtonClicked() {
    Job job;
    job.mode = m_mode;
    QString names;
    const auto noMedia = [this] {
        UiAlert alert;
        alert.style = AlertStyle::Critical;
        alert.messageText = loc("MESSAGE_ERROR_NO_MEDIA_KW500");
        m_ui.alert(alert);
    };
    for (const FirmwareRow& row : m_rows) {
        if (!row.check || !row.object) continue;
        job.readers.push_back(row.object);
        if (!names.isEmpty()) names += QStringLiteral(", ");
        // Asked of the row's reader rather than of m_mode: a reader that is no KW500 goes into the
        // job alone.
        if (m_facts->exactMode(*row.object) != kFirmwareKW500) {
            names += row.object->serialNumber();
            continue;
        }
        // A unit: both halves hold a card, and its other half goes with it.
        if (!m_facts->mediaCheck(*row.object)) {
            noMedia();
            return std::nullopt;
        }
        const std::uint64_t pair = m_facts->pairServiceId(*row.object);
        std::shared_ptr<WqAdaptor> other;
        for (const auto& reader : m_adaptorList)
            if (reader && pair != 0 && m_facts->serviceId(*reader) == pair) {
                other = reader;
                break;
            }
        // Made for this job only: the job owns it for its whole run.
        if (!other) other = m_facts->makePair(*row.object);
        if (!other) {
            noMedia();
            return std::nullopt;
        }
        job.readers.push_back(other);
        // The row's name already holds the serials of both halves, so the confirmation names the
        // whole unit once.
        names += row.adaptorName;
    }
    if (job.readers.empty()) {
        UiAlert alert;
        alert.style = AlertStyle::Critical;
        alert.messageText = loc("MESSAGE_ERROR_NO_DRIVE");
        m_ui.alert(alert);
        return std::nullopt;
    }
    // The confirmation: Return cancels.
    UiAlert confirm;
    confirm.style = AlertStyle::Critical;
    confirm.messageText = loc("MESSAGE_QUESTION_UPDATE_DRIVE").replace(QStringLiteral("%@"), names);
    confirm.buttons = {loc("TITLE_OK"), loc("TITLE_CANCEL")};
    confirm.returnCancels = true;
    // Any answer but the first button, OK, drops the job.
    if (m_ui.alert(confirm) != kAlertFirstButtonReturn) return std::nullopt;
    if (const char* key = titleKey(m_mode)) job.title = loc(key);
    return job;
}
