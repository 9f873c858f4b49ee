#include "model/DeviceClasses.h"

#include "model/DeviceKiv_ExpressDK.h"
#include "model/DeviceKiv_KR41.h"
#include "model/DeviceKiv_KR42.h"
#include "model/DeviceKiv_KR43.h"
#include "model/DeviceKiv_KW500.h"
#include "model/DeviceMOLAKR41.h"

DeviceClasses DeviceClasses::standard() {
    DeviceClasses c;
    c.createExpressDK = [](const platform::DeviceEntry& service) -> std::shared_ptr<WqMedia> {
        return DeviceKiv_ExpressDK::initWithService(service);
    };
    c.kr41.createCard = [](const platform::DeviceEntry& media) -> std::shared_ptr<WqMedia> {
        return DeviceKiv_KR41::initWithService(media);
    };
    c.kr41.readerOf = [](WqMedia& card) -> platform::DeviceEntry {
        auto* kr41 = dynamic_cast<DeviceKiv_KR41*>(&card);
        return kr41 ? kr41->GetMOLAKR41Device() : platform::DeviceEntry();
    };
    c.kr41.createReader = [](const platform::DeviceEntry& service) -> std::shared_ptr<WqAdaptor> {
        return DeviceMOLAKR41::initWithService(service);
    };
    c.kr41.firmwareTooOld = [](WqAdaptor& reader) {
        auto* kr41 = dynamic_cast<DeviceMOLAKR41*>(&reader);
        return kr41 && kr41->IsFWOlderVersion(1, 6);
    };
    // The cards of the later readers. A card answers only for the reader model it was made for
    // (a KR43 card is a KR42 card too, but no "MOLA-KR42" reader sits above it).
    c.kr42.createCard = [](const platform::DeviceEntry& media) -> std::shared_ptr<WqMedia> {
        return DeviceKiv_KR42::initWithService(media);
    };
    c.kr42.readerOf = [](WqMedia& card) -> platform::DeviceEntry {
        auto* kr42 = dynamic_cast<DeviceKiv_KR42*>(&card);
        return kr42 ? kr42->GetMOLAKR42Device() : platform::DeviceEntry();
    };
    c.kr43.createCard = [](const platform::DeviceEntry& media) -> std::shared_ptr<WqMedia> {
        return DeviceKiv_KR43::initWithService(media);
    };
    c.kr43.readerOf = [](WqMedia& card) -> platform::DeviceEntry {
        auto* kr43 = dynamic_cast<DeviceKiv_KR43*>(&card);
        return kr43 ? kr43->GetMOLAKR43Device() : platform::DeviceEntry();
    };
    c.kw500.createCard = [](const platform::DeviceEntry& media) -> std::shared_ptr<WqMedia> {
        return DeviceKiv_KW500::initWithService(media);
    };
    c.kw500.readerOf = [](WqMedia& card) -> platform::DeviceEntry {
        auto* kw500 = dynamic_cast<DeviceKiv_KW500*>(&card);
        return kw500 ? kw500->GetMOLAKW500Device() : platform::DeviceEntry();
    };
    return c;
}
