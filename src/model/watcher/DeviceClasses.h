#pragma once
// Which model object the device watcher makes of a device-tree entry: one set of factories per
// card kind, reader model and storage disk. The watcher only ever creates objects through
// these, so the program gives it standard() and a test gives it doubles.
//
// Every factory answers null when the object cannot be built (the entry is not what it should
// be, the device did not answer); an empty function is treated the same. Factories run on the
// watcher's thread and may block as the object's own creation does (a card waits up to 10 s
// for its reader's SCSI node and reads its volume information).
#include "model/storage/StorageDisk.h"
#include "model/readers/WqAdaptor.h"
#include "model/cards/WqMedia.h"

#include "platform/DeviceTree.h"

#include <functional>
#include <memory>

// One reader model with the cards in it ("MOLA-KR41", "MOLA-KR42", "MOLA-KR43", "MOLA-KW500").
struct ReaderModelClasses {
    // The card made from its medium entry ("Tavo MOLA-KR4x Media").
    std::function<std::shared_ptr<WqMedia>(const platform::DeviceEntry& media)> createCard;
    // The service of the reader a card made by createCard sits in; null when none.
    std::function<platform::DeviceEntry(WqMedia& card)> readerOf;
    // The reader made from its service (the entry readerOf answered).
    std::function<std::shared_ptr<WqAdaptor>(const platform::DeviceEntry& service)> createReader;
    // Whether a reader made by createReader runs firmware too old for its cards (KR41: below
    // 1.06; KR42: below 2.12; KR43 and KW500: below 2.16).
    std::function<bool(WqAdaptor& reader)> firmwareTooOld;
};

struct DeviceClasses {
    // A card served by the card driver extension, made from its "kivDKStorage" service.
    std::function<std::shared_ptr<WqMedia>(const platform::DeviceEntry& service)> createExpressDK;
    ReaderModelClasses kr41;
    ReaderModelClasses kr42;
    ReaderModelClasses kr43;
    ReaderModelClasses kw500;
    // A storage disk made from a whole medium entry, before its transport set-up.
    std::function<std::shared_ptr<StorageDisk>(const platform::DeviceEntry& media)> createStorageDisk;

    // The program's classes: every card, reader and the storage disk.
    static DeviceClasses standard();
};
