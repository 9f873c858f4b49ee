// The IDENTIFY and SMART decoding against independent readers of the same sectors: skdump
// (libatasmart) on its saved-data file and hdparm on a word dump of the IDENTIFY sector. A
// table of hand-made sectors and random ones; skipped where a tool is missing.
#include "model/smart/StorageSmart.h"

#include "model/support/ModelTestSupport.h"
#include "model/support/SmartSectorSupport.h"
#include "support/ShellCommand.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <random>
#include <sstream>

namespace {

using namespace StorageSmart;
using smarttest::Attr;
using smarttest::Thr;

// Looks in four fixed directories and not in PATH, which for an ordinary user often leaves out the
// sbin ones. The first executable match wins, and an empty string is what the tests take as "tool
// missing" before they skip.
std::string toolPath(const char* name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        const std::string path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// The tag must hold at least four characters, because exactly four are copied without looking for
// a terminator. The length goes out highest byte first, so a 512-byte sector is preceded by 00 00
// 02 00.
void appendRecord(std::string& out, const char* tag, const std::uint8_t* bytes, std::size_t size) {
    out.append(tag, 4);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
    out.append(reinterpret_cast<const char*>(bytes), size);
}

// One attribute row as skdump prints it; -1 where it prints "n/a".
struct Row {
    // The -1 defaults let a row that was never filled in compare equal to a printed "n/a", so both
    // sides need only set what they really know.
    int value = -1, worst = -1, threshold = -1;
    std::string raw;  // 12 hex digits, the raw bytes in stored order
};

// Guards every std::stoi in the skdump parser. The empty string is refused too, since all_of is
// true for an empty range and stoi would then throw.
bool number(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// skdump --load of a saved-data file: "IDFY", "SMDT", "SMTH" and "SMST" records, each a 4-byte
// tag, a big-endian 32-bit length and the bytes; the attribute rows by id.
std::map<int, Row> skdumpRows(const std::string& folder, const Sector& identify, const Sector& data,
                              const Sector& thresholds) {
    std::string file;
    appendRecord(file, "IDFY", identify.data(), identify.size());
    appendRecord(file, "SMDT", data.data(), data.size());
    appendRecord(file, "SMTH", thresholds.data(), thresholds.size());
    const std::uint8_t status[4] = {0, 0, 0, 1};
    appendRecord(file, "SMST", status, sizeof status);
    const std::string path = folder + "/disk.smart";
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A named
    // stream still open at the next step could leave skdump with a truncated file.
    std::ofstream(path, std::ios::binary) << file;

    // The C locale keeps the output in the untranslated form that the parser matches, and stderr
    // is merged in so that a failing run shows its message in the assertion below.
    const auto r = testsupport::runShell("LC_ALL=C skdump --load=" + testsupport::shellQuote(path) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    std::map<int, Row> rows;
    std::istringstream in(r.output);
    std::string line;
    bool table = false;
    while (std::getline(in, line)) {
        // Everything printed before the "ID#" heading is skipped. After it each line has to be an
        // attribute row.
        if (line.rfind("ID#", 0) == 0) {
            table = true;
            continue;
        }
        if (!table) continue;
        std::istringstream words(line);
        std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
        const auto field = [](const std::string& s) { return number(s) ? std::stoi(s) : -1; };
        // A line that does not parse fails the test instead of being dropped, so a change in
        // skdump's layout cannot pass as a smaller table. Parsing goes on to show further bad
        // lines.
        if (w.size() < 6 || !number(w[0])) {
            ADD_FAILURE() << "unexpected skdump line: " << line;
            continue;
        }
        Row row;
        row.value = field(w[2]);
        row.worst = field(w[3]);
        row.threshold = field(w[4]);
        // The raw column is found by its shape, "0x" and twelve digits, because the columns before
        // it may take a varying number of words. If nothing matches, raw stays empty and the
        // comparison fails against our twelve digits.
        const auto raw = std::find_if(w.begin() + 5, w.end(), [](const std::string& s) {
            return s.size() == 14 && s.rfind("0x", 0) == 0;
        });
        if (raw != w.end()) row.raw = raw->substr(2);
        rows[std::stoi(w[0])] = row;
    }
    return rows;
}

// Writes the bytes in stored order, not as one number: {1, 2, 3, 4, 5, 6} gives "010203040506".
// Each snprintf needs three characters, two digits and the terminator.
std::string hexOf(const std::array<std::uint8_t, 6>& bytes) {
    std::string out;
    char two[3];
    for (const std::uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// Our reading, in skdump's terms: it prints "n/a" for normalised values outside 1-253 and for
// a threshold of 254 or none.
std::map<int, Row> ourRows(const Sector& data, const Sector& thresholds) {
    const auto thrs = decodeSmartThresholds(smartTable(thresholds));
    // The edges are 0, which becomes -1, 253, which stays 253, and 254, which becomes -1.
    const auto normalised = [](std::uint8_t v) { return v >= 1 && v <= 0xFD ? int{v} : -1; };
    std::map<int, Row> rows;
    for (const SmartAttribute& a : decodeSmartAttributes(smartTable(data))) {
        Row row{normalised(a.value), normalised(a.worst), -1, hexOf(a.raw)};
        // Thresholds are matched by id and never by position, since the two tables may list their
        // attributes in different orders. With no match the threshold keeps its -1.
        const auto t = std::find_if(thrs.begin(), thrs.end(), [&](const SmartThreshold& s) { return s.id == a.id; });
        if (t != thrs.end() && t->threshold != 0xFE) row.threshold = t->threshold;
        rows[a.id] = row;
    }
    return rows;
}

// Equal sizes, together with each of our ids being found in theirs, prove that both sides hold the
// same ids. A failed ASSERT leaves only this helper, so the caller still goes on to its next case.
void expectSameRows(const std::map<int, Row>& theirs, const std::map<int, Row>& ours, const std::string& name) {
    ASSERT_EQ(theirs.size(), ours.size()) << name;
    for (const auto& [id, row] : ours) {
        const auto it = theirs.find(id);
        ASSERT_NE(it, theirs.end()) << name << " id " << id;
        EXPECT_EQ(it->second.value, row.value) << name << " id " << id;
        EXPECT_EQ(it->second.worst, row.worst) << name << " id " << id;
        EXPECT_EQ(it->second.threshold, row.threshold) << name << " id " << id;
        EXPECT_EQ(it->second.raw, row.raw) << name << " id " << id;
    }
}

struct SectorCase {
    std::string name;
    Sector data;
    Sector thresholds;
};

std::vector<SectorCase> sectorCases() {
    // An Attr lists id, worst value, raw value, current value and flags, in that order; the
    // trailing ones may be left out. Swapping worst and current here would still compile.
    std::vector<SectorCase> cases = {
        {"usual disk",
         smarttest::dataSector({{1, 99, 0x060504030201ull, 100, 0x000F},
                                {9, 97, 0x1234, 98, 0x0032},
                                {191, 100, 7},
                                {192, 100, 0xFFFFFFFFFFFFull, 100, 0x0032},
                                {194, 40, 0x001E001E, 30, 0x0022},
                                {231, 0, 0x64}}),
         smarttest::thresholdSector({{1, 6}, {9, 0}, {191, 0}, {192, 0}, {194, 0}, {231, 0}})},
        {"threshold order differs from the data", smarttest::dataSector({{5, 100, 0}, {197, 200, 3}, {198, 253, 1}}),
         smarttest::thresholdSector({{198, 0}, {197, 140}, {5, 100}})},
    };
    std::vector<Attr> attrs;
    std::vector<Thr> thrs;
    // Fills the table to its limit of thirty entries. The largest id is 30 * 8 = 240, which still
    // fits a byte, and the largest raw value is 0x1E3C5A7896, well inside 48 bits.
    for (std::uint8_t id = 1; id <= 30; ++id) {
        attrs.push_back({static_cast<std::uint8_t>(id * 8), static_cast<std::uint8_t>(id), id * 0x0102030405ull});
        thrs.push_back({static_cast<std::uint8_t>(id * 8), static_cast<std::uint8_t>(id + 1)});
    }
    cases.push_back({"thirty entries", smarttest::dataSector(attrs), smarttest::thresholdSector(thrs)});

    // The fixed seed repeats the same cases on each run of a build, so a failing "random n" can be
    // reproduced.
    std::mt19937 random(20261213);
    for (int n = 0; n < 12; ++n) {
        // Shuffling 1 to 255 and taking the first ones gives ids that are distinct and never 0. An
        // id of 0 would end the table early, and a duplicate would collapse into one map row.
        std::vector<std::uint8_t> ids(255);
        std::iota(ids.begin(), ids.end(), std::uint8_t{1});
        std::shuffle(ids.begin(), ids.end(), random);
        // Gives 0 to 30 entries, so both an empty and a full table can come up.
        const std::size_t count = random() % 31;
        std::vector<Attr> a;
        std::vector<Thr> t;
        for (std::size_t i = 0; i < count; ++i) {
            // The cast comes before the shift so that the upper bits survive: a 32-bit number
            // moved up by 16 reaches bit 47, and the second number is mixed into the lower bits.
            const std::uint64_t raw = (static_cast<std::uint64_t>(random()) << 16 ^ random()) & 0xFFFFFFFFFFFFull;
            a.push_back({ids[i], static_cast<std::uint8_t>(random()), raw, static_cast<std::uint8_t>(random()),
                         static_cast<std::uint16_t>(random())});
            t.push_back({ids[i], static_cast<std::uint8_t>(random())});
        }
        // Reordered apart from the data, so that pairing entries by position would give wrong
        // thresholds.
        std::shuffle(t.begin(), t.end(), random);
        cases.push_back({"random " + std::to_string(n), smarttest::dataSector(a), smarttest::thresholdSector(t)});
    }
    return cases;
}

TEST(StorageSmartOracleTest, SkdumpReadsTheSameAttributes) {
    if (toolPath("skdump").empty()) GTEST_SKIP() << "skdump (libatasmart-bin) is missing";
    platformtest::TempDir dir;
    // One identity serves all cases, because only the attribute rows are compared here.
    const Sector identify = smarttest::identifySector("S1", "F1", "QTR-X100");
    for (const SectorCase& c : sectorCases())
        expectSameRows(skdumpRows(dir.path(), identify, c.data, c.thresholds), ourRows(c.data, c.thresholds), c.name);
}

// hdparm's dump format: the 256 words in hex, eight to a line.
std::string wordDump(const Sector& s) {
    std::string out;
    char word[6];
    for (std::size_t i = 0; i < 256; ++i) {
        // The low byte of a word is stored first, so the bytes 34 12 are printed as "1234".
        std::snprintf(word, sizeof word, "%04x", s[2 * i] | (s[2 * i + 1] << 8));
        out += word;
        out += (i % 8 == 7) ? '\n' : ' ';
    }
    return out;
}

// Takes the rest of the line after the label. On a last line without a newline the count becomes
// huge and substr cuts it to what is there. A missing label gives a visible marker instead of an
// empty text that might match.
QString fieldOf(const std::string& output, const std::string& label) {
    const auto at = output.find(label);
    if (at == std::string::npos) return QStringLiteral("<missing>");
    const auto end = output.find('\n', at);
    return QString::fromLatin1(output.substr(at + label.size(), end - at - label.size())).trimmed();
}

TEST(StorageSmartOracleTest, HdparmReadsTheSameIdentity) {
    if (toolPath("hdparm").empty()) GTEST_SKIP() << "hdparm is missing";
    platformtest::TempDir dir;
    std::vector<std::array<std::string, 3>> texts = {
        {"WD-WCC4N1234567", "81.00A81", "QTR-X100 Model"},
        {"12345678901234567890", "ABCDEFGH", "A forty character model text, all used!"},
        {" S", "1", "Q"},
    };
    std::mt19937 random(7);
    const auto randomText = [&](std::size_t max) {
        // The length runs from 1 to max, so a random field is never empty. The callers pass 20, 8
        // and 40, the sizes of the serial, firmware and model fields.
        std::string s(1 + random() % max, ' ');
        for (char& ch : s) ch = static_cast<char>('!' + random() % 94);  // printable, no spaces
        return s;
    };
    for (int n = 0; n < 8; ++n) texts.push_back({randomText(20), randomText(8), randomText(40)});

    for (const auto& [serial, firmware, model] : texts) {
        const Sector sector = smarttest::identifySector(serial, firmware, model);
        const std::string path = dir.path() + "/identify.txt";
        std::ofstream(path) << wordDump(sector);
        const auto r = testsupport::runShell("LC_ALL=C hdparm --Istdin < " + testsupport::shellQuote(path) + " 2>&1");
        ASSERT_EQ(r.status, 0) << r.output;
        const auto ours = decodeIdentify(sector);
        // Stops before the optional is dereferenced below.
        ASSERT_TRUE(ours);
        EXPECT_EQ(ours->modelName, fieldOf(r.output, "Model Number:")) << model;
        EXPECT_EQ(ours->serialNumber, fieldOf(r.output, "Serial Number:")) << serial;
        // Our firmware name keeps just the first four characters, "81.0" for "81.00A81", so
        // hdparm's full text is cut and trimmed in the same way before comparing.
        EXPECT_EQ(ours->firmwareName, fieldOf(r.output, "Firmware Revision:").left(4).trimmed()) << firmware;
    }
}

} // namespace
