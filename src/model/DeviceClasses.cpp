/*
 * Fills a table of functions through which device objects are created and queried, so that the
 * table's user needs no concrete device class. The creators forward to the class's
 * initWithService, while the queries take a base reference and cast it down.
 */
#include "model/DeviceClasses.h"

#include "model/DeviceKiv_ExpressDK.h"
#include "model/DeviceKiv_KR41.h"
#include "model/DeviceMOLAKR41.h"
#include "model/DeviceMOLAKR42.h"

DeviceClasses DeviceClasses::standard() {
    DeviceClasses c;
    c.createExpressDK = [](const platform::DeviceEntry& service) -> std::shared_ptr<WqMedia> {
        return DeviceKiv_ExpressDK::initWithService(service);
    };
    c.kr41.createCard = [](const platform::DeviceEntry& media) -> std::shared_ptr<WqMedia> {
        return DeviceKiv_KR41::initWithService(media);
    };
    c.kr41.readerOf = [](WqMedia& card) -> platform::DeviceEntry {
        // The pointer form of the cast gives null for another card class instead of throwing, and
        // the answer is then an empty entry.
        auto* kr41 = dynamic_cast<DeviceKiv_KR41*>(&card);
        return kr41 ? kr41->GetMOLAKR41Device() : platform::DeviceEntry();
    };
    c.kr41.createReader = [](const platform::DeviceEntry& service) -> std::shared_ptr<WqAdaptor> {
        return DeviceMOLAKR41::initWithService(service);
    };
    c.kr41.firmwareTooOld = [](WqAdaptor& reader) {
        auto* kr41 = dynamic_cast<DeviceMOLAKR41*>(&reader);
        // A reader of another class is reported as not too old; for this class the version is
        // tested against 1 and 6.
        return kr41 && kr41->IsFWOlderVersion(1, 6);
    };
    c.kr42.createReader = [](const platform::DeviceEntry& service) -> std::shared_ptr<WqAdaptor> {
        return DeviceMOLAKR42::initWithService(service);
    };
    c.kr42.firmwareTooOld = [](WqAdaptor& reader) {
        auto* kr42 = dynamic_cast<DeviceMOLAKR42*>(&reader);
        return kr42 && kr42->IsFWOlderVersion();
    };
    return c;
}
