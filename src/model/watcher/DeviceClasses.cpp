#include "model/watcher/DeviceClasses.h"

#include "model/cards/DeviceKiv_ExpressDK.h"
#include "model/cards/DeviceKiv_KR41.h"
#include "model/cards/DeviceKiv_KR42.h"
#include "model/cards/DeviceKiv_KR43.h"
#include "model/cards/DeviceKiv_KW500.h"
#include "model/readers/DeviceMOLAKR41.h"
#include "model/readers/DeviceMOLAKR42.h"
#include "model/readers/DeviceMOLAKR43.h"
#include "model/readers/DeviceMOLAKW500.h"

namespace {

// A reader model's card class: made from its medium entry; its reader found by getter on a card
// of that class (a subclass's card answers for its own reader only: no other model sits above it).
template <typename Card>
void setCardClass(ReaderModelClasses& model, platform::DeviceEntry (Card::*getter)() const) {
    model.createCard = [](const platform::DeviceEntry& media) -> std::shared_ptr<WqMedia> {
        return Card::initWithService(media);
    };
    model.readerOf = [getter](WqMedia& card) -> platform::DeviceEntry {
        auto* own = dynamic_cast<Card*>(&card);
        return own ? (own->*getter)() : platform::DeviceEntry();
    };
}

// A later reader model's class: made from its service; firmware too old by its own rule
// (KR42 below 2.12, KR43 and KW500 below 2.16).
template <typename Reader>
void setReaderClass(ReaderModelClasses& model) {
    model.createReader = [](const platform::DeviceEntry& service) -> std::shared_ptr<WqAdaptor> {
        return Reader::initWithService(service);
    };
    model.firmwareTooOld = [](WqAdaptor& reader) {
        auto* own = dynamic_cast<Reader*>(&reader);
        return own && own->IsFWOlderVersion();
    };
}

} // namespace

DeviceClasses DeviceClasses::standard() {
    DeviceClasses c;
    c.createExpressDK = [](const platform::DeviceEntry& service) -> std::shared_ptr<WqMedia> {
        return DeviceKiv_ExpressDK::initWithService(service);
    };
    setCardClass(c.kr41, &DeviceKiv_KR41::GetMOLAKR41Device);
    c.kr41.createReader = [](const platform::DeviceEntry& service) -> std::shared_ptr<WqAdaptor> {
        return DeviceMOLAKR41::initWithService(service);
    };
    c.kr41.firmwareTooOld = [](WqAdaptor& reader) {
        auto* own = dynamic_cast<DeviceMOLAKR41*>(&reader);
        return own && own->IsFWOlderVersion(1, 6);
    };
    setCardClass(c.kr42, &DeviceKiv_KR42::GetMOLAKR42Device);
    setCardClass(c.kr43, &DeviceKiv_KR43::GetMOLAKR43Device);
    setCardClass(c.kw500, &DeviceKiv_KW500::GetMOLAKW500Device);
    setReaderClass<DeviceMOLAKR42>(c.kr42);
    setReaderClass<DeviceMOLAKR43>(c.kr43);
    setReaderClass<DeviceMOLAKW500>(c.kw500);
    c.createStorageDisk = [](const platform::DeviceEntry& media) { return StorageDisk::initWithService(media); };
    return c;
}
