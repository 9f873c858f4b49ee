#include "platform/sim/SimTopology.h"

namespace platform::sim::topology {

namespace {

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

EntrySpec entry(std::string name, std::vector<std::string> chain, PropertyDict properties = {},
                std::string location = {}) {
    EntrySpec e;
    e.name = std::move(name);
    e.classChain = std::move(chain);
    e.properties = std::move(properties);
    e.location = std::move(location);
    return e;
}

// What a whole medium and a partition share.
PropertyDict mediaProperties(const DiskDescription& d) {
    PropertyDict p;
    p["BSD Name"] = d.bsdName.value_or(std::string());
    p["Whole"] = d.mediaWhole.value_or(false);
    p["Removable"] = d.mediaRemovable.value_or(false);
    p["Ejectable"] = d.mediaEjectable.value_or(false);
    p["Writable"] = d.mediaWritable.value_or(false);
    p["Size"] = static_cast<std::uint64_t>(d.mediaSize.value_or(0));
    p["Preferred Block Size"] = static_cast<std::uint64_t>(d.mediaBlockSize.value_or(0));
    if (d.mediaContent) p["Content"] = *d.mediaContent;
    return p;
}

const std::vector<std::string> kMediaChain = {kMediaClass, "IOStorage"};

}  // namespace

std::string mediaName(const std::string& vendor, const std::string& model, const std::string& fallback) {
    std::string v = trimmed(vendor);
    const std::string m = trimmed(model);
    if (!m.empty()) v += (v.empty() ? "" : " ") + m;
    return (v.empty() ? fallback : v) + " Media";
}

EntrySpec wholeMedia(const std::string& name, const DiskDescription& whole) {
    return entry(name, kMediaChain, mediaProperties(whole));
}

EntrySpec partitionScheme(const DiskDescription& whole, const std::vector<int>& numbers,
                          const std::vector<DiskDescription>& partitions) {
    // Named by the table's content, as the platform names its schemes; a table the medium
    // does not show (yet) leaves the class's name.
    EntrySpec scheme = entry(whole.mediaContent.value_or("IOPartitionScheme"), {"IOPartitionScheme", "IOStorage"});
    for (std::size_t i = 0; i < partitions.size() && i < numbers.size(); ++i) {
        const DiskDescription& d = partitions[i];
        PropertyDict p = mediaProperties(d);
        p["Partition ID"] = static_cast<std::uint64_t>(numbers[i]);
        scheme.children.push_back(entry(d.mediaName.value_or(d.bsdName.value_or(std::string())), kMediaChain,
                                        std::move(p), std::to_string(numbers[i])));
    }
    return scheme;
}

EntrySpec scsiNub(const std::string& vendor, const std::string& product, const std::string& revision,
                  bool cardDriverBound, const std::string& location) {
    PropertyDict p;
    p["Vendor Identification"] = trimmed(vendor);
    p["Product Identification"] = trimmed(product);
    if (!revision.empty()) p["Product Revision Level"] = trimmed(revision);
    return entry(cardDriverBound ? kScsiNubDriverBoundName : kScsiNubName,
                 {"IOSCSIPeripheralDeviceNub", "IOSCSIProtocolServices"}, std::move(p), location);
}

EntrySpec blockStorageServices(const std::string& vendor, const std::string& product, const std::string& revision,
                               const std::string& serial) {
    PropertyDict chars;
    chars["Vendor Name"] = trimmed(vendor);
    chars["Product Name"] = trimmed(product);
    if (!revision.empty()) chars["Product Revision Level"] = trimmed(revision);
    if (!serial.empty()) chars["Serial Number"] = trimmed(serial);
    PropertyDict p;
    p["Device Characteristics"] = std::move(chars);
    return entry(kBlockStorageServices, {kBlockStorageServices, "IOBlockStorageDevice"}, std::move(p));
}

DeviceEntry findEntry(const DeviceTree& tree, const DeviceEntry& top, const std::string& name) {
    std::string own;
    if (tree.name(top, own) == kReturnSuccess && own == name) return top;
    std::vector<DeviceEntry> below;
    if (tree.descendants(top, below) != kReturnSuccess) return {};
    for (const DeviceEntry& e : below) {
        std::string n;
        if (tree.name(e, n) == kReturnSuccess && n == name) return e;
    }
    return {};
}

}  // namespace platform::sim::topology
