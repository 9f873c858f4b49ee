// The udev rule that gives the desktop user the card readers' nodes, evaluated against the
// properties udev would see for the maker's readers, cards, storage drives and look-alikes.
// The evaluator below follows udev's rules for the keys the rule files use: the event keys
// match the event device; SUBSYSTEMS, KERNELS, DRIVERS and ATTRS of one rule must all match on
// one device of the chain from the event device up; an attribute's trailing blanks are dropped;
// a pattern is a shell glob with "|" between alternatives. Any other key fails the test, so a
// rule that grows a key this evaluator does not know is noticed.
#include "helper/MakerDevicePolicy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fnmatch.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// One device of the chain. attrs holds the text as read from sysfs, padding and newline included;
// globMatch does the trimming.
struct Device {
    std::string subsystem;
    std::string kernel;
    std::map<std::string, std::string> attrs;
    std::string driver;
};

// The chain must hold at least one device, because evaluate takes front() as the event device.
struct Event {
    std::string action = "add";
    std::map<std::string, std::string> env;
    std::vector<Device> chain;  // the event device first, then its parents
};

// attr is the name inside the braces and stays empty for keys without them. value is kept as
// written, so for a match it is still a pattern with its "*" and "|".
struct Key {
    std::string name;
    std::string attr;
    std::string op;
    std::string value;
};

using Rule = std::vector<Key>;

// One key of a rule line at pos: NAME[{attr}] OP "value" [,]. False when the text there is
// not one.
bool parseKey(const std::string& line, std::size_t& pos, Key& key) {
    auto skipBlanks = [&] {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    };
    skipBlanks();
    const std::size_t nameStart = pos;
    while (pos < line.size() && ((line[pos] >= 'A' && line[pos] <= 'Z') || line[pos] == '_')) ++pos;
    if (pos == nameStart) return false;
    // Resets all four fields, since parseRules reuses one Key for the whole line. A leftover op
    // would defeat the empty check further down.
    key = {line.substr(nameStart, pos - nameStart), "", "", ""};
    if (pos < line.size() && line[pos] == '{') {
        const std::size_t close = line.find('}', pos);
        if (close == std::string::npos) return false;
        key.attr = line.substr(pos + 1, close - pos - 1);
        pos = close + 1;
    }
    skipBlanks();
    // "=" has to come last. Tried first, it would match the start of "==" and leave pos on the
    // second "=", where the opening quote is expected.
    for (const char* op : {"==", "!=", "+=", "-=", ":=", "="}) {
        if (line.compare(pos, std::strlen(op), op) == 0) {
            key.op = op;
            pos += key.op.size();
            break;
        }
    }
    if (key.op.empty()) return false;
    skipBlanks();
    if (pos >= line.size() || line[pos] != '"') return false;
    // The value runs to the next quote; a backslash before a quote has no special meaning here.
    const std::size_t close = line.find('"', pos + 1);
    if (close == std::string::npos) return false;
    key.value = line.substr(pos + 1, close - pos - 1);
    pos = close + 1;
    skipBlanks();
    if (pos < line.size() && line[pos] == ',') ++pos;
    return true;
}

std::vector<Rule> parseRules(const std::string& file) {
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file);
    std::vector<Rule> rules;
    std::string line;
    std::string joined;
    while (std::getline(in, line)) {
        // A line ending in a backslash is stored without it and put in front of the next line, so
        // a rule spread over three lines is parsed as one.
        if (!line.empty() && line.back() == '\\') {
            joined += line.substr(0, line.size() - 1);
            continue;
        }
        line = joined + line;
        joined.clear();
        const auto first = line.find_first_not_of(" \t");
        // Tested after joining, so a comment continued with a backslash is skipped as a whole.
        if (first == std::string::npos || line[first] == '#') continue;
        Rule rule;
        std::size_t pos = first;
        Key key;
        while (pos < line.size() && parseKey(line, pos, key)) rule.push_back(key);
        // parseKey stops at the first text that is no key. Anything but blanks left from there
        // throws, so the rule is not evaluated without its unread part.
        if (line.find_first_not_of(" \t", pos) != std::string::npos) throw std::runtime_error("cannot parse: " + line);
        rules.push_back(rule);
    }
    return rules;
}

// Takes the value by copy because trimming changes it: "Tavo", four blanks and a newline become
// "Tavo". For a value of blanks alone, find_last_not_of gives npos, npos + 1 wraps to 0, and the
// whole text is erased.
bool globMatch(const std::string& pattern, std::string value, bool attribute) {
    // udev drops an attribute's trailing blanks unless the pattern itself ends in one.
    if (attribute && (pattern.empty() || pattern.back() != ' ')) value.erase(value.find_last_not_of(" \t\n") + 1);
    // Splits at "|" and tries the alternatives in turn. fnmatch must cover the whole value, so the
    // pattern "Tavo" does not match "Tavonic", while "MOLA-*" matches "MOLA-KR41".
    std::stringstream alternatives(pattern);
    std::string one;
    while (std::getline(alternatives, one, '|'))
        if (::fnmatch(one.c_str(), value.c_str(), 0) == 0) return true;
    return false;
}

// Any operator but "==" counts as "!=", so callers must pass match keys alone; evaluate filters
// out the assignments first.
bool compare(const Key& k, const std::string& value, bool attribute = false) {
    const bool matched = globMatch(k.value, value, attribute);
    return k.op == "==" ? matched : !matched;
}

// These keys are set apart because evaluate has to test them together on one device, not one by
// one against the event.
bool isParentKey(const std::string& name) {
    return name == "SUBSYSTEMS" || name == "KERNELS" || name == "DRIVERS" || name == "ATTRS";
}

bool parentKeyMatches(const Key& k, const Device& d) {
    if (k.name == "SUBSYSTEMS") return compare(k, d.subsystem);
    if (k.name == "KERNELS") return compare(k, d.kernel);
    if (k.name == "DRIVERS") return compare(k, d.driver);
    const auto it = d.attrs.find(k.attr);
    // A device without the attribute fails "==" and satisfies "!=", the same answer evaluate gives
    // for ATTR on the event device.
    if (it == d.attrs.end()) return k.op == "!=";
    return compare(k, it->second, true);
}

// The tags and options the rules give the event's device.
struct Outcome {
    // Being a set, it holds a tag once however many rules add it, so count() is 0 or 1 in the
    // tests.
    std::set<std::string> tags;
    std::set<std::string> options;
};

// Goes through the rules in file order and each one in two passes: the first tests the match keys,
// the second carries out the assignments if all of them held.
Outcome evaluate(const std::vector<Rule>& rules, const Event& e) {
    Outcome out;
    // The label a GOTO is looking for, or empty when rules are being applied.
    std::string skipTo;
    for (const Rule& rule : rules) {
        // Has to come before the skip test below: a jump ends at its label, and a skipped label
        // would leave the rest of the file ignored.
        if (rule.size() == 1 && rule[0].name == "LABEL") {
            if (skipTo == rule[0].value) skipTo.clear();
            continue;
        }
        if (!skipTo.empty()) continue;
        bool matched = true;
        std::vector<const Key*> parentKeys;
        for (const Key& k : rule) {
            // Assignments such as TAG+= say nothing about whether the rule matches; the second
            // pass handles them.
            if (k.op != "==" && k.op != "!=") continue;
            if (isParentKey(k.name)) {
                parentKeys.push_back(&k);
            } else if (k.name == "ACTION") {
                matched = matched && compare(k, e.action);
            } else if (k.name == "SUBSYSTEM") {
                matched = matched && compare(k, e.chain.front().subsystem);
            } else if (k.name == "KERNEL") {
                matched = matched && compare(k, e.chain.front().kernel);
            } else if (k.name == "ENV") {
                const auto it = e.env.find(k.attr);
                // A property the event lacks is compared as an empty string. genericNode sets no
                // DEVTYPE, so a rule asking for DEVTYPE "disk" fails on it.
                matched = matched && compare(k, it == e.env.end() ? std::string() : it->second);
            } else if (k.name == "ATTR") {
                const auto& attrs = e.chain.front().attrs;
                const auto it = attrs.find(k.attr);
                matched = matched && (it == attrs.end() ? k.op == "!=" : compare(k, it->second, true));
            } else {
                // Reached even when an earlier key of the rule has already failed, because the
                // loop does not stop at the first mismatch.
                throw std::runtime_error("key the evaluator does not know: " + k.name);
            }
        }
        if (matched && !parentKeys.empty()) {
            bool onOneDevice = false;
            // The event device is tried first, then its parents. One device has to satisfy all the
            // parent keys, and the first that does ends the search.
            for (const Device& d : e.chain) {
                bool all = true;
                for (const Key* k : parentKeys) all = all && parentKeyMatches(*k, d);
                if (all) {
                    onOneDevice = true;
                    break;
                }
            }
            matched = onOneDevice;
        }
        if (!matched) continue;
        // A GOTO takes effect from the next rule on; the remaining keys of this rule are still
        // applied. An unlisted assignment throws, but only once its rule has matched.
        for (const Key& k : rule) {
            if (k.name == "TAG" && k.op == "+=")
                out.tags.insert(k.value);
            else if (k.name == "OPTIONS")
                out.options.insert(k.value);
            else if (k.name == "GOTO")
                skipTo = k.value;
            else if (k.op != "==" && k.op != "!=")
                throw std::runtime_error("assignment the evaluator does not know: " + k.name);
        }
    }
    return out;
}

// The SCSI device of a USB reader or drive: vendor and model as sysfs pads them (8 and 16).
Device scsiDevice(const std::string& vendor, const std::string& model) {
    // The width is the larger of n and the name's own length, so a long name is kept whole, not
    // cut. "Tavo" gets four blanks and then the newline.
    auto pad = [](std::string s, std::size_t n) {
        s.resize(std::max(n, s.size()), ' ');
        return s + "\n";
    };
    return {"scsi", "6:0:0:0", {{"vendor", pad(vendor, 8)}, {"model", pad(model, 16)}, {"type", "0"}}, "sd"};
}

// The last parent in the chains of disk, partition and genericNode. It has no attributes, so an
// ATTRS "==" key cannot match on it.
const Device kUsbInterface{"usb", "2-1:1.0", {}, "usb-storage"};

Event disk(const Device& scsi) {
    Event e;
    e.env["DEVTYPE"] = "disk";
    e.chain = {{"block", "sdb", {{"removable", "1"}}, ""}, scsi, kUsbInterface};
    return e;
}

// The whole disk sits between the partition and the SCSI device, so vendor and model are found one
// level further up than for disk().
Event partition(const Device& scsi) {
    Event e;
    e.env["DEVTYPE"] = "partition";
    e.chain = {{"block", "sdb1", {{"partition", "1"}}, ""}, {"block", "sdb", {}, ""}, scsi, kUsbInterface};
    return e;
}

Event genericNode(const Device& scsi) {
    Event e;
    e.chain = {{"scsi_generic", "sg1", {}, ""}, scsi, kUsbInterface};
    return e;
}

Event withChain(std::vector<Device> chain) {
    Event e;
    e.chain = std::move(chain);
    return e;
}

TEST(DeviceAccessRules, UserGetsTheReadersAndTheirCardsOnly) {
    // Reads the rule file from the source tree, so an edit to that file is tested directly.
    const auto rules = parseRules(std::string(ORLUNE_SOURCE_DIR) + "/resources/70-orlune-devices.rules");
    // The name comes from the helper's policy and not from a literal, so the test also fails when
    // the rule file and the helper disagree about the vendor.
    const std::string maker = helper::MakerDevicePolicy::kVendor;
    const Device kr41 = scsiDevice(maker, "MOLA-KR41");
    const Device kr42 = scsiDevice(maker, "MOLA-KR42");
    const Device drive = scsiDevice(maker, "QTR-S1000");
    // The same chain as the first granted case. The action is the one difference, so the refusal
    // must come from it.
    Event removed = disk(kr41);
    removed.action = "remove";

    struct Case {
        const char* name;
        Event event;
        bool granted;
    };
    // The refused cases each change one thing: the model, the vendor, the action or the kind of
    // node. In the last two the reader's SCSI device is still in the chain and would satisfy
    // vendor and model, so the event device itself has to rule them out.
    const std::vector<Case> table = {
        {"card in a first-generation reader (whole disk)", disk(kr41), true},
        {"partition of a card in a reader", partition(kr42), true},
        {"reader's SCSI generic node", genericNode(kr41), true},
        {"maker's storage drive", disk(drive), false},
        {"partition of a storage drive", partition(drive), false},
        {"storage drive's SCSI generic node", genericNode(drive), false},
        {"another vendor's device named like a reader", disk(scsiDevice("Generic", "MOLA-KR41")), false},
        {"a vendor whose name starts with the maker's", disk(scsiDevice(maker + "nic", "MOLA-KR41")), false},
        {"the maker's name in capitals", genericNode(scsiDevice("TAVO", "MOLA-KR41")), false},
        {"a reader going away", removed, false},
        {"the reader's SCSI device itself", withChain({kr41, kUsbInterface}), false},
        {"a serial port of the reader's USB device", withChain({{"tty", "ttyUSB0", {}, ""}, kr41, kUsbInterface}),
         false},
    };
    for (const Case& c : table)
        EXPECT_EQ(evaluate(rules, c.event).tags.count("uaccess"), c.granted ? 1U : 0U) << c.name;
}

TEST(DeviceAccessRules, EvaluatorKeepsParentKeysOnOneDevice) {
    // Vendor on one parent and model on another never make a match together.
    const std::vector<Rule> rules = {{{"SUBSYSTEMS", "", "==", "scsi"},
                                      {"ATTRS", "vendor", "==", "Tavo"},
                                      {"ATTRS", "model", "==", "MOLA-*"},
                                      {"TAG", "", "+=", "uaccess"}}};
    // Passes on subsystem and vendor and fails on the model. modelOnly has a fitting model but the
    // wrong subsystem and no vendor.
    Device vendorOnly = scsiDevice("Tavo", "QTR-S1000");
    Device modelOnly{"usb", "2-1", {{"model", "MOLA-KR41"}}, ""};
    EXPECT_TRUE(evaluate(rules, withChain({{"block", "sdb", {}, ""}, vendorOnly, modelOnly})).tags.empty());
    // The counterpart: with both attributes on one device the same rule grants the tag, so the
    // empty result above is not due to a rule that cannot match.
    EXPECT_EQ(evaluate(rules, disk(scsiDevice("Tavo", "MOLA-KR41"))).tags.count("uaccess"), 1U);
}

} // namespace
