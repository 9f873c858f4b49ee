#pragma once
// How one card command travels: a link opens a session to the card (per command, or once for
// the expire-bit polls), the session sends command blocks and hands back their data. Three
// links: the PCIe card controller's user client, the card driver extension (SCSIDext), and
// the first-generation reader's node (CDevice and SptiCtrlCommon). Each logs its failures
// with the texts its transport is known by; none raises.
#include "model/cards/CardCommandTable.h"

#include "platform/UserClients.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

class DeviceAbstract;

class CardLinkSession {
public:
    virtual ~CardLinkSession() = default;
    // Sends one block of form (cdb: form.cdbLength bytes). reply: form.transfer bytes, zeros
    // where the card answered less; all zeros after a failure. True when the card answered
    // the command good.
    virtual bool send(const CardCommandForm& form, const std::uint8_t* cdb, std::vector<std::uint8_t>& reply) = 0;
};

class CardLink {
public:
    virtual ~CardLink() = default;
    // A session to the card of device; null (logged as form's transport logs it) when the
    // card cannot be reached.
    virtual std::unique_ptr<CardLinkSession> open(DeviceAbstract& device, const CardCommandForm& form) const = 0;
};

// The PCIe card controller's user client ("com_tavo_pci_WqController"): connection type 0,
// selector 0 open (3 tries 100 ms apart), 4 send with the 48-byte command block, 1 close.
const CardLink& pciControllerLink();
// The card driver extension ("kivDKStorage"): one SCSIDext client per session.
const CardLink& driverExtensionLink();
// The reader's node: CDevice opened for reading on the card's raw device path, the block sent
// by SptiCtrlCommon::ExecCommand (data in), no driver-extension service.
const CardLink& readerNodeLink();

// The user-client service of class className whose "BSD Name" is bsdName; 0 when none.
platform::ServiceHandle cardUserClientService(const char* className, const QString& bsdName);
