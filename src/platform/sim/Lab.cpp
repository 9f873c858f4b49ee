/*
 * Builds a simulated machine from a folder's lab.json and lets it change afterwards. Loader checks
 * the file section by section and fills the lab's lists, raising std::runtime_error at the first
 * problem; only then does it attach what was read. Wiring does the attaching and detaching, during
 * loading as well as for the later insert, remove, connect and disconnect calls, which applyEvent
 * also reaches from one line of JSON. A card's seat (m_places and its slot) is kept apart from its
 * disk, so a reader can be unplugged and come back with its cards. Wiring's mutex guards these
 * changes.
 */
#include "platform/sim/Lab.h"
#include "platform/sim/LabVolumes.h"
#include "platform/sim/SimPartitionTable.h"

#include "platform/VandrelRecords.h"
#include "platform/sim/LabFiles.h"
#include "platform/sim/LabHxbMedia.h"
#include "platform/sim/SimTopology.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::sim {

namespace fs = std::filesystem;
namespace vandrel = platform::vandrel;
using nlohmann::json;

namespace {

// The product of the RAID drive, whose disks answer the sector-encoded commands.
constexpr char kRaidProduct[] = "QTR-RA";

// The reader models a lab knows, and the forms a card in them answers in.
bool readerProfile(const std::string& model, KivTransportProfile& profile) {
    // profile is written only when the model is known. loadReaders refuses a reader whose model
    // gives false, which is why attachReaders and insertCard may ignore the answer later. A new
    // model has to be added here before a lab file can name it.
    if (model == "MOLA-KR41") {
        profile = KivTransportProfile::ReaderKR41;
        return true;
    }
    if (model == "MOLA-KR42" || model == "MOLA-KR43" || model == "MOLA-KW500") {
        profile = KivTransportProfile::ReaderKR42;
        return true;
    }
    return false;
}

// These two build the field paths of the messages: indexed("readers", 0) is "readers[0]", and
// member("readers[0]", "id") is "readers[0].id". An empty path stands for the root, so member("",
// "id") is plain "id".
std::string indexed(const std::string& path, std::size_t i) { return path + "[" + std::to_string(i) + "]"; }
std::string member(const std::string& path, const std::string& key) { return path.empty() ? key : path + "." + key; }

// Deepest nesting of arrays and objects a lab file may hold; deeper input is refused while
// it is parsed, so nothing later walks an unbounded depth.
constexpr int kMaxJsonDepth = 32;

// True when the path has a component named "..".
bool climbs(const fs::path& p) {
    // Whole components are compared, so "a/../b" climbs while a file named "a..b" does not.
    return std::any_of(p.begin(), p.end(), [](const fs::path& c) { return c == ".."; });
}

// True when inner is folder or lies below it (both canonical).
bool within(const fs::path& folder, const fs::path& inner) {
    // Both paths are walked component by component, not as text: "/labs/one2" is not within
    // "/labs/one" although the text begins alike. Two equal paths count as within, so a caller
    // that wants something strictly below must rule equality out, as resolve does.
    auto f = folder.begin();
    auto i = inner.begin();
    for (; f != folder.end(); ++f, ++i)
        if (i == inner.end() || *f != *i) return false;
    return true;
}

// The image of a medium of size bytes. An image that is there is used as it is: never grown,
// cut or written here (one shorter than the medium is refused). A missing one is created sparse,
// in a folder made for it, when create is set. Problems go to fail, which does not return.
// Whether the image was made now (a new, all-zero medium).
bool makeImage(const std::string& image, std::uint64_t size, bool create,
               const std::function<void(const std::string&)>& fail) {
    struct stat st {};
    // lstat looks at the name itself: a symbolic link in the image's place is found as a link and
    // refused below as not regular, instead of being followed to its target.
    if (::lstat(image.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) fail("image " + image + " is not a regular file");
        // Only an image shorter than the medium is refused. A longer one passes, and its tail
        // beyond size is left alone.
        if (static_cast<std::uint64_t>(st.st_size) < size)
            fail("image " + image + " holds " + std::to_string(st.st_size) + " bytes, less than the medium's " +
                 std::to_string(size) + "; it is left as it is (remove it to have it made anew)");
        return false;
    }
    // Without create a missing image is no problem and nothing is made; the call then serves as a
    // check of an image that may be there already.
    if (!create) return false;
    std::error_code ec;
    const fs::path parent = fs::path(image).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
    if (ec) fail("cannot create the folder of " + image + ": " + ec.message());
    // O_EXCL makes the call fail when something has taken the name since the lstat above, so an
    // existing file is neither opened nor cut here; O_NOFOLLOW refuses a link in its place.
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot create image " + image + ": " + std::strerror(errno));
    // Extending the empty file gives size bytes that read as zero without writing them, so even a
    // large medium takes little room at first. errno is saved next, before close can change it.
    const bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    const int err = errno;
    ::close(fd);
    // The half-made file goes away again. Left behind, it would be shorter than the medium, and
    // the next load would refuse it as an existing image.
    if (!sized) {
        ::unlink(image.c_str());
        fail("cannot size image " + image + ": " + std::strerror(err));
    }
    return true;
}

// A new image of a medium whose lab entry names a volume gets it written; a failure removes the
// image again, so that the next load tries anew.
void writeLabVolume(const std::string& image, std::uint64_t size, std::uint32_t sectorBytes, const std::string& label,
                    const std::function<void(const std::string&)>& fail) {
    // A medium without a volume label keeps its all-zero image. Callers come here only after
    // makeImage has answered true, so an image that was there before is not formatted.
    if (label.empty()) return;
    try {
        writeBlankFat32Disk(image, size, sectorBytes, label);
    } catch (const std::exception& e) {
        ::unlink(image.c_str());
        fail(std::string("cannot write its volume: ") + e.what());
    }
}

// "0x14100000": a USB location of at most eight hexadecimal digits.
bool parseLocation(const std::string& text, std::uint32_t& out) {
    // The length of 3 to 10 characters is "0x" with one to eight digits, which fits 32 bits. The
    // digits are checked one by one below because stoul alone would also take a sign or blanks and
    // stop at the first character it cannot read. out keeps its value on a refusal.
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
    if (!std::all_of(text.begin() + 2, text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return false;
    out = static_cast<std::uint32_t>(std::stoul(text.substr(2), nullptr, 16));
    return true;
}

// Used where no field path is at hand: in Wiring and the hot-plug calls. While loading, the attach
// methods of Loader catch such an error and raise it again under the field it belongs to. Being
// noreturn, it also lets slotOf end without a return.
[[noreturn]] void refuse(const std::string& what) { throw std::runtime_error(what); }

} // namespace

// What the lab keeps of its machine's wiring: node names, which devices are connected, and
// the device-tree entries of each (DeviceTree.h, SimTopology.h).
struct Lab::Wiring {
    // A constructor of its own: make_unique cannot aggregate-initialise before C++20's
    // parenthesised aggregates, which not every supported compiler has.
    explicit Wiring(Lab& owner) : lab(owner) {}

    // The lab owns this object and outlives its use; the reference is how Wiring reaches the lists
    // and the machine.
    Lab& lab;
    std::mutex mutex;  // one hot-plug change at a time
    // Node names in the short form "sdb", both those reserved from the lab file and those handed
    // out by assignNode. Names are added but not taken out again, so the name of an unplugged disk
    // is not given to another one.
    std::set<std::string> usedNodes;
    int nextNode = 1;  // sdb
    int nextSg = 1;
    std::set<std::string> connected;                       // reader and drive ids
    std::map<std::string, std::vector<DeviceEntry>> tops;  // by reader or drive id, "pcie<i>" for a controller
    // Only a card behind the driver extension has an entry here. Its tree entries come with the
    // card and must go with it, while a reader's or controller's entries stay when a card is
    // pulled.
    std::map<std::string, DeviceEntry> cardTops;           // by card id: entries that go with the card

    DeviceTree& tree() { return lab.m_machine->deviceTree(); }

    // A given name is returned as it is: it was reserved while the file was read, or is one that
    // was assigned earlier and kept by its slot. Otherwise numbers are counted up until one gives
    // an unused name, so names written in the lab file are skipped.
    std::string assignNode(const std::string& given) {
        if (!given.empty()) return given;
        for (;;) {
            std::string suffix;
            int n = nextNode++;
            do {
                // Letters are built from the last to the first, and the "- 1" below makes the
                // count go on from z to aa: 1 gives "b", 25 gives "z", 26 gives first 'a', then 26
                // / 26 - 1 = 0 gives another 'a', hence "aa"; 27 gives "ab".
                suffix.insert(suffix.begin(), static_cast<char>('a' + n % 26));
                n = n / 26 - 1;
            } while (n >= 0);
            if (usedNodes.insert("sd" + suffix).second) return "sd" + suffix;
        }
    }

    SimDevice& addDisk(DiskSpec spec) {
        // spec is a copy, so the caller's stays as it was. A number is used up by each call, also
        // by one that fails, and a disk that is plugged in again therefore gets a new sg name.
        spec.sgName = "sg" + std::to_string(nextSg++);
        return lab.m_machine->addDisk(spec);
    }

    // The drive entries below a device's top entries, depth first.
    std::vector<DeviceEntry> driveEntries(const std::string& key) {
        std::vector<DeviceEntry> out;
        // The position in the answer matters: callers pair entry k with slot or disk k. A key that
        // has no entries yet gets an empty list from the index operator, and the answer is then
        // empty.
        for (const DeviceEntry& top : tops[key]) {
            std::vector<DeviceEntry> all;
            tree().descendants(top, all);
            // descendants gives only what lies below, so the top entry itself is put in front and
            // is tested as well.
            all.insert(all.begin(), top);
            for (const DeviceEntry& e : all) {
                std::string name;
                if (tree().name(e, name) == kReturnSuccess && name == topology::kBlockStorageServices) out.push_back(e);
            }
        }
        return out;
    }

    void attachTops(const std::string& key, std::vector<EntrySpec> specs) {
        // The entries are attached without a parent, and appended to the key's list. A second call
        // for the same key adds to the first, which connect uses for the switch of a Thunderbolt
        // drive.
        for (EntrySpec& spec : specs) tops[key].push_back(tree().attach({}, std::move(spec)));
    }

    // Forgetting the key as well as detaching its entries lets a later connect start from an empty
    // list. A key without entries is accepted, so the call also serves as clean-up after a connect
    // that failed early.
    void detachTops(const std::string& key) {
        auto it = tops.find(key);
        if (it == tops.end()) return;
        for (const DeviceEntry& e : it->second) tree().detach(e);
        tops.erase(it);
    }

    // The answer refers into the lab's own lists, so a change to it is kept. place.slot is used as
    // an index without a check here; the places come from the slots that were read, or from
    // insertCard after it has compared the number with the holder's slots.
    LabSlot& slotOf(const LabCardPlace& place) {
        if (place.holder == "pcie") return lab.m_pcie[place.slot].slot;
        for (LabReader& r : lab.m_readers)
            if (r.id == place.holder) return r.slots[place.slot];
        refuse("no holder \"" + place.holder + "\"");
    }

    // The lookups here and in the next two methods answer null for an unknown id, which connect
    // and disconnect use to find out which kind of device an id names. The pointers lead into the
    // lab's lists and hold while those are not resized.
    const LabReader* reader(const std::string& id) const {
        for (const LabReader& r : lab.m_readers)
            if (r.id == id) return &r;
        return nullptr;
    }

    LabDrive* drive(const std::string& id) {
        for (LabDrive& d : lab.m_drives)
            if (d.id == id) return &d;
        return nullptr;
    }

    LabHxbMedium* hxb(const std::string& id) {
        for (LabHxbMedium& h : lab.m_hxb)
            if (h.id == id) return &h;
        return nullptr;
    }

    // PCIe controllers are left out on purpose of these ids: their entries are attached once while
    // loading and stay, so "pcie" cannot be connected or disconnected, although it is a valid
    // holder for a card.
    bool hotPlugged(const std::string& id) { return reader(id) || drive(id) || hxb(id); }

    // An HXB medium's drive (USB) and its removable medium, answered by the simulated medium.
    void connectHxb(const LabHxbMedium& h) {
        topology::DriveShape shape;
        shape.vendor = h.vendor;
        shape.product = h.product;
        shape.revision = h.revision;
        shape.bus = "usb";
        shape.vendorId = h.vendor == "Tavo" ? topology::kTavoUsbVendorId : 0;
        shape.serials = {h.serial};
        shape.disks = 1;
        // The drive's entry has to be in the tree first, because the disk is hung below the entry
        // that driveEntries finds there.
        attachTops(h.id, {topology::driveEntry(shape)});
        const auto drives = driveEntries(h.id);
        DiskSpec spec;
        spec.name = h.node;
        spec.image = h.image;
        spec.sizeBytes = h.sizeBytes;
        spec.vendor = h.vendor;
        spec.model = h.product;
        // The table is not probed here: a lab image of this size is laid out with exactly this
        // partition, the same one attachHxbMedia writes into a new image.
        spec.partitions = {hxbLabPartition(h.sizeBytes)};
        spec.removable = true;
        spec.ejectable = true;
        if (!drives.empty()) spec.treeParent = drives.front();
        // An error gets the medium's id in front. The entries attached above are left to connect,
        // which detaches them when this throws.
        try {
            // The medium answers before the disk appears: its volume is mounted on arrival.
            spec.sectorResponder = h.medium;
            addDisk(spec);
        } catch (const std::exception& e) {
            refuse("HXB medium \"" + h.id + "\": " + e.what());
        }
    }

    // The card's disk (and its services and entries) where the place says. The card's image is
    // made now when it is missing. On failure nothing is left behind.
    void addCardDisk(LabCardPlace& place) {
        // at raises for an unknown card; both the loader and insertCard have checked the id before
        // they make a place.
        auto card = lab.m_cards.at(place.card);
        const KivCardSpec spec = card->spec();
        const auto refuseCard = [&](const std::string& problem) { refuse("card \"" + place.card + "\": " + problem); };
        // During loading prepareCardImage has made the image already and this call just checks it.
        // The image is made here for a card that was on the shelf while loading and is inserted
        // later, or whose file has been removed since. The volume is written only into an image
        // made now.
        if (makeImage(spec.image, spec.capacityBytes, true, refuseCard)) {
            const auto volume = lab.m_cardVolumes.find(place.card);
            // In the card's own sectors (its pages), as its disk serves them.
            if (volume != lab.m_cardVolumes.end())
                writeLabVolume(spec.image, spec.capacityBytes, card->diskSpec("").blockSize, volume->second, refuseCard);
        }
        // Has to follow makeImage, since only now is the image sure to exist: loadCards creates
        // the card objects before their images are made. The partitions below are read from the
        // same image, so they too come after the volume was written.
        card->openImage();
        LabSlot& slot = slotOf(place);
        // A slot that has held a card before keeps its node name, so the same slot gives the same
        // node again; a slot without one draws the next free name.
        const std::string node = assignNode(slot.node);
        DiskSpec disk = card->diskSpec(node);
        // The partitions its image holds (a FAT32 or exFAT card's table), as a drive's are.
        disk.partitions = simProbePartitions(disk.image, disk.blockSize, disk.sizeBytes);
        DeviceEntry own;  // entries that go with the card
        if (place.holder == "pcie") {
            const LabPcieSlot& ps = lab.m_pcie[place.slot];
            disk.mediaName = topology::kKivMediaName;
            // The slot's controller decides where the disk hangs. A WqController's entries were
            // attached while loading and are only looked up here; with kivDKStorage the entries
            // are made now and belong to the card; with "none" the disk gets no parent.
            if (ps.controller == "WqController") {
                const auto drives = driveEntries("pcie" + std::to_string(place.slot));
                if (!drives.empty()) disk.treeParent = drives.front();
            } else if (ps.controller == "kivDKStorage") {
                // own is remembered because these entries must be taken back if adding the disk
                // fails, and again when the card is removed.
                own = tree().attach({}, topology::driverExtensionCard(node, place.slot));
                disk.treeParent = own;
            }
        } else {
            const LabReader& r = *reader(place.holder);
            disk.model = r.model;
            disk.cardDriverClient = r.driverBound;
            const auto drives = driveEntries(r.id);
            // Slot k hangs below the k-th drive entry of its reader. When the reader has fewer
            // entries than slots, the parent is simply left unset.
            if (place.slot < drives.size()) disk.treeParent = drives[place.slot];
        }
        // The card answers on its node from the moment its entries appear: whoever the tree tells
        // of them (a watcher's worker, at once) finds the card, not a plain disk.
        if (place.holder == "pcie") {
            disk.scsiResponder = card->responder(KivTransportProfile::DeviceNode);
        } else {
            const LabReader& r = *reader(place.holder);
            // The responders are nested from the inside out: the card's own comes first, under the
            // reader's vendor, model and firmware, and is then handed to the reader's simulation,
            // which answers in its place. A reader has one of the two simulations at most, so at
            // most one layer is added.
            ScsiResponder answer = card->responder(place.profile, KivInquiryIdentity{"Tavo", r.model, r.firmware});
            // A first-generation reader answers its own firmware commands on the slot's node; a
            // serial-ROM reader its own commands (a KW500's halves each theirs).
            if (auto kr41 = lab.kr41Reader(r.id)) answer = kr41->responder(std::move(answer));
            // In a MOLA-KW500 each slot belongs to a half with a unit of its own, so slot 1 asks
            // for unit 1. Other serial-ROM readers have a single unit, number 0, which serves each
            // of their slots.
            const std::size_t half = r.model == "MOLA-KW500" ? place.slot : 0;
            if (auto kr42 = lab.kr42Reader(r.id, half)) answer = kr42->responder(std::move(answer));
            disk.scsiResponder = std::move(answer);
        }
        SimDevice* added = nullptr;
        // Nothing of the slot or the place has been changed up to here, so on failure only the
        // card's own entries have to be detached. The disk is added before the services below, as
        // both are tied to the same node.
        try {
            added = &addDisk(disk);
        } catch (const std::exception& e) {
            tree().detach(own);
            refuse("card \"" + place.card + "\": " + e.what());
        }
        // From here on the card is in. The slot keeps the short name, such as "sdb", for the next
        // card; the place keeps the path, such as "/dev/sdb", and a non-empty path is the sign
        // that the disk is attached.
        slot.node = node;
        place.node = added->path();
        // 0 means that the card has no service besides its disk node, which is how it stays for a
        // card in a reader or in a slot whose controller is "none".
        place.service = 0;
        if (place.holder == "pcie") {
            const LabPcieSlot& ps = lab.m_pcie[place.slot];
            // The same card now answers a second way. serviceProfile has to be set first, since
            // the responder is made for the forms that belong to the service, not for those of the
            // disk node.
            if (ps.controller == "WqController") {
                place.serviceProfile = KivTransportProfile::PciController;
                place.service = lab.m_machine->addPciControllerService(node, card->responder(place.serviceProfile));
            } else if (ps.controller == "kivDKStorage") {
                place.serviceProfile = KivTransportProfile::DriverExtension;
                place.service = lab.m_machine->addDriverExtensionService(node, card->responder(place.serviceProfile));
                // The card driver's client below the card's medium.
                std::vector<DeviceEntry> media;
                // This lookup has to come after addDisk: the disk was added with own as its
                // parent, and the medium the client is attached to is looked for among the
                // children of own.
                tree().children(own, media);
                if (!media.empty()) tree().attach(media.front(), topology::expressClient());
                cardTops[place.card] = own;
            }
        }
    }

    void removeCardDisk(LabCardPlace& place) {
        // An empty node means that the card sits in a reader that is not connected, so there is no
        // disk to remove. This makes it possible to take a card out of an unplugged reader.
        if (place.node.empty()) return;
        lab.m_machine->removeDisk(place.node.substr(5));  // "/dev/sdb" -> "sdb"
        auto own = cardTops.find(place.card);
        if (own != cardTops.end()) {
            tree().detach(own->second);
            cardTops.erase(own);
        }
        // The place itself stays in m_places: the card is still in its slot. Taking it out of the
        // slot is up to removeCard.
        place.node.clear();
        place.service = 0;
    }

    // Attaches a reader or drive with what it holds; on failure takes back what it added.
    void connect(const std::string& id) {
        // The entries of the device go into the tree first and its disks second, because the disks
        // look up their parents there. These two lists hold just what has been added completely,
        // and are what the handler at the end undoes.
        std::vector<std::string> disks;  // disk names added, to take back
        std::vector<LabCardPlace*> seated;
        try {
            if (const LabReader* r = reader(id)) {
                topology::ReaderShape shape;
                shape.model = r->model;
                shape.serial = r->serial;
                shape.firmware = r->firmware;
                shape.pairSerial = r->pair;
                shape.driverBound = r->driverBound;
                shape.thunderbolt = r->bus == "thunderbolt";
                shape.locationId = r->locationId;
                shape.guid = r->guid;
                shape.depth = r->depth;
                shape.slots = r->slots.size();
                std::vector<EntrySpec> entries = topology::readerEntries(shape);
                // A reader chained behind another: its switch hangs below that one's switch.
                DeviceEntry upstreamSwitch;
                // The upstream reader's entries are searched for its switch; when that reader is
                // not connected its list is empty and no switch is found.
                if (!r->chainedTo.empty())
                    for (const DeviceEntry& e : tops[r->chainedTo])
                        if (tree().conformsTo(e, "IOThunderboltSwitch")) upstreamSwitch = e;
                // Two entries mean that the second is the reader's switch, which goes below the
                // upstream one while the first goes to the top of the tree. If the upstream reader
                // is absent, both are attached at the top as for a reader that is not chained.
                if (upstreamSwitch && tree().attached(upstreamSwitch) && entries.size() == 2) {
                    tops[id].push_back(tree().attach({}, std::move(entries[0])));
                    tops[id].push_back(tree().attach(upstreamSwitch, std::move(entries[1])));
                } else {
                    attachTops(id, std::move(entries));
                }
                // Cards that were in the slots when the reader was unplugged, or were inserted in
                // the meantime, get their disks here. addCardDisk undoes its own part when it
                // fails, so a place is noted only after it has succeeded.
                for (LabCardPlace& p : lab.m_places) {
                    if (p.holder != id) continue;
                    addCardDisk(p);
                    seated.push_back(&p);
                }
            } else if (LabDrive* d = drive(id)) {
                topology::DriveShape shape;
                shape.vendor = d->vendor;
                shape.product = d->product;
                shape.revision = d->revision;
                shape.bus = d->bus;
                shape.smartPath = d->smartPath;
                shape.vendorId = d->vendorId;
                shape.serials = d->serials;
                shape.locationId = d->locationId;
                shape.disks = d->disks.size();
                // One identity per disk, in the order of the disks, so that entry k of the shape
                // describes the same disk that is added as number k below.
                for (const LabDriveDisk& dd : d->disks) shape.ata.push_back({dd.ataSerial, dd.ataFirmware, dd.ataModel});
                shape.smartCapable = d->smartCapable;
                attachTops(id, {topology::driveEntry(shape)});
                // The switch entry is made from the PCI path of the drive's own entry, so that one
                // must be in the tree already. It is the first of the list, as attachTops has just
                // put it there.
                if (d->bus == "thunderbolt") {
                    std::string pciPath;
                    tree().path(tops[id].front(), pciPath);
                    attachTops(id, {topology::driveSwitch(shape, pciPath)});
                }
                const auto drives = driveEntries(id);
                for (std::size_t k = 0; k < d->disks.size(); ++k) {
                    const LabDriveDisk& dd = d->disks[k];
                    const auto refuseDrive = [&](const std::string& problem) { refuse("drive \"" + id + "\": " + problem); };
                    // While loading, attachDrives has made the image before this call. When the
                    // drive is plugged in again later, an image whose file has been removed in
                    // between is made anew, with its volume.
                    if (makeImage(dd.image, dd.sizeBytes, true, refuseDrive))
                        writeLabVolume(dd.image, dd.sizeBytes, dd.sectorBytes, dd.volumeLabel, refuseDrive);
                    DiskSpec spec;
                    spec.name = dd.node;
                    spec.image = dd.image;
                    spec.sizeBytes = dd.sizeBytes;
                    spec.blockSize = dd.sectorBytes;
                    // The partitions are read from the image itself, so this has to come after a
                    // new volume was written.
                    spec.partitions = simProbePartitions(dd.image, dd.sectorBytes, dd.sizeBytes);
                    spec.vendor = d->vendor;
                    spec.model = d->product;
                    // Storage on an external bus can be ejected.
                    spec.ejectable = true;
                    if (k < drives.size()) spec.treeParent = drives[k];
                    // The disks of a RAID drive share one enclosure, so a request sent through one
                    // of them acts on the state the others see. The ATA side is separate for each
                    // disk.
                    if (d->raid) spec.sectorResponder = d->raid;
                    if (dd.ata) spec.scsiResponder = SimAtaDisk::responder(dd.ata);
                    try {
                        addDisk(spec);
                    } catch (const std::exception& e) {
                        refuse("drive \"" + id + "\": " + e.what());
                    }
                    // Noted after addDisk has succeeded, so the handler below does not try to
                    // remove a disk that was refused.
                    disks.push_back(dd.node);
                }
            } else if (const LabHxbMedium* h = hxb(id)) {
                connectHxb(*h);
            } else {
                refuse("no reader, drive or HXB medium \"" + id + "\"");
            }
        } catch (...) {
            // Undone from the leaves up: first the disks and services of the cards, then the
            // drive's disks, and last the tree entries they hung below. The error goes on to the
            // caller, and id is not marked as connected, so the call can be tried again.
            for (LabCardPlace* p : seated) removeCardDisk(*p);
            for (const std::string& n : disks) lab.m_machine->removeDisk(n);
            detachTops(id);
            throw;
        }
        connected.insert(id);
    }

    // The disks go before the tree entries they hang below. Cards stay seated and drives stay in
    // the lab's lists, so a later connect finds what to bring back. connect and disconnect expect
    // the caller to have checked whether id is connected.
    void disconnect(const std::string& id) {
        if (reader(id)) {
            for (LabCardPlace& p : lab.m_places)
                if (p.holder == id) removeCardDisk(p);
        } else if (LabDrive* d = drive(id)) {
            for (const LabDriveDisk& dd : d->disks) lab.m_machine->removeDisk(dd.node);
        } else if (const LabHxbMedium* h = hxb(id)) {
            lab.m_machine->removeDisk(h->node);
        }
        detachTops(id);
        connected.erase(id);
    }
};

// Reads the lab file and holds the checks of its fields. The checks serve events and faults too:
// applyEvent and setFaults make a Loader whose file is no path but a text such as "event", which
// only stands at the head of its messages, and call single methods of it.
struct Lab::Loader {
    Lab& lab;
    std::string file;
    std::map<std::string, std::string> seatedAt;  // card id -> the slot it sits in

    // The message names the source, the field and the problem, as in "lab.json: readers[0].id:
    // missing"; with an empty path the field is left out. Since this does not return, code after a
    // failed check may rely on what was checked.
    [[noreturn]] void fail(const std::string& path, const std::string& problem) const {
        throw std::runtime_error(file + ": " + (path.empty() ? std::string() : path + ": ") + problem);
    }

    // A misspelt field is reported instead of silently giving way to a default. obj must be known
    // to be an object, since key() of an array's iterator raises an error of its own; callers
    // check that first.
    void allowOnly(const json& obj, const std::string& path, std::initializer_list<const char*> keys) const {
        for (auto it = obj.begin(); it != obj.end(); ++it) {
            if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return it.key() == k; }))
                fail(member(path, it.key()), "unknown field");
        }
    }

    const json& object(const json& parent, const std::string& path, const char* key) const {
        if (!parent.contains(key)) fail(member(path, key), "missing");
        const json& v = parent.at(key);
        if (!v.is_object()) fail(member(path, key), "must be an object");
        return v;
    }

    // Null means that the field is not there. A field written as null in the file is there, so it
    // does not get the default but fails the type check of whoever reads it.
    static const json* find(const json& obj, const char* key) {
        auto it = obj.find(key);
        return it == obj.end() ? nullptr : &*it;
    }

    // A null fallback marks the field as required. The two overloads below choose between the
    // cases, so callers either name a default or get "missing" reported.
    std::string text(const json& obj, const std::string& path, const char* key, const std::string* fallback) const {
        const json* v = find(obj, key);
        if (!v) {
            if (!fallback) fail(member(path, key), "missing");
            return *fallback;
        }
        if (!v->is_string()) fail(member(path, key), "must be a text");
        return v->get<std::string>();
    }
    std::string text(const json& obj, const std::string& path, const char* key) const {
        return text(obj, path, key, nullptr);
    }
    std::string text(const json& obj, const std::string& path, const char* key, const std::string& fallback) const {
        return text(obj, path, key, &fallback);
    }

    // The one place where numbers are read. max is the largest value that fits the field the
    // caller stores into, so the casts to narrower types at the calls lose nothing: with 0xFFFF,
    // 70000 is refused with "must be at most 65535".
    std::uint64_t numberImpl(const json& obj, const std::string& path, const char* key, std::uint64_t max,
                             const std::uint64_t* fallback) const {
        const json* v = find(obj, key);
        if (!v) {
            if (!fallback) fail(member(path, key), "missing");
            return *fallback;
        }
        // A parsed number without a fraction is either signed or unsigned, and a signed one is
        // refused when negative. 1.0 is a floating-point number for the parser and is refused too,
        // even though its value is whole.
        if (!v->is_number_integer() || (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() < 0))
            fail(member(path, key), "must be a whole number of at least 0");
        const std::uint64_t n = v->get<std::uint64_t>();
        if (n > max) fail(member(path, key), "must be at most " + std::to_string(max));
        return n;
    }
    std::uint64_t number(const json& obj, const std::string& path, const char* key, std::uint64_t max) const {
        return numberImpl(obj, path, key, max, nullptr);
    }
    std::uint64_t numberOr(const json& obj, const std::string& path, const char* key, std::uint64_t max,
                           std::uint64_t fallback) const {
        return numberImpl(obj, path, key, max, &fallback);
    }

    bool flag(const json& obj, const std::string& path, const char* key, bool fallback) const {
        const json* v = find(obj, key);
        if (!v) return fallback;
        if (!v->is_boolean()) fail(member(path, key), "must be true or false");
        return v->get<bool>();
    }

    // A missing array reads as an empty one, so callers loop over it without asking. The empty one
    // is static because the answer is a reference and must outlive the call.
    const json& array(const json& obj, const std::string& path, const char* key) const {
        static const json empty = json::array();
        const json* v = find(obj, key);
        if (!v) return empty;
        if (!v->is_array()) fail(member(path, key), "must be an array");
        return *v;
    }

    // A device id is a plain name: it names files of the lab (the default "media/<id>.img").
    void plainName(const std::string& id, const std::string& path) const {
        if (id.empty()) fail(path, "must not be empty");
        // A file name ends at a NUL byte when it is passed to the system, so the file opened would
        // not be the one whose name was checked here.
        if (id.find('\0') != std::string::npos) fail(path, "must not hold a NUL byte");
        if (id.find('/') != std::string::npos) fail(path, "must be a plain name without \"/\"");
        if (id == "." || id == "..") fail(path, "must be a plain name, not \"" + id + "\"");
    }

    // An image path is relative and stays inside the lab folder, symbolic links included.
    // Answers the path of the image in the lab folder.
    std::string resolve(const std::string& p, const std::string& path) const {
        if (p.empty()) fail(path, "must not be empty");
        if (p.find('\0') != std::string::npos) fail(path, "must not hold a NUL byte");
        const fs::path rel(p);
        if (rel.is_absolute()) fail(path, "must be a relative path inside the lab folder, not \"" + p + "\"");
        if (climbs(rel)) fail(path, "must not hold \"..\" (\"" + p + "\"): images stay inside the lab folder");
        // The folder is absolute, as load has made it, and so is the image. For a folder
        // "/labs/one", "./media/a.img" becomes "/labs/one/media/a.img".
        const fs::path image = (fs::path(lab.m_folder) / rel).lexically_normal();
        std::error_code ec;
        // The folder may itself be reached through links, so it is resolved as well; otherwise
        // comparing it with the resolved image would fail for a lab that is in order.
        const fs::path root = fs::canonical(lab.m_folder, ec);
        if (ec) fail(path, "cannot resolve the lab folder: " + ec.message());
        // A link that leads nowhere would be followed when the image is created.
        fs::path prefix;
        // The path is rebuilt from the root one component at a time, and each part that exists is
        // looked at as a link. The walk ends at the first part that is not there, as nothing can
        // lie below it yet.
        for (const fs::path& c : image) {
            prefix /= c;
            const fs::file_status st = fs::symlink_status(prefix, ec);
            if (fs::is_symlink(st) && !fs::exists(prefix, ec))
                fail(path, "\"" + p + "\" goes through a symbolic link that leads nowhere (" + prefix.string() + ")");
            if (!fs::exists(st)) break;
        }
        // The part of the path that exists is resolved through its links and the rest is appended
        // as written, so this works for an image that has yet to be made.
        const fs::path real = fs::weakly_canonical(image, ec);
        if (ec) fail(path, "cannot resolve \"" + p + "\": " + ec.message());
        // The folder itself would count as within, so it is refused separately; "." leads there.
        if (!within(root, real) || real == root)
            fail(path, "\"" + p + "\" leads outside the lab folder (to " + real.string() + ")");
        // The path as given is returned, not the resolved one: later messages then show the name
        // that stands in the lab file.
        return image.string();
    }

    // The image of a medium: made when missing (create), refused when short or not a file.
    // Whether it was made now.
    bool prepareImage(const std::string& image, std::uint64_t size, const std::string& path, bool create = true) const {
        // Ties makeImage to the file: each of its problems is raised with the path of the field
        // that named the image.
        return makeImage(image, size, create, [&](const std::string& problem) { fail(path, problem); });
    }

    // --- cards ---------------------------------------------------------------------------

    KivCardSpec card(const json& c, const std::string& path) const {
        if (!c.is_object()) fail(path, "must be an object");
        allowOnly(c, path,
                  {"id", "product", "capacityBytes", "pageBytes", "pageGroupPages", "eraseBlockPages", "serial", "vendor",
                   "revision", "series", "model", "writeProtected", "expired", "life", "spareRate",
                   "mediaFormatVersion", "deviceName", "capacityText", "identityWords", "manufactured", "vendorWord",
                   "vendorByte", "image", "volume"});
        // Defaults that are not written at the calls come from KivCardSpec itself, by passing the
        // field's present value as the fallback.
        KivCardSpec s;
        s.id = text(c, path, "id");
        plainName(s.id, member(path, "id"));
        s.product = text(c, path, "product");
        s.capacityBytes = number(c, path, "capacityBytes", UINT64_MAX);
        if (s.capacityBytes == 0 || s.capacityBytes % 2048 != 0)
            fail(member(path, "capacityBytes"), "must be a non-zero multiple of 2048");
        s.pageBytes = static_cast<std::uint16_t>(number(c, path, "pageBytes", 0xFFFF));
        s.pageGroupPages = static_cast<std::uint16_t>(number(c, path, "pageGroupPages", 0xFFFF));
        s.eraseBlockPages = static_cast<std::uint32_t>(number(c, path, "eraseBlockPages", 0xFFFFFFFFULL));
        const std::string serial = text(c, path, "serial");
        // Sixteen digits are checked before they are cut into pairs, so each of the eight
        // conversions below gets exactly two: "0A1B..." gives 0x0A, then 0x1B.
        if (serial.size() != 16 || !std::all_of(serial.begin(), serial.end(), [](char ch) {
                return std::isxdigit(static_cast<unsigned char>(ch)) != 0;
            }))
            fail(member(path, "serial"), "must be 16 hexadecimal digits");
        for (std::size_t i = 0; i < 8; ++i)
            s.serial[i] = static_cast<std::uint8_t>(std::stoul(serial.substr(2 * i, 2), nullptr, 16));
        s.vendor = text(c, path, "vendor", s.vendor);
        s.revision = text(c, path, "revision", s.revision);
        // INQUIRY data has fixed fields of 8, 16 and 4 characters for vendor, product and
        // revision; longer texts would not fit.
        if (s.vendor.size() > 8) fail(member(path, "vendor"), "at most 8 characters");
        if (s.product.size() > 16) fail(member(path, "product"), "at most 16 characters");
        if (s.revision.size() > 4) fail(member(path, "revision"), "at most 4 characters");
        s.series = text(c, path, "series", std::string());
        s.model = text(c, path, "model", std::string());
        s.writeProtected = flag(c, path, "writeProtected", false);
        s.expired = flag(c, path, "expired", false);
        s.life = static_cast<std::uint16_t>(numberOr(c, path, "life", 0xFFFF, 0));
        s.spareRate = static_cast<std::uint8_t>(numberOr(c, path, "spareRate", 0xFF, 0));
        s.mediaFormatVersion =
            static_cast<std::uint32_t>(numberOr(c, path, "mediaFormatVersion", 0xFFFFFFFFULL, s.mediaFormatVersion));
        s.deviceName = text(c, path, "deviceName", s.deviceName);
        s.capacityText = text(c, path, "capacityText", std::string());
        if (const json* w = find(c, "identityWords")) {
            const std::string wp = member(path, "identityWords");
            if (!w->is_array() || w->size() != 6) fail(wp, "must be an array of 6 numbers");
            std::array<std::uint16_t, 6> words{};
            for (std::size_t i = 0; i < 6; ++i) {
                // number reads a named field of an object, so each word is wrapped in a small one
                // to go through the same checks for sign, fraction and range.
                const json holder = json{{"w", (*w)[i]}};
                words[i] = static_cast<std::uint16_t>(number(holder, indexed(wp, i), "w", 0xFFFF));
            }
            s.identityWords = words;
        }
        if (const json* m = find(c, "manufactured")) {
            const std::string mp = member(path, "manufactured");
            unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
            char tail = 0;
            // Six values must be read and nothing may follow: "2021-03-04T05:06:07" gives 6, while
            // one more character lands in tail and gives 7. The order of the tests matters, since
            // the numbers are meaningful only after sscanf has read them all.
            if (!m->is_string() ||
                std::sscanf(m->get<std::string>().c_str(), "%4u-%2u-%2uT%2u:%2u:%2u%c", &y, &mo, &d, &h, &mi, &se,
                            &tail) != 6 ||
                mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59)
                fail(mp, "must be \"YYYY-MM-DDTHH:MM:SS\"");
            s.manufactured = {static_cast<std::uint16_t>(y), static_cast<std::uint8_t>(mo), static_cast<std::uint8_t>(d),
                              static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(mi), static_cast<std::uint8_t>(se)};
        }
        s.vendorWord = static_cast<std::uint16_t>(numberOr(c, path, "vendorWord", 0xFFFF, 0));
        s.vendorByte = static_cast<std::uint8_t>(numberOr(c, path, "vendorByte", 0xFF, 0));
        // The default is built from the id, which is why plainName has checked it above. It goes
        // through resolve like a given path, so a linked "media" folder is held to the same rule.
        s.image = resolve(text(c, path, "image", "media/" + s.id + ".img"), member(path, "image"));
        return s;
    }

    // --- faults --------------------------------------------------------------------------

    static bool parseSense(const std::string& t, std::uint8_t& key, std::uint8_t& asc, std::uint8_t& ascq) {
        unsigned k = 0, a = 0, q = 0;
        char tail = 0;
        // "3/11/0" gives key 3, asc 0x11 and ascq 0, as the digits are hexadecimal with or without
        // "0x". A character left over makes the count 4 and is refused. A sense key has four bits,
        // hence the limit of 0x0F. The results are written only when the whole text is good.
        if (std::sscanf(t.c_str(), "%x/%x/%x%c", &k, &a, &q, &tail) != 3 || k > 0x0F || a > 0xFF || q > 0xFF)
            return false;
        key = static_cast<std::uint8_t>(k);
        asc = static_cast<std::uint8_t>(a);
        ascq = static_cast<std::uint8_t>(q);
        return true;
    }

    void fault(const json& f, const std::string& path, KivCardFaults& out) const {
        if (!f.is_object()) fail(path, "must be an object");
        allowOnly(f, path,
                  {"noMedium", "unitAttention", "unitAttentionOnInsert", "reportedSectors", "formatNeverFinishes",
                   "formatPolls", "command", "sense", "status", "shortData", "transport", "times"});
        // Each flag falls back to what out holds already. Several fault objects can so be applied
        // to one set of knobs: a later one changes just the fields it names, and its command fault
        // is added to the list.
        out.noMedium = flag(f, path, "noMedium", out.noMedium);
        out.unitAttention = flag(f, path, "unitAttention", out.unitAttention);
        out.unitAttentionOnInsert = flag(f, path, "unitAttentionOnInsert", out.unitAttentionOnInsert);
        if (find(f, "reportedSectors")) out.reportedSectors = number(f, path, "reportedSectors", UINT64_MAX);
        out.formatNeverFinishes = flag(f, path, "formatNeverFinishes", out.formatNeverFinishes);
        if (find(f, "formatPolls")) {
            out.formatPolls = static_cast<int>(number(f, path, "formatPolls", 1000000));
            if (out.formatPolls < 1) fail(member(path, "formatPolls"), "must be at least 1");
        }
        // These fields describe how a command fails and mean nothing without "command", so giving
        // one alone is refused rather than ignored. An object with neither sets only the general
        // knobs.
        const bool anyCommandField = find(f, "sense") || find(f, "status") || find(f, "shortData") ||
                                     find(f, "transport") || find(f, "times");
        if (!find(f, "command")) {
            if (anyCommandField) fail(member(path, "command"), "missing");
            return;
        }
        KivCommandFault c;
        const std::string cmd = text(f, path, "command");
        const auto match = KivCommandMatch::parse(cmd);
        if (!match) fail(member(path, "command"), "must be \"0xOP\" or \"0xOP/0xSUB\"");
        c.match = *match;
        // The kinds exclude each other because a fault has one kind. status and times are not
        // counted, since they refine a fault and do not make one.
        const int kinds = (find(f, "sense") ? 1 : 0) + (find(f, "shortData") ? 1 : 0) + (find(f, "transport") ? 1 : 0);
        if (kinds != 1) fail(path, "a command fault needs exactly one of sense, shortData, transport");
        if (find(f, "sense")) {
            c.kind = KivFaultKind::Sense;
            if (!parseSense(text(f, path, "sense"), c.key, c.asc, c.ascq))
                fail(member(path, "sense"), "must be \"K/ASC/ASCQ\" in hexadecimal");
            // Status 0x02 is CHECK CONDITION, the SCSI status that goes with sense data, so a
            // fault that gives just "sense" behaves like an ordinary failed command.
            c.status = static_cast<std::uint8_t>(numberOr(f, path, "status", 0xFF, 0x02));
        } else if (find(f, "shortData")) {
            c.kind = KivFaultKind::ShortData;
            c.moved = static_cast<std::uint32_t>(number(f, path, "shortData", 0xFFFFFFFFULL));
        } else {
            c.kind = KivFaultKind::Transport;
            const std::string t = text(f, path, "transport");
            if (t == "timeout") {
                c.retsts = SCCMD_TIMEOUT;
                c.error = 110;  // ETIMEDOUT
            } else if (t == "error") {
                c.retsts = SCCMD_UNKNOWN;
                c.error = 5;  // EIO
            } else {
                fail(member(path, "transport"), "must be \"timeout\" or \"error\"");
            }
        }
        c.times = static_cast<int>(numberOr(f, path, "times", 1000000, 0));
        out.commands.push_back(c);
    }

    // --- placement -----------------------------------------------------------------------

    LabSlot slot(const json& s, const std::string& path) const {
        if (!s.is_object()) fail(path, "must be an object");
        allowOnly(s, path, {"card", "node"});
        // Both fields may be missing: an empty card is an empty slot, and an empty node is filled
        // in by addCardDisk when a card gets its disk there.
        LabSlot out;
        out.card = text(s, path, "card", std::string());
        out.node = text(s, path, "node", std::string());
        return out;
    }

    void reserveNode(const std::string& node, const std::string& path) {
        if (node.empty()) return;
        // The names given in the file are reserved while it is read, which is finished before the
        // first node is assigned. An assigned name can therefore not collide with one that stands
        // further down in the file.
        if (!lab.m_wiring->usedNodes.insert(node).second) fail(member(path, "node"), "node \"" + node + "\" is used twice");
    }

    // Reads the lab file, section by section in this order, then attaches what sits
    // somewhere to the machine. Every problem raises std::runtime_error naming the field.
    void load();
    json readRoot() const;
    void loadDrivers(const json& root);
    void loadCards(const json& root);
    void loadPcie(const json& root);
    void loadReaders(const json& root);
    void loadDrives(const json& root);
    LabDriveDisk driveDisk(const json& dk, const std::string& path);
    std::string volumeLabel(const json& v, const std::string& path) const;
    std::shared_ptr<SimVandrelEnclosure> raidEnclosure(const json& r, const std::string& path, std::size_t disks) const;
    static VandrelMember defaultRaidMember(std::size_t index);
    VandrelMember raidMember(const json& m, const std::string& path) const;
    // ATA identity texts of a disk, as given or defaulted.
    struct AtaTexts {
        std::string model, serial, firmware;
    };
    // The IDENTIFY and SMART sectors of an "ata" object (a RAID member's M): the texts are
    // required without defaults; with defaults, a missing table pair is a healthy set.
    ata::DiskSectors ataSectors(const json& m, const std::string& path, const AtaTexts* defaults,
                                AtaTexts* given = nullptr) const;
    SimAtaFaults ataFaults(const json& f, const std::string& path) const;
    // The ATA side of disk k of a drive, from its "ata" and "ataFaults".
    void driveDiskAta(const json& dk, const std::string& path, const LabDrive& drive, std::size_t k,
                      LabDriveDisk& disk) const;
    VandrelStepFault raidStepFault(const json& f, const std::string& path) const;
    void loadHxbMedia(const json& root);
    HxbFaults hxbFaults(const json& f, const std::string& path) const;
    KR41ReaderFaults readerFaults(const json& f, const std::string& path) const;
    // A serial-ROM reader's knobs; half: which KW500 half they are for (0 or 1).
    KR42ReaderFaults romReaderFaults(const json& f, const std::string& path, std::size_t& half) const;
    // The serial-ROM reader (each KW500 half) of a reader entry, from its "rom" or its state.
    void makeRomReaders(const json& r, const std::string& path, const LabReader& reader);
    // Sets a reader's knobs from f; false when id names no reader with knobs.
    bool readerKnobs(const std::string& id, const json& f, const std::string& path);
    bool idTaken(const std::string& id) const;
    void loadFaults(const json& root);
    // Seats a slot's card: a known card, in one slot at most.
    void seat(const LabSlot& s, const std::string& path);
    void attachPcieCards();
    void attachReaders();
    void attachDrives();
    void attachHxbMedia();
    void prepareCardImage(const std::string& cardId);
};

void Lab::Loader::load() {
    // The sections build on each other: slots name cards, drives and HXB media must not take the
    // id of a reader, and faults need the cards and readers they are set on. Disks are attached
    // only after the whole file was accepted, so an error in its last section is found before the
    // first disk appears.
    const json root = readRoot();
    loadDrivers(root);
    loadCards(root);
    loadPcie(root);
    loadReaders(root);
    loadDrives(root);
    loadHxbMedia(root);
    loadFaults(root);
    // The machine: PCIe cards, reader slots, drive disks, HXB media, in that order.
    attachPcieCards();
    attachReaders();
    attachDrives();
    attachHxbMedia();
}

json Lab::Loader::readRoot() const {
    const std::string in = readRegularFile(file);
    json root;
    // The field an over-deep value sits in: the keys met so far, by depth.
    std::vector<std::string> keys;
    const auto bounded = [&](int depth, json::parse_event_t event, json& parsed) {
        const auto d = static_cast<std::size_t>(std::max(depth, 0));
        if (event == json::parse_event_t::key) {
            // A key at depth d replaces the one met before at that depth and drops the deeper
            // ones, which belonged to a value that is finished. Levels that are arrays leave an
            // empty text. In {"a": {"b": [[...]]}} the keys are then "", "a", "b", and the field
            // reported is "a.b".
            keys.resize(d + 1);
            keys[d] = parsed.is_string() ? parsed.get<std::string>() : std::string();
        } else if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
                   depth > kMaxJsonDepth) {
            std::string field;
            // Four levels are enough to find the place; a field path of more than thirty names
            // would hide it.
            for (std::size_t i = 0; i < keys.size() && i < 4; ++i)
                if (!keys[i].empty()) field = member(field, keys[i]);
            fail(field, "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        }
        return true;
    };
    // The refusal of bounded is a std::runtime_error and no json exception, so it passes this
    // handler and keeps its own text.
    try {
        root = json::parse(in, bounded);
    } catch (const json::exception& e) {
        throw std::runtime_error(file + ": not valid JSON: " + e.what());
    }
    if (!root.is_object()) fail("", "must hold an object");
    allowOnly(root, "", {"drivers", "pcie", "readers", "cards", "drives", "hxbMedia", "faults"});
    return root;
}

void Lab::Loader::loadDrivers(const json& root) {
    const json* d = find(root, "drivers");
    if (!d) return;
    if (!d->is_object()) fail("drivers", "must be an object");
    for (auto it = d->begin(); it != d->end(); ++it) {
        if (!it->is_string()) fail(member("drivers", it.key()), "must be a version text");
        // The version is kept twice: in the lab's own map, and in the machine, from which the
        // simulated system answers. The names of the drivers are not checked.
        lab.m_drivers[it.key()] = it->get<std::string>();
        lab.m_machine->setDriverVersion(it.key(), it->get<std::string>());
    }
}

// Cards are built whether they sit somewhere or not; their images are made as they are seated.
void Lab::Loader::loadCards(const json& root) {
    const json& cards = array(root, "", "cards");
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const std::string path = indexed("cards", i);
        KivCardSpec spec = card(cards[i], path);
        if (lab.m_cards.count(spec.id)) fail(member(path, "id"), "card \"" + spec.id + "\" is described twice");
        if (const json* v = find(cards[i], "volume")) lab.m_cardVolumes[spec.id] = volumeLabel(*v, member(path, "volume"));
        // Only a card that is inserted gets its image made; one that is there is checked now.
        prepareImage(spec.image, spec.capacityBytes, member(path, "image"), false);
        try {
            lab.m_cards[spec.id] = SimKivCard::create(spec, false);
        } catch (const std::exception& e) {
            fail(path, e.what());
        }
        // m_cards is a map and sorts by id, so the order of the file is kept here. Each card adds
        // one entry, and prepareCardImage relies on the position being the card's index in
        // "cards".
        lab.m_cardOrder.push_back(spec.id);
    }
}

void Lab::Loader::seat(const LabSlot& s, const std::string& path) {
    if (s.card.empty()) return;
    if (!lab.m_cards.count(s.card)) fail(member(path, "card"), "unknown card \"" + s.card + "\"");
    // emplace leaves an existing entry alone and hands it back, so the message can name the slot
    // that already holds the card.
    auto [it, fresh] = seatedAt.emplace(s.card, path);
    if (!fresh) fail(member(path, "card"), "card \"" + s.card + "\" is already in " + it->second);
}

void Lab::Loader::loadPcie(const json& root) {
    const json* p = find(root, "pcie");
    if (!p) return;
    // The pointers lead into root, which load keeps until everything is attached. They let a
    // single object and an array of them be read by the same loop; only the path differs, "pcie"
    // against "pcie[0]".
    std::vector<const json*> entries;
    if (p->is_object()) {
        entries.push_back(p);
    } else if (p->is_array()) {
        for (const json& e : *p) entries.push_back(&e);
    } else {
        fail("pcie", "must be an object or an array");
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string path = p->is_array() ? indexed("pcie", i) : std::string("pcie");
        const json& e = *entries[i];
        if (!e.is_object()) fail(path, "must be an object");
        allowOnly(e, path, {"slot", "controller"});
        LabPcieSlot ps;
        ps.slot = slot(object(e, path, "slot"), member(path, "slot"));
        ps.controller = text(e, path, "controller");
        // The name is compared again in the code that attaches cards, which has no branch for an
        // unknown one; a new kind of controller has to be added there as well as here.
        if (ps.controller != "WqController" && ps.controller != "kivDKStorage" && ps.controller != "none")
            fail(member(path, "controller"), "must be \"WqController\", \"kivDKStorage\" or \"none\"");
        seat(ps.slot, member(path, "slot"));
        reserveNode(ps.slot.node, member(path, "slot"));
        lab.m_pcie.push_back(ps);
    }
}

void Lab::Loader::loadReaders(const json& root) {
    const json& readers = array(root, "", "readers");
    std::set<std::string> readerIds;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        const std::string path = indexed("readers", i);
        const json& r = readers[i];
        if (!r.is_object()) fail(path, "must be an object");
        allowOnly(r, path,
                  {"id", "model", "serial", "firmware", "bus", "location", "driverBound", "slots", "pair", "rom",
                   "chainedTo"});
        LabReader reader;
        reader.id = text(r, path, "id");
        plainName(reader.id, member(path, "id"));
        // "pcie" is the holder name of the machine's own slots, so a reader of that id could not
        // be told from them in a place.
        if (reader.id.empty() || reader.id == "pcie") fail(member(path, "id"), "must name the reader");
        if (!readerIds.insert(reader.id).second) fail(member(path, "id"), "reader \"" + reader.id + "\" is described twice");
        reader.model = text(r, path, "model");
        KivTransportProfile profile{};
        if (!readerProfile(reader.model, profile))
            fail(member(path, "model"), "unknown reader model \"" + reader.model + "\"");
        reader.serial = text(r, path, "serial");
        reader.firmware = text(r, path, "firmware");
        if (reader.firmware.size() > 4) fail(member(path, "firmware"), "at most 4 characters (\"M.mm\")");
        const bool kw500 = reader.model == "MOLA-KW500";
        reader.bus = text(r, path, "bus", "usb");
        if (reader.bus != "usb" && reader.bus != "thunderbolt")
            fail(member(path, "bus"), "must be \"usb\" or \"thunderbolt\"");
        if (reader.bus == "thunderbolt" && !kw500) fail(member(path, "bus"), "only a MOLA-KW500 is on Thunderbolt");
        // The default depends on the position in the file: the first reader gets 0x14100000 +
        // 0x01000000 = 0x15100000, the second 0x16100000. A given location replaces it.
        reader.location = text(r, path, "location", std::string());
        // Without one, each reader gets a USB bus of its own.
        reader.locationId = 0x14100000u + (static_cast<std::uint32_t>(i + 1) << 24);
        if (!reader.location.empty() && !parseLocation(reader.location, reader.locationId))
            fail(member(path, "location"), "must be \"0x\" and at most 8 hexadecimal digits");
        // The position in the file is put into the low bits, so each reader has a number of its
        // own that stays the same as long as the order of the file does.
        reader.guid = 0xF0C7A50000000000ULL | (i + 1);
        reader.driverBound = flag(r, path, "driverBound", false);
        if (kw500) {
            // Without "pair" the unit is one half on its own.
            reader.pair = text(r, path, "pair", std::string());
            // An empty "pair" is refused, while a missing one is allowed, because the empty text
            // is what marks a single half from here on.
            if (find(r, "pair") && reader.pair.empty()) fail(member(path, "pair"), "must name the second half");
        } else if (find(r, "pair")) {
            fail(member(path, "pair"), "only a MOLA-KW500 has a pair");
        }
        reader.chainedTo = text(r, path, "chainedTo", std::string());
        if (find(r, "chainedTo")) {
            if (reader.bus != "thunderbolt") fail(member(path, "chainedTo"), "only a MOLA-KW500 on Thunderbolt is chained");
            const LabReader* up = nullptr;
            // Only readers described earlier are searched. A reader can thus be chained neither to
            // itself nor in a circle, the upstream depth is known already, and attachReaders,
            // which keeps the order of the file, has the upstream switch in the tree first.
            for (const LabReader& earlier : lab.m_readers)
                if (earlier.id == reader.chainedTo) up = &earlier;
            if (!up || up->bus != "thunderbolt")
                fail(member(path, "chainedTo"), "must name a MOLA-KW500 on Thunderbolt described before it");
            reader.depth = up->depth + 1;
            if (reader.depth > 6) fail(member(path, "chainedTo"), "a chain has at most 6 readers");
        }
        const std::size_t halves = reader.pair.empty() ? 1 : 2;
        // The second half's location is derived from the first's. When both come out equal, the
        // location has no place left for the pair's digit and the halves could not be told apart.
        if (kw500 && halves == 2 && topology::kw500PairLocation(reader.locationId) == reader.locationId)
            fail(member(path, "location"), "a MOLA-KW500's location needs a port digit to pair its halves on");
        const json& slots = array(r, path, "slots");
        // A MOLA-KW500 has a slot per half even when the file lists none, so empty ones are added.
        // Other models have exactly the slots that are listed.
        if (kw500 && slots.empty()) reader.slots.resize(halves);
        if (kw500 && !slots.empty() && slots.size() != halves)
            fail(member(path, "slots"), halves == 2 ? "a MOLA-KW500 has two slots, one per half"
                                                    : "a MOLA-KW500 half without a pair has one slot");
        for (std::size_t k = 0; k < slots.size(); ++k) {
            const std::string sp = indexed(member(path, "slots"), k);
            LabSlot s = slot(slots[k], sp);
            seat(s, sp);
            reserveNode(s.node, sp);
            reader.slots.push_back(s);
        }
        // The reader's simulation is made now, before any fault or card refers to it. For a
        // serial-ROM reader this must follow the slots above, because their number tells how many
        // halves get a unit.
        if (profile == KivTransportProfile::ReaderKR41)
            lab.m_kr41[reader.id] = SimKR41Reader::create(
                reader.id, reader.firmware, (fs::path(lab.m_folder) / "state" / (reader.id + ".firmware.bin")).string());
        else
            makeRomReaders(r, path, reader);
        lab.m_readers.push_back(reader);
    }
}

void Lab::Loader::loadDrives(const json& root) {
    const json& drives = array(root, "", "drives");
    for (std::size_t i = 0; i < drives.size(); ++i) {
        const std::string path = indexed("drives", i);
        const json& d = drives[i];
        if (!d.is_object()) fail(path, "must be an object");
        LabDrive drive;
        drive.id = text(d, path, "id");
        plainName(drive.id, member(path, "id"));
        // Readers are loaded before drives and HXB media after them, so each call sees the ids
        // that came first; a clash is reported at the later of the two.
        if (idTaken(drive.id))
            fail(member(path, "id"), "\"" + drive.id + "\" names another device of the lab");
        drive.vendor = text(d, path, "vendor");
        drive.product = text(d, path, "product");
        drive.revision = text(d, path, "revision", std::string());
        drive.bus = text(d, path, "bus", "usb");
        if (drive.bus != "usb" && drive.bus != "firewire" && drive.bus != "thunderbolt")
            fail(member(path, "bus"), "must be \"usb\", \"firewire\" or \"thunderbolt\"");
        drive.smartPath = text(d, path, "smartPath", std::string());
        const bool tavo = drive.vendor == "Tavo";
        // The vendor's own id differs by bus, so the default is chosen by bus. It is used for that
        // vendor alone; others get 0 unless the file names an id.
        const std::uint64_t ownId = drive.bus == "usb"        ? topology::kTavoUsbVendorId
                                    : drive.bus == "firewire" ? topology::kTavoFireWireVendorId
                                                              : topology::kTavoThunderboltVendorId;
        drive.vendorId = numberOr(d, path, "vendorId", 0xFFFFFFFFULL, tavo ? ownId : 0);
        // The first drive gets 0x80100000 + 0x00100000 = 0x80200000 and the second 0x80300000.
        drive.locationId = 0x80100000u + (static_cast<std::uint32_t>(i + 1) << 20);
        // The serials, like product, revision and bus, have to be read before the disks, since
        // driveDiskAta takes its defaults from them.
        const json& serials = array(d, path, "serials");
        for (std::size_t k = 0; k < serials.size(); ++k) {
            if (!serials[k].is_string()) fail(indexed(member(path, "serials"), k), "must be a text");
            drive.serials.push_back(serials[k].get<std::string>());
        }
        const json& disks = array(d, path, "disks");
        for (std::size_t k = 0; k < disks.size(); ++k) {
            const std::string dp = indexed(member(path, "disks"), k);
            drive.disks.push_back(driveDisk(disks[k], dp));
            driveDiskAta(disks[k], dp, drive, k, drive.disks.back());
        }
        // A text rather than a flag, because there are three cases: true, false, and "absent".
        // When the field is missing, the default of LabDrive stays.
        if (const json* c = find(d, "smartCapable")) {
            if (drive.bus != "thunderbolt") fail(member(path, "smartCapable"), "only for a \"thunderbolt\" drive");
            if (c->is_boolean())
                drive.smartCapable = c->get<bool>() ? "true" : "false";
            else if (c->is_string() && c->get<std::string>() == "absent")
                drive.smartCapable = "absent";
            else
                fail(member(path, "smartCapable"), "must be true, false or \"absent\"");
        }
        // A drive with the RAID product gets an enclosure even without a "raid" field; an empty
        // object then goes through the same reader and picks up its defaults. This comes after the
        // disks because their number decides the default mode.
        if (const json* r = find(d, "raid")) {
            if (drive.product != kRaidProduct)
                fail(member(path, "raid"), std::string("only for a drive whose product is \"") + kRaidProduct + "\"");
            drive.raid = raidEnclosure(*r, member(path, "raid"), drive.disks.size());
        } else if (drive.product == kRaidProduct) {
            drive.raid = raidEnclosure(json::object(), member(path, "raid"), drive.disks.size());
        }
        drive.json = d.dump();
        lab.m_drives.push_back(drive);
    }
}

// The RAID drive's enclosure: its mode, reply delay and fault knobs.
std::shared_ptr<SimVandrelEnclosure> Lab::Loader::raidEnclosure(const json& r, const std::string& path,
                                                                std::size_t disks) const {
    if (!r.is_object()) fail(path, "must be an object");
    allowOnly(r, path, {"mode", "replyAfterPolls", "members", "faults"});
    VandrelEnclosureSpec spec;
    // Both members start as healthy disks. A "members" list replaces the two together, so it must
    // describe both even when one is to stay as it is.
    for (std::size_t k = 0; k < spec.members.size(); ++k) spec.members[k] = defaultRaidMember(k);
    if (find(r, "members")) {
        const std::string mp = member(path, "members");
        const json& members = array(r, path, "members");
        if (members.size() != spec.members.size()) fail(mp, "must hold two members");
        for (std::size_t k = 0; k < members.size(); ++k) spec.members[k] = raidMember(members[k], indexed(mp, k));
    }
    // The default follows what the host sees: more than one disk can only be the members shown
    // singly, while one disk is taken for a mirrored set.
    const std::string mode = text(r, path, "mode", disks > 1 ? "JBOD" : "RAID 1");
    if (mode == "JBOD")
        spec.modeCode = vandrel::kModeJbod;
    else if (mode == "RAID 0")
        spec.modeCode = vandrel::kModeRaid0;
    else if (mode == "RAID 1")
        spec.modeCode = vandrel::kModeRaid1;
    else
        fail(member(path, "mode"), "must be \"JBOD\", \"RAID 0\" or \"RAID 1\"");
    spec.replyAfterPolls = static_cast<int>(numberOr(r, path, "replyAfterPolls", 100000, 0));
    auto enclosure = std::make_shared<SimVandrelEnclosure>(spec);
    if (const json* f = find(r, "faults")) {
        const std::string fp = member(path, "faults");
        if (!f->is_object()) fail(fp, "must be an object");
        allowOnly(*f, fp, {"badCrc", "lostSeparators", "oneSignature", "failReplyReads", "noise", "failSteps"});
        // Starts from no faults, and fields that are missing stay at zero or false. The set is
        // given to the enclosure as a whole at the end, after all of it was checked.
        VandrelFaults faults;
        faults.badCrc = static_cast<int>(numberOr(*f, fp, "badCrc", 100000, 0));
        faults.lostSeparators = static_cast<int>(numberOr(*f, fp, "lostSeparators", 100000, 0));
        faults.failReplyReads = static_cast<int>(numberOr(*f, fp, "failReplyReads", 100000, 0));
        faults.oneSignature = flag(*f, fp, "oneSignature", false);
        if (const json* n = find(*f, "noise")) {
            const std::string np = member(fp, "noise");
            if (!n->is_object()) fail(np, "must be an object");
            allowOnly(*n, np, {"beforeRead", "sectors"});
            faults.noise.beforeRead = static_cast<int>(numberOr(*n, np, "beforeRead", 100000, 0));
            const json& sectors = array(*n, np, "sectors");
            for (std::size_t k = 0; k < sectors.size(); ++k) {
                const json& v = sectors[k];
                if (!v.is_number_unsigned()) fail(indexed(member(np, "sectors"), k), "must be a sector number");
                faults.noise.sectors.push_back(v.get<std::uint64_t>());
            }
        }
        if (find(*f, "failSteps")) {
            const json& steps = array(*f, fp, "failSteps");
            for (std::size_t k = 0; k < steps.size(); ++k)
                faults.failSteps.push_back(raidStepFault(steps[k], indexed(member(fp, "failSteps"), k)));
        }
        enclosure->setFaults(faults);
    }
    return enclosure;
}

// A member without a lab entry: a healthy disk of its own identity.
VandrelMember Lab::Loader::defaultRaidMember(std::size_t index) {
    VandrelMember m;
    // The position keeps the two serials apart: "VRM0000001" and "VRM0000002".
    m.identify = ata::identifySector("QTR-RA-MEMBER", "VRM000000" + std::to_string(index + 1), "VR010000");
    m.smartData[0] = m.smartThresholds[0] = 0x10;
    ata::putAttribute(m.smartData, 0, 5, 100, 100, 0);
    ata::putThreshold(m.smartThresholds, 0, 5, 10);
    // Sealed last, when the tables hold all their entries, as in ataSectors.
    ata::seal(m.smartData);
    ata::seal(m.smartThresholds);
    return m;
}

// One member disk of the RAID drive: its identity texts and SMART tables.
VandrelMember Lab::Loader::raidMember(const json& m, const std::string& path) const {
    // Without defaults the three identity texts are required, and missing tables stay empty
    // instead of becoming a healthy set.
    return ataSectors(m, path, nullptr);
}

ata::DiskSectors Lab::Loader::ataSectors(const json& m, const std::string& path, const AtaTexts* defaults,
                                         AtaTexts* given) const {
    if (!m.is_object()) fail(path, "must be an object");
    allowOnly(m, path, {"model", "serial", "firmware", "attributes", "thresholds"});
    // Reads one identity text and holds it to the width of its field. A default goes through the
    // same checks as a given text, so a drive whose product has a character outside ASCII is
    // refused here too.
    const auto ataText = [&](const char* key, std::size_t limit, const std::string* fallback) {
        const std::string t = fallback ? text(m, path, key, *fallback) : text(m, path, key);
        if (t.size() > limit) fail(member(path, key), "at most " + std::to_string(limit) + " characters");
        // 0x7F is allowed: a drive's unreadable serial byte, which readers must refuse.
        for (const char ch : t) {
            const auto c = static_cast<unsigned char>(ch);
            if (c < 0x20 || c > 0x7F) fail(member(path, key), "must be ASCII text (0x20 to 0x7F)");
        }
        return t;
    };
    AtaTexts texts;
    texts.model = ataText("model", ata::kModelBytes, defaults ? &defaults->model : nullptr);
    texts.serial = ataText("serial", ata::kSerialBytes, defaults ? &defaults->serial : nullptr);
    texts.firmware = ataText("firmware", ata::kFirmwareBytes, defaults ? &defaults->firmware : nullptr);
    ata::DiskSectors out;
    out.identify = ata::identifySector(texts.model, texts.serial, texts.firmware);
    if (given) *given = texts;
    out.smartData[0] = out.smartThresholds[0] = 0x10;
    // The healthy set is used only if both tables are missing. As soon as the file gives one of
    // them, the other is taken as it stands, empty if it is not there, so that a missing threshold
    // can be simulated.
    if (defaults && !find(m, "attributes") && !find(m, "thresholds")) {
        // A healthy disk: read error rate, reallocated sectors, power-on hours, temperature.
        static const struct {
            std::uint8_t id, threshold;
            std::uint64_t raw;
        } kHealthy[] = {{1, 6, 0}, {5, 10, 0}, {9, 0, 1000}, {194, 0, 35}};
        // Attribute and threshold of an id are put at the same position; the normalised value 100
        // lies above each threshold in the table.
        for (std::size_t i = 0; i < std::size(kHealthy); ++i) {
            ata::putAttribute(out.smartData, i, kHealthy[i].id, 100, 100, kHealthy[i].raw);
            ata::putThreshold(out.smartThresholds, i, kHealthy[i].id, kHealthy[i].threshold);
        }
    }
    // Each object of a table (at most 30), with its path and index.
    const auto eachEntry = [&](const char* key, std::initializer_list<const char*> fields, auto put) {
        if (!find(m, key)) return;
        const std::string tp = member(path, key);
        const json& entries = array(m, path, key);
        if (entries.size() > ata::kMaxEntries) fail(tp, "at most 30 entries");
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::string p = indexed(tp, i);
            const json& e = entries[i];
            if (!e.is_object()) fail(p, "must be an object");
            allowOnly(e, p, fields);
            const auto id = static_cast<std::uint8_t>(number(e, p, "id", 255));
            if (id == 0) fail(member(p, "id"), "must be 1 to 255");
            put(e, p, i, id);
        }
    };
    eachEntry("attributes", {"id", "value", "worst", "raw"},
              [&](const json& a, const std::string& p, std::size_t i, std::uint8_t id) {
                  // worst must be given, while value falls back to 100 and raw to 0. The raw field
                  // has six bytes, hence the limit of 0xFFFFFFFFFFFF.
                  ata::putAttribute(out.smartData, i, id, static_cast<std::uint8_t>(numberOr(a, p, "value", 255, 100)),
                                    static_cast<std::uint8_t>(number(a, p, "worst", 255)),
                                    numberOr(a, p, "raw", 0xFFFFFFFFFFFFULL, 0));
              });
    eachEntry("thresholds", {"id", "threshold"}, [&](const json& t, const std::string& p, std::size_t i, std::uint8_t id) {
        ata::putThreshold(out.smartThresholds, i, id, static_cast<std::uint8_t>(number(t, p, "threshold", 255)));
    });
    ata::seal(out.smartData);
    ata::seal(out.smartThresholds);
    return out;
}

SimAtaFaults Lab::Loader::ataFaults(const json& f, const std::string& path) const {
    if (!f.is_object()) fail(path, "must be an object");
    allowOnly(f, path, {"sense", "checkCondition", "timeout", "shortTransfer", "command", "times"});
    SimAtaFaults out;
    // The kinds are counted instead of tried in turn, so that a fault naming two is refused rather
    // than read as the last one.
    int kinds = 0;
    if (find(f, "sense")) {
        ++kinds;
        out.kind = SimAtaFaults::Kind::Sense;
        if (!parseSense(text(f, path, "sense"), out.senseKey, out.asc, out.ascq))
            fail(member(path, "sense"), "must be \"K/ASC/ASCQ\" in hexadecimal");
    }
    if (find(f, "checkCondition")) {
        // false is refused: "checkCondition": false would otherwise count as a fault by its mere
        // presence. The same holds for "timeout" below.
        if (!flag(f, path, "checkCondition", false)) fail(member(path, "checkCondition"), "must be true");
        ++kinds;
        out.kind = SimAtaFaults::Kind::CheckCondition;
    }
    if (find(f, "timeout")) {
        if (!flag(f, path, "timeout", false)) fail(member(path, "timeout"), "must be true");
        ++kinds;
        out.kind = SimAtaFaults::Kind::Timeout;
    }
    if (find(f, "shortTransfer")) {
        ++kinds;
        out.kind = SimAtaFaults::Kind::ShortTransfer;
        // At most one byte less than a sector, since a transfer of the whole sector would not be
        // short.
        out.shortBytes = static_cast<std::uint32_t>(number(f, path, "shortTransfer", ata::kSectorBytes - 1));
    }
    if (kinds != 1)
        fail(path, "must hold exactly one of \"sense\", \"checkCondition\", \"timeout\" and \"shortTransfer\"");
    if (find(f, "command")) {
        const std::string c = text(f, path, "command");
        if (c == "identify")
            out.only = ata::Request::IdentifyDevice;
        else if (c == "smartData")
            out.only = ata::Request::SmartReadData;
        else if (c == "thresholds")
            out.only = ata::Request::SmartReadThresholds;
        else
            fail(member(path, "command"), "must be \"identify\", \"smartData\" or \"thresholds\"");
    }
    if (find(f, "times")) out.times = static_cast<int>(number(f, path, "times", 100000));
    return out;
}

void Lab::Loader::driveDiskAta(const json& dk, const std::string& path, const LabDrive& drive, std::size_t k,
                               LabDriveDisk& disk) const {
    AtaTexts defaults;
    // The defaults are cut to the width of their fields, so a long product name does not fail a
    // check for a field the user has not written. A product "QTR-RA" gives the model "QTR-RA
    // DISK".
    defaults.model = (drive.product + " DISK").substr(0, ata::kModelBytes);
    // Disk k takes the k-th serial of the drive; a drive with fewer serials than disks leaves the
    // rest empty.
    defaults.serial = k < drive.serials.size() ? drive.serials[k].substr(0, ata::kSerialBytes) : std::string();
    defaults.firmware = drive.revision.substr(0, ata::kFirmwareBytes);
    SimAtaDiskSpec spec;
    spec.forms = simAtaFormsOfBus(drive.bus);
    AtaTexts texts;
    const json* a = find(dk, "ata");
    // A disk without "ata" reads an empty object, so that all of it comes from the defaults. The
    // texts finally used are kept in the disk too, because connect puts them into the device tree,
    // where they must agree with what IDENTIFY answers.
    spec.sectors = ataSectors(a ? *a : json::object(), member(path, "ata"), &defaults, &texts);
    disk.ataModel = texts.model;
    disk.ataSerial = texts.serial;
    disk.ataFirmware = texts.firmware;
    if (const json* f = find(dk, "ataFaults")) spec.faults = ataFaults(*f, member(path, "ataFaults"));
    spec.vendor = drive.vendor;
    spec.model = drive.product;
    // The division leaves no rest, as driveDisk accepts only a size that is a multiple of the
    // sector: 1048576 bytes in sectors of 512 are 2048 blocks.
    spec.blocks = disk.sizeBytes / disk.sectorBytes;
    spec.blockSize = disk.sectorBytes;
    // The object lives as long as the lab, not as the disk: when the drive is plugged in again,
    // the new disk is answered by the same one, and ataDisk hands it out.
    disk.ata = std::make_shared<SimAtaDisk>(std::move(spec));
}

// One failing RAID member step.
VandrelStepFault Lab::Loader::raidStepFault(const json& f, const std::string& path) const {
    if (!f.is_object()) fail(path, "must be an object");
    allowOnly(f, path, {"step", "member", "page", "status"});
    // A step is a selector and a direction, and the set and get steps of a selector share its
    // value: "smartGet" is 0xD0 with set false.
    static const struct {
        const char* name;
        std::uint8_t selector;
        bool set;
    } kSteps[] = {{"identifySet", 0xEC, true}, {"identifyGet", 0xEC, false}, {"smartSet", 0xD0, true},
                  {"smartGet", 0xD0, false},   {"thresholdSet", 0xD1, true}, {"thresholdGet", 0xD1, false}};
    const std::string step = text(f, path, "step");
    VandrelStepFault out;
    const auto* row = std::find_if(std::begin(kSteps), std::end(kSteps), [&](const auto& r) { return step == r.name; });
    if (row == std::end(kSteps))
        fail(member(path, "step"), "must be \"identifySet\", \"identifyGet\", \"smartSet\", \"smartGet\", "
                                   "\"thresholdSet\" or \"thresholdGet\"");
    out.selector = row->selector;
    out.set = row->set;
    out.member = static_cast<int>(number(f, path, "member", 1));
    out.page = static_cast<int>(numberOr(f, path, "page", 4, 0));
    // page belongs to reading, so a set step may leave it out or give 0, but nothing else.
    if (out.set && out.page != 0) fail(member(path, "page"), "only for a get step");
    out.status = static_cast<std::uint8_t>(numberOr(f, path, "status", 255, 0x51));
    // A fault with the status of success would not fail, so it is refused. Without the field the
    // status is 0x51.
    if (out.status == 0) fail(member(path, "status"), "must be 1 to 255 (0 is success)");
    return out;
}

LabDriveDisk Lab::Loader::driveDisk(const json& dk, const std::string& path) {
    if (!dk.is_object()) fail(path, "must be an object");
    LabDriveDisk disk;
    disk.image = resolve(text(dk, path, "image"), member(path, "image"));
    // The power-of-two test below clears the lowest set bit: 4096 & 4095 is 0 and passes, while
    // 1536 & 1535 is 1024 and is refused. The upper limit is checked in numberOr.
    disk.sectorBytes = static_cast<std::uint32_t>(numberOr(dk, path, "sectorBytes", 65536, 512));
    // The sizes the simulated disk serves.
    if (disk.sectorBytes < 512 || (disk.sectorBytes & (disk.sectorBytes - 1)) != 0)
        fail(member(path, "sectorBytes"), "must be a power of two from 512 to 65536");
    disk.sizeBytes = number(dk, path, "sizeBytes", UINT64_MAX);
    // Comes after the check of sectorBytes, which has made sure that the divisor is not zero.
    if (disk.sizeBytes == 0 || disk.sizeBytes % disk.sectorBytes != 0)
        fail(member(path, "sizeBytes"), "must be a non-zero multiple of sectorBytes");
    disk.node = text(dk, path, "node", std::string());
    // An empty node is not reserved; attachDrives assigns one once all given names are known.
    reserveNode(disk.node, path);
    if (const json* v = find(dk, "volume")) disk.volumeLabel = volumeLabel(*v, member(path, "volume"));
    return disk;
}

// { "fileSystem": "FAT32", "label": L }: the volume a new image of the medium is written with.
std::string Lab::Loader::volumeLabel(const json& v, const std::string& path) const {
    if (!v.is_object()) fail(path, "must be an object");
    allowOnly(v, path, {"fileSystem", "label"});
    if (text(v, path, "fileSystem") != "FAT32") fail(member(path, "fileSystem"), "must be \"FAT32\"");
    // The label takes effect only when an image is made. Changing it in the file leaves an
    // existing image as it is.
    const std::string label = text(v, path, "label");
    if (!labVolumeLabelValid(label))
        fail(member(path, "label"), "must be 1 to 11 printable ASCII characters, no lower case nor \"*+,./:;<=>?[\\]|");
    return label;
}

bool Lab::Loader::idTaken(const std::string& id) const {
    // "pcie" is taken by the machine's own slots. Cards are not looked at, since they have ids of
    // their own kind; where a card and a reader could be confused, as with faults, the clash is
    // checked there.
    return id == "pcie" ||
           std::any_of(lab.m_readers.begin(), lab.m_readers.end(), [&](const LabReader& r) { return r.id == id; }) ||
           std::any_of(lab.m_drives.begin(), lab.m_drives.end(), [&](const LabDrive& d) { return d.id == id; }) ||
           std::any_of(lab.m_hxb.begin(), lab.m_hxb.end(), [&](const LabHxbMedium& h) { return h.id == id; });
}

// HXB media: each with its medium object, whose state the lab's state folder keeps.
void Lab::Loader::loadHxbMedia(const json& root) {
    const json& media = array(root, "", "hxbMedia");
    for (std::size_t i = 0; i < media.size(); ++i) {
        const std::string path = indexed("hxbMedia", i);
        const json& m = media[i];
        if (!m.is_object()) fail(path, "must be an object");
        allowOnly(m, path, {"id", "sizeBytes", "image", "node", "density", "unit", "state", "password", "formatPolls",
                            "maxPasswordTries", "faults", "drive"});
        LabHxbMedium h;
        h.id = text(m, path, "id");
        plainName(h.id, member(path, "id"));
        if (idTaken(h.id)) fail(member(path, "id"), "\"" + h.id + "\" names another device of the lab");
        // The default is 64 MiB, 67108864 bytes.
        h.sizeBytes = numberOr(m, path, "sizeBytes", UINT64_MAX, 64ULL << 20);
        if (h.sizeBytes % 512 != 0) fail(member(path, "sizeBytes"), "must be a multiple of 512");
        // Called for its check alone: a size for which no partition can be laid out raises an
        // error, which is reported here under "sizeBytes" instead of later, while the medium is
        // attached.
        try {
            (void)hxbLabPartition(h.sizeBytes);
        } catch (const std::exception& e) {
            fail(member(path, "sizeBytes"), e.what());
        }
        h.image = resolve(text(m, path, "image", "media/" + h.id + ".img"), member(path, "image"));
        h.node = text(m, path, "node", std::string());
        reserveNode(h.node, path);
        HxbMediumSpec spec;
        spec.sizeBytes = h.sizeBytes;
        spec.density = static_cast<std::uint32_t>(numberOr(m, path, "density", 9999, spec.density));
        spec.unit = text(m, path, "unit", spec.unit);
        if (spec.unit.size() > 2) fail(member(path, "unit"), "at most two characters");
        spec.formatPolls = static_cast<int>(numberOr(m, path, "formatPolls", 100000, 3));
        if (spec.formatPolls < 1) fail(member(path, "formatPolls"), "must be at least 1");
        spec.maxPasswordTries = static_cast<std::uint32_t>(numberOr(m, path, "maxPasswordTries", 100000, 5));
        if (spec.maxPasswordTries < 1) fail(member(path, "maxPasswordTries"), "must be at least 1");
        if (const json* st = find(m, "state")) {
            const std::string sp = member(path, "state");
            if (!st->is_object()) fail(sp, "must be an object");
            allowOnly(*st, sp, {"reliabilityMode", "accessLockMode", "accessLockState", "passwordExpiration",
                                "lifeStatus", "mediaActivityRatio"});
            // A reference, so the values go straight into the state the medium starts with.
            HxbMediumState& w = spec.initial;
            w.reliabilityMode = static_cast<std::uint32_t>(numberOr(*st, sp, "reliabilityMode", UINT32_MAX, 0));
            w.accessLockMode = static_cast<std::uint32_t>(numberOr(*st, sp, "accessLockMode", UINT32_MAX, 0));
            w.accessLockState = static_cast<std::uint32_t>(numberOr(*st, sp, "accessLockState", UINT32_MAX, 0));
            w.passwordExpiration = static_cast<std::uint32_t>(numberOr(*st, sp, "passwordExpiration", UINT32_MAX, 0));
            w.lifeStatus = static_cast<std::uint32_t>(numberOr(*st, sp, "lifeStatus", UINT32_MAX, 0));
            w.mediaActivityRatio = static_cast<std::uint32_t>(numberOr(*st, sp, "mediaActivityRatio", UINT32_MAX, 0));
        }
        const std::string password = text(m, path, "password", std::string());
        // The length has to be checked before the copy below, which goes on for as many bytes as
        // the password has.
        if (password.size() > 16) fail(member(path, "password"), "at most 16 bytes");
        std::copy(password.begin(), password.end(), spec.initial.password.begin());
        const std::string statePath = (fs::path(lab.m_folder) / "state" / (h.id + ".json")).string();
        // A state file left by an earlier run replaces the initial state as a whole, the password
        // included. "state" and "password" of the lab file therefore count only until there is
        // such a file.
        if (auto kept = readHxbStateFile(statePath)) spec.initial = *kept;
        if (const json* d = find(m, "drive")) {
            const std::string dp = member(path, "drive");
            if (!d->is_object()) fail(dp, "must be an object");
            allowOnly(*d, dp, {"vendor", "product", "revision", "serial"});
            h.vendor = text(*d, dp, "vendor", "Tavo");
            h.product = text(*d, dp, "product", "HXB-U1");
            h.revision = text(*d, dp, "revision", std::string());
            h.serial = text(*d, dp, "serial", std::string());
        } else {
            h.vendor = "Tavo";
            h.product = "HXB-U1";
        }
        try {
            // Made while reading, not while attaching, so the medium keeps its state when its
            // drive is unplugged and plugged in again. The faults come after it, as they are set
            // on the object.
            h.medium = std::make_shared<SimHxbMedium>(spec, hxbStateFile(statePath));
        } catch (const std::exception& e) {
            fail(path, e.what());
        }
        if (const json* f = find(m, "faults")) h.medium->setFaults(hxbFaults(*f, member(path, "faults")));
        lab.m_hxb.push_back(std::move(h));
    }
}

HxbFaults Lab::Loader::hxbFaults(const json& f, const std::string& path) const {
    if (!f.is_object()) fail(path, "must be an object");
    allowOnly(f, path, {"status", "badStatusSignature", "badMediaInfoSignature", "failReadAt", "failReadAtLba",
                        "formatNeverFinishes", "moreClearedAfter", "attributeArea", "refusedCommands"});
    HxbFaults out;
    const json& rules = array(f, path, "status");
    for (std::size_t k = 0; k < rules.size(); ++k) {
        const std::string rp = indexed(member(path, "status"), k);
        const json& r = rules[k];
        if (!r.is_object()) fail(rp, "must be an object");
        allowOnly(r, rp, {"code", "dataSector", "bits"});
        HxbStatusRule rule;
        // Both fields share a range from -1 to 65535 and are checked together; a code is limited
        // to one byte separately below. A field that is missing leaves the default of
        // HxbStatusRule.
        for (const char* key : {"code", "dataSector"}) {
            const json* v = find(r, key);
            if (!v) continue;
            if (!v->is_number_integer() || v->get<std::int64_t>() < -1 || v->get<std::int64_t>() > 0xFFFF)
                fail(member(rp, key), "must be a whole number from -1 to 65535");
            (std::string(key) == "code" ? rule.code : rule.dataSector) = v->get<int>();
        }
        if (rule.code > 0xFF) fail(member(rp, "code"), "must be a command code (at most 255) or -1");
        rule.bits = static_cast<std::uint8_t>(number(r, rp, "bits", 0xFF));
        out.status.push_back(rule);
    }
    out.badStatusSignature = flag(f, path, "badStatusSignature", false);
    out.badMediaInfoSignature = flag(f, path, "badMediaInfoSignature", false);
    out.failReadAt = static_cast<int>(numberOr(f, path, "failReadAt", 0x7FFFFFFF, 0));
    // With this limit the block's offset in bytes, 512 times the number, still fits 64 bits.
    if (find(f, "failReadAtLba")) out.failReadAtLba = number(f, path, "failReadAtLba", UINT64_MAX / 512);
    out.formatNeverFinishes = flag(f, path, "formatNeverFinishes", false);
    out.moreClearedAfter = static_cast<int>(numberOr(f, path, "moreClearedAfter", 0x7FFFFFFF, 0));
    if (find(f, "attributeArea")) {
        const std::string hexText = text(f, path, "attributeArea");
        // The even length is checked first, so each step of two below finds a whole byte: "0aFF"
        // gives 0x0A and 0xFF.
        if (hexText.size() % 2 != 0 || hexText.size() > 2 * hxb::kAttributeAreaBytes ||
            !std::all_of(hexText.begin(), hexText.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
            fail(member(path, "attributeArea"), "must be hexadecimal digits, two per byte, at most 8192 bytes");
        std::vector<std::uint8_t> area;
        for (std::size_t k = 0; k < hexText.size(); k += 2)
            area.push_back(static_cast<std::uint8_t>(std::stoul(hexText.substr(k, 2), nullptr, 16)));
        out.attributeArea = std::move(area);
    }
    const json& refused = array(f, path, "refusedCommands");
    for (std::size_t k = 0; k < refused.size(); ++k) {
        const json& c = refused[k];
        // The range is checked before the narrower read below, which would cut a larger number
        // down to another command code.
        if (!c.is_number_unsigned() || c.get<std::uint64_t>() > 0xFF)
            fail(indexed(member(path, "refusedCommands"), k), "must be a command code from 0 to 255");
        out.refusedCommands.insert(c.get<std::uint8_t>());
    }
    return out;
}

// A first-generation reader's firmware-command knobs (SimKR41Reader.h).
KR41ReaderFaults Lab::Loader::readerFaults(const json& f, const std::string& path) const {
    if (!f.is_object()) fail(path, "must be an object");
    allowOnly(f, path,
              {"refuseInquiry", "refuseVersion", "refuseStart", "divisionSize", "refuseWriteAt", "checksumMismatchAt",
               "refuseEnd", "versionText"});
    KR41ReaderFaults out;
    out.refuseInquiry = flag(f, path, "refuseInquiry", false);
    out.refuseVersion = flag(f, path, "refuseVersion", false);
    out.refuseStart = flag(f, path, "refuseStart", false);
    // Set only if the field is there, because each value from 0 up is a valid one and none could
    // stand for "not given". versionText below is handled alike.
    if (find(f, "divisionSize")) out.divisionSize = static_cast<std::uint32_t>(number(f, path, "divisionSize", 0xFFFFFFFFULL));
    out.refuseWriteAt = static_cast<int>(numberOr(f, path, "refuseWriteAt", 255, 0));
    out.checksumMismatchAt = static_cast<int>(numberOr(f, path, "checksumMismatchAt", 255, 0));
    out.refuseEnd = flag(f, path, "refuseEnd", false);
    if (find(f, "versionText")) {
        out.versionText = text(f, path, "versionText");
        if (out.versionText->size() > 16) fail(member(path, "versionText"), "at most 16 characters");
    }
    return out;
}

KR42ReaderFaults Lab::Loader::romReaderFaults(const json& f, const std::string& path, std::size_t& half) const {
    if (!f.is_object()) fail(path, "must be an object");
    allowOnly(f, path,
              {"half", "refuseEject", "refuseVendorOn", "refuseReadPiece", "refuseWrites", "refuseWriteAddress",
               "mismatches", "mismatchAddress", "revisionText", "inquiryBytes"});
    // The file counts the halves from 1 and the code from 0, so 1, also the default, becomes 0 and
    // 2 becomes 1. Whether the reader has that half is not known here; readerKnobs checks it.
    half = static_cast<std::size_t>(numberOr(f, path, "half", 2, 1));
    if (half == 0) fail(member(path, "half"), "must be 1 or 2");
    --half;
    KR42ReaderFaults out;
    out.refuseEject = flag(f, path, "refuseEject", false);
    out.refuseVendorOn = static_cast<int>(numberOr(f, path, "refuseVendorOn", 1000000, 0));
    if (find(f, "refuseReadPiece"))
        out.refuseReadPiece = static_cast<std::uint32_t>(number(f, path, "refuseReadPiece", 23));
    out.refuseWrites = static_cast<int>(numberOr(f, path, "refuseWrites", 1000000, 0));
    if (find(f, "refuseWriteAddress"))
        out.refuseWriteAddress = static_cast<std::uint32_t>(number(f, path, "refuseWriteAddress", 0xFFFF));
    out.mismatches = static_cast<int>(numberOr(f, path, "mismatches", 1000000, 0));
    if (find(f, "mismatchAddress"))
        out.mismatchAddress = static_cast<std::uint32_t>(number(f, path, "mismatchAddress", 0xFFFF));
    if (find(f, "revisionText")) {
        out.revisionText = text(f, path, "revisionText");
        if (out.revisionText->size() > 4) fail(member(path, "revisionText"), "at most 4 characters");
    }
    if (find(f, "inquiryBytes")) out.inquiryBytes = static_cast<std::uint32_t>(number(f, path, "inquiryBytes", 2048));
    return out;
}

void Lab::Loader::makeRomReaders(const json& r, const std::string& path, const LabReader& reader) {
    const std::uint32_t size = SimKR42Reader::romBytes(reader.model);
    std::vector<std::uint8_t> rom;
    // Without "rom" the empty list is passed on to SimKR42Reader::create.
    if (find(r, "rom")) {
        const std::string given = text(r, path, "rom");
        if (given.empty() || fs::path(given).is_absolute() || climbs(fs::path(given)))
            fail(member(path, "rom"), "must be a path inside the lab folder");
        std::string bytes;
        try {
            // The error of the file reader is replaced by one that names the field and the path as
            // the user wrote it.
            bytes = readRegularFile((fs::path(lab.m_folder) / given).string());
        } catch (const std::runtime_error&) {
            fail(member(path, "rom"), "cannot read " + given + " (a regular file)");
        }
        rom.assign(bytes.begin(), bytes.end());
        // The size must match exactly, as it is fixed by the model; a shorter or longer file is no
        // ROM of this reader.
        if (rom.size() != size)
            fail(member(path, "rom"), "a " + reader.model + " ROM holds " + std::to_string(size) + " bytes, " + given +
                                          " holds " + std::to_string(rom.size()));
    }
    // A MOLA-KW500 has one slot per half, so the slots give the number of units. Other models
    // share one unit among their slots.
    const std::size_t halves = reader.model == "MOLA-KW500" ? reader.slots.size() : 1;
    std::vector<std::shared_ptr<SimKR42Reader>> units;
    for (std::size_t h = 0; h < halves; ++h) {
        // The files of the two halves are kept apart by name: "state/<id>" begins those of the
        // first, "state/<id>.pair" those of the second. A given ROM is handed to both.
        const std::string prefix =
            (fs::path(lab.m_folder) / "state" / (reader.id + (h == 0 ? std::string() : ".pair"))).string();
        try {
            units.push_back(SimKR42Reader::create(reader.id, reader.model, reader.firmware, prefix, rom));
        } catch (const std::exception& e) {
            fail(member(path, "rom"), e.what());
        }
    }
    lab.m_kr42[reader.id] = std::move(units);
}

bool Lab::Loader::readerKnobs(const std::string& id, const json& f, const std::string& path) {
    // The kind of reader decides which fields are allowed, so f is read only after the reader was
    // found.
    if (auto reader = lab.kr41Reader(id)) {
        reader->setFaults(readerFaults(f, path));
        return true;
    }
    auto it = lab.m_kr42.find(id);
    if (it == lab.m_kr42.end()) return false;
    std::size_t half = 0;
    KR42ReaderFaults knobs = romReaderFaults(f, path, half);
    // Naming half 2 of a reader with a single unit is refused here, before the index is used.
    if (half >= it->second.size()) fail(member(path, "half"), "reader \"" + id + "\" has no such half");
    it->second[half]->setFaults(std::move(knobs));
    return true;
}

// Faults, by card: one fault object or a list of them, applied in order.
void Lab::Loader::loadFaults(const json& root) {
    const json* f = find(root, "faults");
    if (!f) return;
    if (!f->is_object()) fail("faults", "must be an object");
    for (auto it = f->begin(); it != f->end(); ++it) {
        const std::string path = member("faults", it.key());
        // Readers are looked for first. An id that names a reader and a card is refused, since the
        // fields of the two differ and a guess would set the wrong one. Faults of HXB media stand
        // in their own entries and are not looked up here.
        if (lab.kr41Reader(it.key()) || lab.kr42Reader(it.key())) {
            if (lab.m_cards.count(it.key())) fail(path, "\"" + it.key() + "\" names both a card and a reader");
            readerKnobs(it.key(), *it, path);
            continue;
        }
        auto c = lab.m_cards.find(it.key());
        if (c == lab.m_cards.end()) fail(path, "unknown card or reader \"" + it.key() + "\"");
        // One set of knobs for the whole list, given to the card after the last object was read; a
        // list with an error in it changes nothing on the card.
        KivCardFaults knobs;
        if (it->is_array()) {
            for (std::size_t k = 0; k < it->size(); ++k) fault((*it)[k], indexed(path, k), knobs);
        } else {
            fault(*it, path, knobs);
        }
        c->second->setFaults(knobs);
    }
}

namespace {

// Parses one JSON text of an event or a fault, as deep as a lab file may nest at most.
json parseBounded(const std::string& text, const std::string& what) {
    // The depth is limited during parsing as in readRoot, but with no field named, as these texts
    // are short. The error thrown here is no json exception and so passes the handler below.
    const auto bounded = [&](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth > kMaxJsonDepth)
            throw std::runtime_error(what + ": nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
        return true;
    };
    try {
        return json::parse(text, bounded);
    } catch (const json::exception& e) {
        throw std::runtime_error(what + ": not valid JSON: " + e.what());
    }
}

} // namespace

void Lab::setFaults(const std::string& deviceId, const std::string& faultJson) {
    // The id is tried as an HXB medium, then as a reader, then as a card. In each case the new
    // faults are read completely before they are set, so a text with an error leaves the old ones
    // in force.
    for (const LabHxbMedium& h : m_hxb) {
        if (h.id != deviceId) continue;
        const json f = parseBounded(faultJson, "fault for HXB medium \"" + deviceId + "\"");
        Loader loader{*this, "fault for HXB medium \"" + deviceId + "\"", {}};
        h.medium->setFaults(loader.hxbFaults(f, ""));
        return;
    }
    if (kr41Reader(deviceId) || kr42Reader(deviceId)) {
        if (m_cards.count(deviceId))
            throw std::runtime_error("fault: \"" + deviceId + "\" names both a card and a reader");
        const json f = parseBounded(faultJson, "fault for reader \"" + deviceId + "\"");
        Loader loader{*this, "fault for reader \"" + deviceId + "\"", {}};
        loader.readerKnobs(deviceId, f, "");
        return;
    }
    auto c = m_cards.find(deviceId);
    if (c == m_cards.end()) throw std::runtime_error("fault: unknown card \"" + deviceId + "\"");
    const json f = parseBounded(faultJson, "fault for card \"" + deviceId + "\"");
    Loader loader{*this, "fault for card \"" + deviceId + "\"", {}};
    // Starts from the defaults and not from the card's present faults: the new set replaces the
    // old one, and an empty object {} clears it.
    KivCardFaults knobs;
    if (f.is_array()) {
        for (std::size_t k = 0; k < f.size(); ++k) loader.fault(f[k], indexed("", k), knobs);
    } else {
        loader.fault(f, "", knobs);
    }
    c->second->setFaults(knobs);
}

void Lab::applyEvent(const std::string& line) {
    const json e = parseBounded(line, "event");
    // Used for its checks only; nothing is loaded. Messages begin with "event", as in "event: op:
    // missing".
    Loader check{*this, "event", {}};
    if (!e.is_object()) check.fail("", "must be an object");
    const std::string op = check.text(e, "", "op");
    if (op == "insert") {
        // The allowed fields depend on the operation, so op is read first. A line such as {"op":
        // "insert", "card": "c1", "holder": "r1"} puts the card into slot 0, the default.
        check.allowOnly(e, "", {"op", "card", "holder", "slot"});
        const std::string card = check.text(e, "", "card");
        const std::string holder = check.text(e, "", "holder");
        const auto slot = static_cast<std::size_t>(check.numberOr(e, "", "slot", 0xFFFF, 0));
        insertCard(card, holder, slot);
    } else if (op == "remove") {
        check.allowOnly(e, "", {"op", "card"});
        removeCard(check.text(e, "", "card"));
    } else if (op == "connect" || op == "disconnect") {
        check.allowOnly(e, "", {"op", "device"});
        const std::string device = check.text(e, "", "device");
        if (op == "connect")
            connectDevice(device);
        else
            disconnectDevice(device);
    } else if (op == "fault") {
        check.allowOnly(e, "", {"op", "device", "fault"});
        const std::string device = check.text(e, "", "device");
        if (!e.contains("fault")) check.fail("fault", "missing");
        // setFaults takes a text, so the value is written out again and parsed there, with
        // messages that name the device instead of the event.
        setFaults(device, e.at("fault").dump());
    } else {
        check.fail("op", "unknown operation \"" + op + "\" (insert, remove, connect, disconnect, fault)");
    }
}

// The PCIe slots' controllers are part of the machine; a card in a PCIe slot answers on its
// disk node, and the slot's controller, or the driver extension, adds a service that answers in
// its own forms.
void Lab::Loader::attachPcieCards() {
    for (std::size_t i = 0; i < lab.m_pcie.size(); ++i) {
        LabPcieSlot& ps = lab.m_pcie[i];
        // The controller's entries are attached even if the slot is empty. addCardDisk finds them
        // by the same key, "pcie0" for the first slot, whenever a card comes in later.
        if (ps.controller == "WqController")
            lab.m_wiring->attachTops("pcie" + std::to_string(i), {topology::pciController(i)});
        if (ps.slot.card.empty()) continue;
        const std::string path = lab.m_pcie.size() > 1 ? indexed("pcie", i) + ".slot" : std::string("pcie.slot");
        // The place is made before the disk, because addCardDisk fills in its node and service.
        // Until then the node is empty, which means not attached.
        lab.m_places.push_back(LabCardPlace{ps.slot.card, "pcie", i, KivTransportProfile::DeviceNode, {}, 0,
                                            KivTransportProfile::DeviceNode});
        prepareCardImage(ps.slot.card);
        // The error is raised again with the slot's path in front, so it points to the lab file.
        try {
            lab.m_wiring->addCardDisk(lab.m_places.back());
        } catch (const std::exception& e) {
            fail(path, e.what());
        }
    }
}

// A card in a reader's slot answers in the reader's forms, under the reader's INQUIRY identity;
// it is there while the reader is connected (every reader is, once loaded).
void Lab::Loader::attachReaders() {
    for (std::size_t i = 0; i < lab.m_readers.size(); ++i) {
        LabReader& reader = lab.m_readers[i];
        KivTransportProfile profile{};
        readerProfile(reader.model, profile);
        // The places of a reader's cards have to be complete before connect, which goes through
        // m_places for them and keeps pointers into it while it works.
        for (std::size_t k = 0; k < reader.slots.size(); ++k) {
            if (reader.slots[k].card.empty()) continue;
            lab.m_places.push_back(LabCardPlace{reader.slots[k].card, reader.id, k, profile, {}, 0, profile});
            prepareCardImage(reader.slots[k].card);
        }
        try {
            lab.m_wiring->connect(reader.id);
        } catch (const std::exception& e) {
            fail(indexed("readers", i), e.what());
        }
    }
}

void Lab::Loader::attachDrives() {
    for (std::size_t i = 0; i < lab.m_drives.size(); ++i) {
        LabDrive& drive = lab.m_drives[i];
        for (std::size_t k = 0; k < drive.disks.size(); ++k) {
            LabDriveDisk& dd = drive.disks[k];
            const std::string dp = indexed(member(indexed("drives", i), "disks"), k);
            // The image is made and formatted here so that a problem is reported under the field
            // it belongs to. connect finds the image there and does not write the volume again.
            if (prepareImage(dd.image, dd.sizeBytes, member(dp, "image")))
                writeLabVolume(dd.image, dd.sizeBytes, dd.sectorBytes, dd.volumeLabel,
                               [&](const std::string& problem) { fail(member(dp, "volume"), problem); });
            // The name has to be settled before connect, which uses it to add the disk and to take
            // it back, and disconnect uses it again.
            dd.node = lab.m_wiring->assignNode(dd.node);
        }
        try {
            lab.m_wiring->connect(drive.id);
        } catch (const std::exception& e) {
            fail(indexed("drives", i), e.what());
        }
    }
}

// A new HXB medium's image holds a partition table and a blank FAT volume; one that is there is
// used as it is.
void Lab::Loader::attachHxbMedia() {
    for (std::size_t i = 0; i < lab.m_hxb.size(); ++i) {
        LabHxbMedium& h = lab.m_hxb[i];
        const std::string path = indexed("hxbMedia", i);
        struct stat st {};
        // Has to be asked before prepareImage, after which the file is there in either case.
        const bool fresh = ::lstat(h.image.c_str(), &st) != 0;
        prepareImage(h.image, h.sizeBytes, member(path, "image"));
        if (fresh) {
            try {
                // If writing fails, the image is removed again; otherwise the next load would find
                // one of the right size and use it without a volume.
                writeBlankFatDisk(h.image, hxbLabPartition(h.sizeBytes), "HXB");
            } catch (const std::exception& e) {
                ::unlink(h.image.c_str());
                fail(member(path, "image"), e.what());
            }
        }
        h.node = lab.m_wiring->assignNode(h.node);
        try {
            lab.m_wiring->connect(h.id);
        } catch (const std::exception& e) {
            fail(path, e.what());
        }
    }
}

// A seated card's image is made when missing, naming the card's field on failure.
void Lab::Loader::prepareCardImage(const std::string& cardId) {
    // The index in "cards" is needed for the field path. The id is known to be in the list, as
    // seat has checked the slot's card against the cards that were loaded.
    const auto at = std::find(lab.m_cardOrder.begin(), lab.m_cardOrder.end(), cardId);
    const auto& card = lab.m_cards.at(cardId);
    const KivCardSpec spec = card->spec();
    const std::string path = indexed("cards", static_cast<std::size_t>(at - lab.m_cardOrder.begin()));
    // An image that was there ends the work here, so existing contents are not formatted over.
    if (!prepareImage(spec.image, spec.capacityBytes, member(path, "image"))) return;
    // A new image of a card with a "volume" starts formatted, in the card's own sectors.
    const auto volume = lab.m_cardVolumes.find(cardId);
    if (volume != lab.m_cardVolumes.end())
        writeLabVolume(spec.image, spec.capacityBytes, card->diskSpec("").blockSize, volume->second,
                       [&](const std::string& problem) { fail(member(path, "volume"), problem); });
}

// Wiring gets a reference to a lab still under construction, which is fine because its constructor
// only stores it.
Lab::Lab() : m_machine(std::make_unique<SimMachine>()), m_wiring(std::make_unique<Wiring>(*this)) {}

// The events watcher goes first: it applies events to everything below.
Lab::~Lab() { m_events.reset(); }

std::unique_ptr<Lab> Lab::load(const std::string& folder) {
    std::unique_ptr<Lab> lab(new Lab());
    // Made absolute once, so a later change of the working directory does not move the lab's
    // images and state files.
    lab->m_folder = fs::absolute(fs::path(folder)).lexically_normal().string();
    // Mounted simulated volumes live in the lab, so every program on the lab sees their files.
    // Set before any disk is added: removable volumes are mounted as they appear.
    lab->m_machine->diskArbitration().setVolumesFolder((fs::path(lab->m_folder) / "volumes").string());
    Loader loader{*lab, (fs::path(lab->m_folder) / "lab.json").string(), {}};
    loader.load();
    // Events that cannot be read are refused with the lab, not skipped without a word.
    const std::string events = (fs::path(lab->m_folder) / "events").string();
    struct stat st {};
    // lstat does not follow a link, so a link named "events" is refused too. A missing file is no
    // problem.
    if (::lstat(events.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) throw std::runtime_error(notRegular(events, st.st_mode));
    // A program started later sees the same machine as those already running on the lab.
    lab->pollEvents();
    return lab;
}

void Lab::insertCard(const std::string& cardId, const std::string& holder, std::size_t slot) {
    // Held to the end, so that the checks and the change see the same seats. Wiring's own methods
    // do not lock; the mutex is not recursive, so nothing called from here may be one of the
    // locking methods such as placeOf, hence findPlace below.
    std::lock_guard<std::mutex> lock(m_wiring->mutex);
    if (!m_cards.count(cardId)) refuse("insert: no card \"" + cardId + "\" in the lab");
    if (const LabCardPlace* p = findPlace(cardId))
        refuse("insert: card \"" + cardId + "\" is not on the shelf (it is in " + p->holder + " slot " +
               std::to_string(p->slot) + ")");
    // Pointers to the slots themselves, so that PCIe slots and a reader's slots can be checked and
    // filled by the same code.
    std::vector<LabSlot*> slots;
    KivTransportProfile profile = KivTransportProfile::DeviceNode;
    if (holder == "pcie") {
        for (LabPcieSlot& ps : m_pcie) slots.push_back(&ps.slot);
    } else {
        auto r = std::find_if(m_readers.begin(), m_readers.end(), [&](const LabReader& x) { return x.id == holder; });
        if (r == m_readers.end()) refuse("insert: no reader \"" + holder + "\" (nor \"pcie\") in the lab");
        readerProfile(r->model, profile);
        for (LabSlot& s : r->slots) slots.push_back(&s);
    }
    // This check is what lets slotOf use place.slot as an index later. It also covers a holder
    // without slots, where each number is too large.
    if (slot >= slots.size())
        refuse("insert: " + holder + " has no slot " + std::to_string(slot) + " (it has " +
               std::to_string(slots.size()) + ")");
    if (!slots[slot]->card.empty())
        refuse("insert: slot " + std::to_string(slot) + " of " + holder + " holds card \"" + slots[slot]->card + "\"");
    m_places.push_back(LabCardPlace{cardId, holder, slot, profile, {}, 0, profile});
    slots[slot]->card = cardId;
    // The card answers as inserted before its entries appear: whoever the tree tells of them
    // (on another thread, at once) finds a card that answers, not an ejected one.
    const auto& card = m_cards.at(cardId);
    card->insert();
    // In a reader that is not connected the card is merely seated and its place keeps an empty
    // node; connect adds the disk when the reader is plugged in.
    if (holder == "pcie" || m_wiring->connected.count(holder)) {
        try {
            m_wiring->addCardDisk(m_places.back());
        } catch (...) {
            // Undone in reverse: the card is ejected, the slot freed and the place removed. The
            // place is still the last of the list because the lock is held.
            card->eject();
            slots[slot]->card.clear();
            m_places.pop_back();
            throw;
        }
    }
}

void Lab::removeCard(const std::string& cardId) {
    std::lock_guard<std::mutex> lock(m_wiring->mutex);
    if (!m_cards.count(cardId)) refuse("remove: no card \"" + cardId + "\" in the lab");
    auto p = std::find_if(m_places.begin(), m_places.end(), [&](const LabCardPlace& x) { return x.card == cardId; });
    if (p == m_places.end()) refuse("remove: card \"" + cardId + "\" is on the shelf already");
    // The order matters: the disk goes while the card still answers, slotOf needs the place and so
    // comes before erase, and the card is marked as ejected at the end. A card in an unplugged
    // reader has no disk, and the first step then does nothing.
    m_wiring->removeCardDisk(*p);
    m_wiring->slotOf(*p).card.clear();
    m_places.erase(p);
    m_cards.at(cardId)->eject();
}

void Lab::connectDevice(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_wiring->mutex);
    // The checks give an unknown device and one that is connected already separate messages. The
    // second also protects connect, which would otherwise add the same entries and disks once
    // more.
    if (!m_wiring->hotPlugged(id)) refuse("connect: no reader, drive or HXB medium \"" + id + "\" in the lab");
    if (m_wiring->connected.count(id)) refuse("connect: \"" + id + "\" is connected already");
    m_wiring->connect(id);
}

void Lab::disconnectDevice(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_wiring->mutex);
    if (!m_wiring->hotPlugged(id)) refuse("disconnect: no reader, drive or HXB medium \"" + id + "\" in the lab");
    if (!m_wiring->connected.count(id)) refuse("disconnect: \"" + id + "\" is not connected");
    // The cards in a reader stay seated: placeOf still answers their slot, with an empty node, and
    // shelf does not list them.
    m_wiring->disconnect(id);
}

bool Lab::isConnected(const std::string& id) const {
    std::lock_guard<std::mutex> lock(m_wiring->mutex);
    return m_wiring->connected.count(id) != 0;
}

std::shared_ptr<SimKivCard> Lab::card(const std::string& id) const {
    // The cards are filled in while loading; inserting and removing move them between places but
    // neither adds nor drops one, so this lookup takes no lock.
    auto it = m_cards.find(id);
    return it == m_cards.end() ? nullptr : it->second;
}

std::vector<std::string> Lab::cardIds() const { return m_cardOrder; }

std::shared_ptr<SimKR42Reader> Lab::kr42Reader(const std::string& id, std::size_t half) const {
    auto it = m_kr42.find(id);
    // Null for an unknown id, for a reader of another kind and for a half it does not have. Other
    // code relies on this to ask whether an id names such a reader.
    if (it == m_kr42.end() || half >= it->second.size()) return nullptr;
    return it->second[half];
}

std::shared_ptr<SimKR41Reader> Lab::kr41Reader(const std::string& id) const {
    auto it = m_kr41.find(id);
    return it == m_kr41.end() ? nullptr : it->second;
}

std::shared_ptr<SimHxbMedium> Lab::hxbMedium(const std::string& id) const {
    for (const LabHxbMedium& h : m_hxb)
        if (h.id == id) return h.medium;
    // The callers get shared ownership, so the medium stays usable for them whatever happens to
    // its drive.
    return nullptr;
}

std::shared_ptr<SimVandrelEnclosure> Lab::raidEnclosure(const std::string& driveId) const {
    for (const LabDrive& d : m_drives)
        if (d.id == driveId) return d.raid;
    return nullptr;
}

std::shared_ptr<SimAtaDisk> Lab::ataDisk(const std::string& driveId, std::size_t disk) const {
    // The search ends at the drive with the id: a disk number beyond its disks gives null and no
    // other drive is tried.
    for (const LabDrive& d : m_drives)
        if (d.id == driveId) return disk < d.disks.size() ? d.disks[disk].ata : nullptr;
    return nullptr;
}

std::vector<std::string> Lab::hxbMediumIds() const {
    std::vector<std::string> out;
    for (const LabHxbMedium& h : m_hxb) out.push_back(h.id);
    return out;
}

const LabCardPlace* Lab::findPlace(const std::string& cardId) const {
    // Takes no lock, so that methods already holding the mutex can use it; others must lock first.
    // The pointer is good only until m_places changes.
    for (const LabCardPlace& p : m_places)
        if (p.card == cardId) return &p;
    return nullptr;
}

std::optional<LabCardPlace> Lab::placeOf(const std::string& cardId) const {
    std::lock_guard<std::mutex> lock(m_wiring->mutex);
    const LabCardPlace* p = findPlace(cardId);
    // A copy is handed out, which stays valid after the lock is released; it shows the place as it
    // was at that moment and does not follow later changes.
    return p ? std::optional<LabCardPlace>(*p) : std::nullopt;
}

std::vector<LabCardPlace> Lab::places() const {
    std::lock_guard<std::mutex> lock(m_wiring->mutex);
    return m_places;
}

std::vector<std::string> Lab::shelf() const {
    std::lock_guard<std::mutex> lock(m_wiring->mutex);
    std::vector<std::string> out;
    // Listed in the order of the lab file. A card in a reader that is not connected still has a
    // place, so it is not on the shelf.
    for (const std::string& id : m_cardOrder)
        if (!findPlace(id)) out.push_back(id);
    return out;
}

std::vector<LabPcieSlot> Lab::pcieSlots() const {
    std::lock_guard<std::mutex> lock(m_wiring->mutex);
    // A copy made under the lock, because insertCard and removeCard change the card and node of
    // the slots.
    return m_pcie;
}

std::vector<LabReader> Lab::readers() const {
    std::lock_guard<std::mutex> lock(m_wiring->mutex);
    return m_readers;
}

} // namespace platform::sim
