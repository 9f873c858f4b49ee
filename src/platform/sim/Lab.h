#pragma once
// A lab: a folder holding lab.json (the simulated machine: driver versions, the PCIe slots,
// readers and their slots, cards, storage drives, faults) and the sparse images of its
// media. Loading a lab builds its SimMachine: every reader and drive is connected, every card
// that sits in a slot becomes a disk answering in the forms of where it sits; cards on the
// shelf are built but not attached. Each device has its entries in the machine's device tree
// (shapes in SimTopology.h): a card's medium hangs below the drive entry of its slot.
//
// lab.json:
//   "drivers": { "<bundle path or identifier>": "<version>", ... }
//   "pcie": { "slot": { "card": id, "node": "sdb"? }, "controller": C }  (or an array of these)
//       C: "WqController" (the PCIe card controller serves the card; its tree entry
//       "com_tavo_pci_WqController" is there with or without a card), "kivDKStorage" (the
//       driver extension does; its "kivDKStorage" entry, carrying the card's "BSD Name", comes
//       and goes with the card), "none" (only its disk node). The disk answers in the device
//       node's forms; the controller's or driver extension's service in theirs. A card's medium
//       entry is "Tavo Kiv Media"; the user-client service and the tree entries of one card are
//       linked by their "BSD Name" (on the medium below the controller entry).
//   "readers": [ { "id", "model" ("MOLA-KR41", "MOLA-KR42", "MOLA-KR43", "MOLA-KW500"),
//       "serial" (USB serial number), "firmware", "bus" ("usb", the default, or "thunderbolt":
//       a KW500 only), "location" (USB locationID as "0x14100000"; default: a USB bus of the
//       reader's own), "driverBound" (the card driver is bound: its nub is named
//       "IOSCSIPeripheralDeviceType004KR41" and its cards get the card driver's user client),
//       "pair" (a KW500's second half's serial number; without it the KW500 is one half on
//       its own, with one slot, on any location), "rom" (MOLA-KR42/KR43/KW500: a file in the
//       lab folder holding the serial ROM to start from, exactly 32768 bytes for a KR42 and
//       49152 for a KR43 or KW500; the state's ROM, when there is one, takes its place),
//       "chainedTo" (a MOLA-KW500 on Thunderbolt: the id of one described before it that this
//       one is daisy-chained behind; its switch hangs below that one's, one deeper),
//       "slots": [ { "card": id?, "node": "sdc"? } ] } ]
//       A KW500 is two devices ("halves") of one slot each: its "slots" are two (two empty ones
//       when not given); on USB the second half's location is the paired one (a port digit
//       exchanged), on Thunderbolt the halves sit below two sibling "pci-bridge" functions.
//   "cards": [ { "id", "product", "capacityBytes", "pageBytes", "pageGroupPages",
//       "eraseBlockPages", "serial" (16 hex digits), optional "vendor", "revision", "series",
//       "model", "writeProtected", "expired", "life", "spareRate", "mediaFormatVersion",
//       "deviceName", "capacityText", "identityWords" (6 numbers), "manufactured"
//       ("YYYY-MM-DDTHH:MM:SS"), "vendorWord", "vendorByte", "image" (default
//       "media/<id>.img"), "volume" V } ]
//       V: { "fileSystem": "FAT32", "label" (1-11 printable ASCII characters, no lower case) }:
//       an image the lab makes anew is written as a formatted medium (an MBR partition from
//       1 MiB to the end holding a blank FAT32 volume so labelled; LabVolumes.h); an image that
//       is there is used as it is. A card's or drive disk's partitions are published when it is
//       seated or connected, as libblkid reads its image's table, and the volumes of removable
//       media and external drives are mounted then, as a desktop's automounter does.
//   "drives": [ { "id", "vendor", "product", optional "revision", "bus" ("usb", the default,
//       "firewire" or "thunderbolt"), "vendorId" (the bus's vendor number: USB idVendor,
//       FireWire Vendor_ID, Thunderbolt Device Vendor ID; default Tavo's on that bus for
//       vendor "Tavo", else 0), "smartPath" ("passThroughDriver": the SMART pass-through
//       driver's entry sits above each disk's drive entry; USB and FireWire), "serials" (one
//       per disk), "disks": [ D ] (two or more: a JBOD, each disk with its own drive entry
//       below the one bus device), "raid" V (only for product "QTR-RA"), "smartCapable"
//       (Thunderbolt only: true, the default, or false: the AHCI entry's "SMART Capable";
//       "absent": the entry has no such key), other fields kept as they are } ]
//       D: { "image", "sectorBytes", "sizeBytes", "node"?, "ata" A?, "ataFaults" K?, "volume" V? }.
//       A: the disk's ATA identity and SMART tables, written as a RAID member's M below
//       (every field optional here): "model" (default "<product> DISK"), "serial" (default
//       the drive's "serials" entry of the disk), "firmware" (default "revision"),
//       "attributes" and "thresholds" (default, when neither is given: a healthy set, ids 1,
//       5, 9 and 194, worst 100 each, thresholds 6, 10, 0 and 0; either given: just those).
//       The disk answers IDENTIFY DEVICE, SMART READ DATA and SMART READ THRESHOLDS from them
//       (one 512-byte sector each, tables with their checksum) in the forms of its bus
//       (platform/AtaCommands.h): "usb" ATA PASS-THROUGH(12) 0xA1; "firewire" the bridge
//       vendor command 0xDF; "thunderbolt" ATA PASS-THROUGH(16) 0x85 (the AHCI disk) and 0xDF
//       (a Thunderbolt bridge). Any other form, or another request in an accepted form, is
//       refused with CHECK CONDITION, ILLEGAL REQUEST 5/20/00, no data. On a Thunderbolt drive
//       the AHCI entry's "Device Characteristics" carry the disk's "Serial Number" (trimmed),
//       "Product Revision Level" (firmware) and "Product Name" (model) from A. Every command
//       reaches the disk's command log (SimMachine.h), answered or not.
//       K: the disk's ATA commands fail, one way: "sense" ("5/24/00": CHECK CONDITION with
//       that sense, no data), "checkCondition" (true: CHECK CONDITION, no data, no sense),
//       "timeout" (true: the command does not come back, a transport failure), or
//       "shortTransfer" (0-511: only that many bytes move, status GOOD); optional "command"
//       ("identify", "smartData" or "thresholds": only that request fails; default every
//       one) and "times" (the next n such commands fail; default every one).
//       Example: { "id": "tb-1", "vendor": "Tavo", "product": "QTR-T2", "bus": "thunderbolt",
//       "revision": "T100", "serials": ["TB00000001"], "smartCapable": false, "disks": [ {
//       "image": "media/tb-1.img", "sectorBytes": 512, "sizeBytes": 2000398934016,
//       "ata": { "model": "QTR-T2 DISK", "serial": "TB00000001", "firmware": "T1000000",
//       "attributes": [ { "id": 5, "worst": 100, "raw": 0 } ], "thresholds": [ { "id": 5,
//       "threshold": 10 } ] }, "ataFaults": { "sense": "3/11/00", "command": "smartData",
//       "times": 1 } } ] }
//       A drive disk's partitions are published when the drive connects, as libblkid reads
//       the image's table, with Linux's numbering (SimPartitionTable.h: MBR primaries by slot,
//       logical partitions from 5 in chain order, GPT entries by index); "Partition ID" of
//       each partition's tree entry is that number.
//       A "QTR-RA" drive is the RAID drive: one simulated enclosure (SimVandrelEnclosure.h)
//       answers the sector-encoded commands on all its disks. V: { "mode" ("JBOD", "RAID 0"
//       or "RAID 1"; default "JBOD" with two or more disks, else "RAID 1"),
//       "replyAfterPolls" (reply-sector reads that still find no reply; default 0),
//       "members": [ M, M ] (the two member disks, 0 and 1; default: two healthy members
//       "QTR-RA-MEMBER" with serials "VRM0000001" and "VRM0000002"), "faults" { "badCrc" (the
//       next N commands fail the check), "lostSeparators" (the next N separator reads are not
//       seen), "oneSignature" (replies carry the leading signature only), "failReplyReads" (the
//       next N reply-sector reads fail), "noise" { "beforeRead", "sectors": [...] } (another
//       process's reads, decoded before that read), "failSteps": [ { "step" ("identifySet",
//       "identifyGet", "smartSet", "smartGet", "thresholdSet", "thresholdGet"), "member" (0 or
//       1), "page" (gets: 1-4; default every page), "status" (1-255, default 0x51) } ] (each
//       such member step answers that status) } }.
//       M: { "model" (at most 40 characters), "serial" (at most 20, stored right-justified as
//       drives do), "firmware" (at most 8): ASCII from 0x20 to 0x7F, 0x7F ("\u007f") standing
//       for an unreadable byte; "attributes": [ { "id" (1-255), "worst", "value" (default
//       100), "raw" (48 bits, default 0) } ] and "thresholds": [ { "id", "threshold" } ] (at
//       most 30 each): the member's SMART READ DATA and THRESHOLDS tables }.
//   "hxbMedia": [ { "id", "sizeBytes" (at least 5 MiB; default 64 MiB), optional "image"
//       (default "media/<id>.img"), "node", "density" (0..9999, default 32), "unit" (at most
//       two characters, default "GB"), "state" { "reliabilityMode", "accessLockMode",
//       "accessLockState", "passwordExpiration", "lifeStatus", "mediaActivityRatio" },
//       "password" (at most 16 bytes), "formatPolls" (default 3), "maxPasswordTries" (default
//       5), "faults" H, "drive" { "vendor" (default "Tavo"), "product" (default "HXB-U1"),
//       "revision", "serial" } } ]
//       Each medium sits, removable and ejectable, in a USB storage drive of its own (the drive
//       entry and the medium's "IOMedia" entries as a storage drive's; SimHxbMedium.h answers
//       its command sectors). It carries one partition from 1 MiB (an MBR table; at most about
//       1.9 GiB): a new image gets a blank FAT16 volume "HXB" there, which is mounted when the
//       medium appears. The state words, password and wrong-password count are kept in
//       "state/<id>.json": read at load and whenever a command starts (while the file is
//       missing, "state" and "password" hold), written whenever they change, so that every
//       program on the lab agrees. Ids are unique among readers, drives and HXB media; connect and
//       disconnect take an HXB medium's id (its drive comes and goes with it).
//       H: { "status": [ { "code" (-1 any), "dataSector" (0 the start status, n the n-th data
//       sector's, -1 every one), "bits" } ], "badStatusSignature", "badMediaInfoSignature",
//       "failReadAt", "failReadAtLba", "formatNeverFinishes", "moreClearedAfter",
//       "attributeArea" (hex text of the raw area), "refusedCommands" ([codes]) } (HxbFaults);
//       "fault" events and setFaults replace them.
//   "faults": { "<card id>": F or [F, ...] }, F an object of card knobs ("noMedium",
//       "unitAttention", "unitAttentionOnInsert", "reportedSectors", "formatNeverFinishes",
//       "formatPolls") and/or one command fault: "command" ("0xFB/0x0004") with "sense"
//       ("3/0C/00", optional "status"), or "shortData" (bytes), or "transport" ("timeout",
//       "error"); optional "times".
//     A MOLA-KR41 reader's id takes R, the knobs of the reader's own firmware commands
//       (SimKR41Reader.h; on the disk node of its slot while a card sits there): "refuseInquiry",
//       "refuseVersion", "refuseStart", "refuseEnd" (true: CHECK CONDITION), "divisionSize" (the
//       start-update reply instead of 65536), "refuseWriteAt" / "checksumMismatchAt" (the flash
//       write of sequence count k, 1-255, is refused / fails its checksum check), "versionText"
//       (the version reply's text instead of "firmware", at most 16 characters: "1.6x").
//       "fault" events and setFaults replace them. The image a reader was flashed with is kept
//       in "state/<reader id>.firmware.bin" (the update's chunks in order; see SimKR41Reader.h).
//     A MOLA-KR42, MOLA-KR43 or MOLA-KW500 reader's id takes S, the knobs of its own commands
//       (SimKR42Reader.h): "half" (1, the default, or 2: which KW500 half), "refuseEject",
//       "refuseVendorOn" (n), "refuseReadPiece" (0-23: the ROM read starting in that 2 KiB
//       piece), "refuseWrites" (n) with optional "refuseWriteAddress", "mismatches" (n) with
//       optional "mismatchAddress", "revisionText" (INQUIRY's revision, at most 4
//       characters), "inquiryBytes" (INQUIRY answers at most that many). Its ROM and firmware
//       text are kept in "state/<reader id>.rom.bin" and ".version" (the second KW500 half's
//       in "state/<reader id>.pair.rom.bin" and ".pair.version").
// Reader, drive and HXB medium ids are unique among all three (and not "pcie").
// Node names are given by "node" or assigned in order (PCIe slots, reader slots, drive
// disks, then cards as they are inserted): sdb, sdc, ...; a slot keeps its node name for the
// cards put into it later. Each disk also gets an sg node (sg1, sg2, ...).
// A lab never reaches outside its folder: device ids are plain names (no "/", no NUL, not
// "." or ".."); image paths are relative to the lab folder, hold no "..", and no symbolic
// link on the way may lead out of the folder or nowhere. Only the images of the media a run
// uses are made: missing images of seated cards and of drives are created sparse at the
// medium's size when loading, a shelf card's when it is inserted; an image that is there is
// used as it is (never grown, cut or written by loading; one shorter than its medium is
// refused, a shelf card's included). "sectorBytes" is a power of two from 512 to 65536.
// Arrays and objects nest at most 32 deep.
#include "platform/UserClients.h"
#include "platform/sim/SimAtaDisk.h"
#include "platform/sim/SimHxbMedium.h"
#include "platform/sim/SimKR41Reader.h"
#include "platform/sim/SimKR42Reader.h"
#include "platform/sim/SimKivCard.h"
#include "platform/sim/SimMachine.h"
#include "platform/sim/SimVandrelEnclosure.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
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
    std::string pair;              // KW500: the serial number of its second half
    std::uint32_t locationId = 0;  // "location" read, or the one given
    std::uint64_t guid = 0;        // KW500 on Thunderbolt: its switch's UID
    std::string chainedTo;         // KW500 on Thunderbolt: the reader it is daisy-chained behind
    int depth = 1;                 // KW500 on Thunderbolt: its switch's depth in the chain
};

struct LabDriveDisk {
    std::string image;  // resolved path
    std::uint32_t sectorBytes = 512;
    std::uint64_t sizeBytes = 0;
    std::string node;
    // "ata": the texts as the disk gives them (the serial untrimmed of its own spaces) and the
    // disk answering ATA commands (with "ataFaults").
    std::string ataModel;
    std::string ataSerial;
    std::string ataFirmware;
    std::shared_ptr<SimAtaDisk> ata;
    std::string volumeLabel;  // "volume": a new image gets a FAT32 volume so labelled; empty: none
};

struct LabDrive {
    std::string id;
    std::string vendor;
    std::string product;
    std::string bus;
    std::vector<std::string> serials;
    std::vector<LabDriveDisk> disks;
    std::string revision;
    std::string smartPath;
    std::uint64_t vendorId = 0;
    std::uint32_t locationId = 0;
    std::string json;  // the whole entry, for the fields later devices read
    std::shared_ptr<SimVandrelEnclosure> raid;  // product "QTR-RA": answers every disk's reads
    std::string smartCapable = "true";          // Thunderbolt: "true", "false" or "absent"
};

// An HXB medium in its drive.
struct LabHxbMedium {
    std::string id;
    std::string image;  // resolved path
    std::uint64_t sizeBytes = 0;
    std::string node;
    std::string vendor;
    std::string product;
    std::string revision;
    std::string serial;
    std::shared_ptr<SimHxbMedium> medium;
};

// Where a card sits (in a slot, not on the shelf).
struct LabCardPlace {
    std::string card;                 // card id
    std::string holder;               // "pcie" or the reader's id
    std::size_t slot = 0;             // index in the holder's list of slots
    KivTransportProfile profile = KivTransportProfile::DeviceNode;  // forms of its disk node
    std::string node;                 // "/dev/sdb"; empty while its reader is disconnected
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
    // Where the cards are, what the slots hold, which cards are on the shelf: copies taken under
    // the hot-plug lock, since the lab changes on other threads (watchEvents, a program's worker
    // beside its main loop). A copy is what the lab was when it was taken.
    std::vector<LabCardPlace> places() const;
    // Where the card sits; nothing while it is on the shelf (or for an unknown id).
    std::optional<LabCardPlace> placeOf(const std::string& cardId) const;
    std::vector<std::string> shelf() const;

    // A first-generation reader's own command set (SimKR41Reader.h); null for an id that names
    // no MOLA-KR41 reader.
    std::shared_ptr<SimKR41Reader> kr41Reader(const std::string& id) const;
    // A serial-ROM reader's own command set (SimKR42Reader.h): a MOLA-KR42's or MOLA-KR43's,
    // or a MOLA-KW500's half (0 the first, 1 the paired one); null for anything else.
    std::shared_ptr<SimKR42Reader> kr42Reader(const std::string& id, std::size_t half = 0) const;

    // Every HXB medium of the lab ("hxbMedia"); null for an unknown id.
    std::shared_ptr<SimHxbMedium> hxbMedium(const std::string& id) const;
    // The enclosure of a "QTR-RA" drive; null for any other id.
    std::shared_ptr<SimVandrelEnclosure> raidEnclosure(const std::string& driveId) const;
    // The ATA side of disk k of a drive (its sectors and fault knobs); null for an unknown
    // drive or disk.
    std::shared_ptr<SimAtaDisk> ataDisk(const std::string& driveId, std::size_t disk = 0) const;
    std::vector<std::string> hxbMediumIds() const;

    // Slots hold cards that come and go: copies, as places().
    std::vector<LabPcieSlot> pcieSlots() const;
    std::vector<LabReader> readers() const;
    // Fixed once the lab is loaded (hot-plug changes none of them): read in place.
    const std::map<std::string, std::string>& drivers() const { return m_drivers; }
    const std::vector<LabDrive>& drives() const { return m_drives; }
    const std::vector<LabHxbMedium>& hxbMedia() const { return m_hxb; }

    // ---- Hot-plug, in-process. The lab tool writes the same operations to the lab's events
    // file; a program on the lab applies them as they come. Each raises std::runtime_error with
    // a clear message (unknown id, occupied or missing slot, card not on the shelf, ...) and
    // then changes nothing.
    // Puts a shelf card into a slot of holder ("pcie" or a reader's id): its image is made when
    // missing, and (its reader connected) its disk and medium entry appear below the slot's
    // drive entry.
    void insertCard(const std::string& cardId, const std::string& holder, std::size_t slot);
    // Takes an attached card out to the shelf: its media entries and disk go.
    void removeCard(const std::string& cardId);
    // Connects or disconnects a reader, a storage drive or an HXB medium (with its drive) with
    // everything it holds: its tree entries, its disks and the disks of the cards in its slots
    // (the cards stay in their slots).
    // isConnected answers false for an id that names no reader, drive or HXB medium.
    void connectDevice(const std::string& id);
    void disconnectDevice(const std::string& id);
    bool isConnected(const std::string& id) const;

    // Sets the fault knobs of a card, replacing those it had, from a fault object (or an array
    // of them) as lab.json's "faults" takes it; "{}" clears them. For an HXB medium's id, from
    // an object as its "faults" field takes it; for a MOLA-KR41 reader's, from an R object. Raises std::runtime_error (unknown device, bad
    // fault) and then changes nothing.
    void setFaults(const std::string& deviceId, const std::string& faultJson);

    // ---- The events file: "<folder>/events", one JSON object per line, appended only:
    //   {"op": "insert", "card": id, "holder": "pcie" or a reader's id, "slot": n}
    //   {"op": "remove", "card": id}
    //   {"op": "connect", "device": id}    {"op": "disconnect", "device": id}
    //   {"op": "fault", "device": id, "fault": F or [F, ...]}
    // An event that cannot be read (a torn or malformed line) or that fails (unknown card,
    // occupied slot, ...) is reported on standard error with its line number and skipped;
    // only complete lines (ending in a newline) are read. A line of several objects one after
    // the other (an event glued onto a last line that had no newline) gives each of them.
    // The file, like lab.json, must be a regular file: anything else (a FIFO) fails the load.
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
    // several processes never interleave; line must be one line without its newline. A file
    // whose last line has no newline gets one before the event. Raises std::runtime_error when
    // the file is no regular file or the line is not written whole.
    static void appendEvent(const std::string& folder, const std::string& line);

private:
    Lab();
    struct Loader;
    struct Wiring;

    // placeOf without the lock, for the hot-plug operations that hold it.
    const LabCardPlace* findPlace(const std::string& cardId) const;

    std::string m_folder;
    std::unique_ptr<SimMachine> m_machine;
    std::map<std::string, std::shared_ptr<SimKivCard>> m_cards;
    std::map<std::string, std::shared_ptr<SimKR41Reader>> m_kr41;  // by reader id
    std::map<std::string, std::vector<std::shared_ptr<SimKR42Reader>>> m_kr42;  // by reader id, by half
    std::vector<std::string> m_cardOrder;
    std::map<std::string, std::string> m_cardVolumes;  // card id -> the label of its "volume"
    std::vector<LabCardPlace> m_places;
    std::map<std::string, std::string> m_drivers;
    std::vector<LabPcieSlot> m_pcie;
    std::vector<LabReader> m_readers;
    std::vector<LabDrive> m_drives;
    std::vector<LabHxbMedium> m_hxb;
    std::unique_ptr<Wiring> m_wiring;  // node names, connections, device-tree entries
    // The events file's reading state and watcher thread (LabEvents.cpp); stopped first when
    // the lab goes.
    struct Events;
    std::shared_ptr<Events> m_events;
};

} // namespace platform::sim
