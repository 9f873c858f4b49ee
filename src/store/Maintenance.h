#pragma once
// The single settings row of the backup numbering: the day's last backup folder number and its
// date, and whether the reminder is no longer shown.
#include "store/ManagedObject.h"

class Maintenance : public ManagedObject {
public:
    static constexpr const char* kEntity = "Maintenance";
    using ManagedObject::ManagedObject;

    std::optional<std::int64_t> BackUpNumber() const { return integer("BackUpNumber"); }
    std::optional<StoreClock::time_point> BackUpDate() const { return date("BackUpDate"); }
    std::optional<bool> NoShowFuture() const { return boolean("NoShowFuture"); }
};
