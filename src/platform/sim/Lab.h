#pragma once
// A lab: a folder holding lab.json (the simulated machine: driver versions, the PCIe slots,
// readers and their slots, cards, storage drives, faults) and the sparse images of its
// media. Loading a lab builds its SimMachine: every card that sits in a slot becomes a disk
// answering in the forms of where it sits; cards on the shelf are built but not attached.
//
// lab.json:
//   "drivers": { "<bundle path or identifier>": "<version>", ... }
//   "pcie": { "slot": { "card": id, "node": "sdb"? }, "controller": C }  (or an array of these)
//       C: "WqController" (the PCIe card controller serves the card), "kivDKStorage" (the
//       driver extension does), "none" (only its disk node). The disk answers in the device
//       node's forms; the controller's or driver extension's service in theirs.
//   "readers": [ { "id", "model" ("MOLA-KR41", "MOLA-KR42", "MOLA-KR43", "MOLA-KW500"),
//       "serial", "firmware", "bus", "location", "driverBound",
//       "slots": [ { "card": id?, "node": "sdc"? } ] } ]
//   "cards": [ { "id", "product", "capacityBytes", "pageBytes", "pageGroupPages",
//       "eraseBlockPages", "serial" (16 hex digits), optional "vendor", "revision", "series",
//       "model", "writeProtected", "expired", "life", "spareRate", "mediaFormatVersion",
//       "deviceName", "capacityText", "identityWords" (6 numbers), "manufactured"
//       ("YYYY-MM-DDTHH:MM:SS"), "vendorWord", "vendorByte", "image" (default
//       "media/<id>.img") } ]
//   "drives": [ { "id", "vendor", "product", "bus", "serials", "disks": [ { "image",
//       "sectorBytes", "sizeBytes", "node"? } ], other fields kept as they are } ]
//   "hxbMedia": [ ... ] (kept as they are)
//   "faults": { "<card id>": F or [F, ...] }, F an object of card knobs ("noMedium",
//       "unitAttention", "unitAttentionOnInsert", "reportedSectors", "formatNeverFinishes",
//       "formatPolls") and/or one command fault: "command" ("0xFB/0x0004") with "sense"
//       ("3/0C/00", optional "status"), or "shortData" (bytes), or "transport" ("timeout",
//       "error"); optional "times".
// Node names are given by "node" or assigned in order (PCIe slots, reader slots, drive
// disks): sdb, sdc, ...; each disk also gets an sg node (sg1, sg2, ...).
// A lab never reaches outside its folder: device ids are plain names (no "/", no NUL, not
// "." or ".."); image paths are relative to the lab folder, hold no "..", and no symbolic
// link on the way may lead out of the folder or nowhere. Missing images are created sparse at
// the medium's size; an image that is there is used as it is (never grown, cut or written by
// loading; one shorter than its medium is refused). "sectorBytes" is a power of two from 512
// to 65536. Arrays and objects nest at most 32 deep.
#include "platform/UserClients.h"
#include "platform/sim/SimKivCard.h"
#include "platform/sim/SimMachine.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::sim {

struct LabSlot {
    std::string card;  // empty: an empty slot
    std::string node;  // block node name ("sdb"); assigned when not given
};

struct LabPcieSlot {
    LabSlot slot;
    std::string controller;  // "WqController", "kivDKStorage" or "none"
};

struct LabReader {
    std::string id;
    std::string model;
    std::string serial;
    std::string firmware;
    std::string bus;
    std::string location;
    bool driverBound = false;
    std::vector<LabSlot> slots;
};

struct LabDriveDisk {
    std::string image;  // resolved path
    std::uint32_t sectorBytes = 512;
    std::uint64_t sizeBytes = 0;
    std::string node;
};

struct LabDrive {
    std::string id;
    std::string vendor;
    std::string product;
    std::string bus;
    std::vector<std::string> serials;
    std::vector<LabDriveDisk> disks;
    std::string json;  // the whole entry, for the fields later devices read
};

// Where an attached card sits.
struct LabCardPlace {
    std::string card;                 // card id
    std::string holder;               // "pcie" or the reader's id
    std::size_t slot = 0;             // index in the holder's list of slots
    KivTransportProfile profile = KivTransportProfile::DeviceNode;  // forms of its disk node
    std::string node;                 // "/dev/sdb"
    ServiceHandle service = 0;        // driver extension or PCIe controller service; 0 for none
    KivTransportProfile serviceProfile = KivTransportProfile::DeviceNode;
};

class Lab {
public:
    // Reads <folder>/lab.json and builds its machine. A bad lab file raises
    // std::runtime_error naming the file and the field.
    static std::unique_ptr<Lab> load(const std::string& folder);
    ~Lab();
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    const std::string& folder() const { return m_folder; }
    SimMachine& machine() { return *m_machine; }

    // Every card of the lab, attached or on the shelf; null for an unknown id.
    std::shared_ptr<SimKivCard> card(const std::string& id) const;
    std::vector<std::string> cardIds() const;
    const std::vector<LabCardPlace>& places() const { return m_places; }
    const LabCardPlace* placeOf(const std::string& cardId) const;
    std::vector<std::string> shelf() const;

    const std::map<std::string, std::string>& drivers() const { return m_drivers; }
    const std::vector<LabPcieSlot>& pcieSlots() const { return m_pcie; }
    const std::vector<LabReader>& readers() const { return m_readers; }
    const std::vector<LabDrive>& drives() const { return m_drives; }

    // ---- Hot-plug, in-process. The lab tool writes the same operations to the lab's events
    // file; a program on the lab applies them as they come. Each raises std::runtime_error with
    // a clear message (unknown id, occupied or missing slot, card not on the shelf, ...) and
    // then changes nothing.
    // Puts a shelf card into a slot of holder ("pcie" or a reader's id): its disk and media
    // entries appear.
    void insertCard(const std::string& cardId, const std::string& holder, std::size_t slot);
    // Takes an attached card out to the shelf: its media entries and disk go.
    void removeCard(const std::string& cardId);
    // Connects or disconnects a reader or a storage drive with everything it holds.
    void connectDevice(const std::string& id);
    void disconnectDevice(const std::string& id);
    bool isConnected(const std::string& id) const;

    // Sets the fault knobs of a card, replacing those it had, from a fault object (or an array
    // of them) as lab.json's "faults" takes it; "{}" clears them. Raises std::runtime_error
    // (unknown card, bad fault) and then changes nothing.
    void setFaults(const std::string& deviceId, const std::string& faultJson);

    // ---- The events file: "<folder>/events", one JSON object per line, appended only:
    //   {"op": "insert", "card": id, "holder": "pcie" or a reader's id, "slot": n}
    //   {"op": "remove", "card": id}
    //   {"op": "connect", "device": id}    {"op": "disconnect", "device": id}
    //   {"op": "fault", "device": id, "fault": F or [F, ...]}
    // An event that cannot be read (a torn or malformed line) or that fails (unknown card,
    // occupied slot, ...) is reported on standard error with its line number and skipped;
    // only complete lines (ending in a newline) are read.
    // Applies the events appended since the last call (load applies every event there is);
    // answers how many were applied.
    std::size_t pollEvents();
    // Applies new events on a thread of the lab's own as they are appended (inotify on the
    // folder, with a slow poll besides), until the lab is destroyed; their notifications reach
    // subscribers through their dispatchers. A second call does nothing.
    void watchEvents();
    // Applies one event line in-process; raises std::runtime_error and changes nothing when the
    // line is not an event or the event fails.
    void applyEvent(const std::string& line);
    // Appends one event line to <folder>/events in a single write (O_APPEND), so that lines of
    // several processes never interleave; line must be one line without its newline.
    static void appendEvent(const std::string& folder, const std::string& line);

private:
    Lab();
    struct Loader;

    std::string m_folder;
    std::unique_ptr<SimMachine> m_machine;
    std::map<std::string, std::shared_ptr<SimKivCard>> m_cards;
    std::vector<std::string> m_cardOrder;
    std::vector<LabCardPlace> m_places;
    std::map<std::string, std::string> m_drivers;
    std::vector<LabPcieSlot> m_pcie;
    std::vector<LabReader> m_readers;
    std::vector<LabDrive> m_drives;
    // The events file's reading state and watcher thread (LabEvents.cpp); stopped first when
    // the lab goes.
    struct Events;
    std::shared_ptr<Events> m_events;
};

} // namespace platform::sim
