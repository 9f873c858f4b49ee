#pragma once
// The drive-health threshold table: the resource "zar_1" of type "json", accepted only when its
// SHA-256 (lower-case hex, over the exact file bytes) equals the setting "ZAR1JSONSHA256HASH"
// (an absent setting counts as ""), then parsed and converted.
//
// Resource format: one object keyed by drive model-name prefix, plus "Others" for every other
// model; each value an array of two objects, the "V1" table (judged on the normalised worst
// value) and the "V2" table (judged on the raw value), each mapping a SMART attribute id in hex
// ("C2", "c2", "0xC2", "0xc2") to [bad, warning].
//
// A loader is used by the thread that made it; loaders share nothing. Every SMART evaluation
// makes one, so the file is read, hashed and parsed each time (a few hundred bytes).
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

// One threshold: the attribute id (parsed with base 16) and the two limits as the table gives them.
struct ThresholdEntry {
    std::uint32_t id = 0;
    double bad = 0;
    double warning = 0;
    bool operator==(const ThresholdEntry&) const = default;
};

// The "V1" and "V2" lists of one model prefix, in the order the parser enumerates the JSON
// object's keys (by key text); consumers look entries up by id.
struct ThresholdLists {
    std::vector<ThresholdEntry> V1;
    std::vector<ThresholdEntry> V2;
    bool operator==(const ThresholdLists&) const = default;
};

// Converted table: model prefix (or "Others") -> its lists.
using ThresholdTable = std::map<QString, ThresholdLists>;

// Why a load failed (for logs and tests; callers only ask JSONError).
enum class ThresholdTableError {
    None,
    NoResource,      // no file "zar_1.json" in the resource folder
    Unreadable,      // the file could not be read, or is not UTF-8 text
    Empty,           // no text (an empty file, or only a byte-order mark)
    DigestMismatch,  // its SHA-256 differs from the setting (or the setting is absent)
    NotJson,         // the text is not JSON
    BadShape,        // JSON, but not the table's shape (see above)
};

class ZAR1jsonPaser {
public:
    // Tries to load the table from the resource folder (Resources.h) against the product's
    // settings (ModelSettings.h). Never fails as such: see JSONError.
    ZAR1jsonPaser();
    // Tries to load the table at path against the expected digest (for the loader above and for
    // tests).
    ZAR1jsonPaser(const QString& path, const QString& expectedSha256);

    // The converted table; nullopt unless the load succeeded.
    const std::optional<ThresholdTable>& getDic() const { return m_dic; }
    // True from creation until the resource passed the digest check and was converted.
    bool JSONError() const { return m_hasError; }
    ThresholdTableError error() const { return m_error; }

    // Digests of data as lower-case hex, two digits per byte in order, no separators.
    static QString MD5(const QByteArray& data);
    static QString SHA256(const QByteArray& data);

    // The lists for a drive's model text: those of the longest key of the table that is a
    // prefix of model, else those of "Others"; null when neither exists.
    static const ThresholdLists* thresholdsForModel(const ThresholdTable& table, const QString& model);

    // Converts the resource's JSON text (after the digest check). A leading UTF-8 byte-order
    // mark is skipped. Sets error to NotJson or BadShape on failure.
    static std::optional<ThresholdTable> convert(const QByteArray& json, ThresholdTableError& error);

private:
    void load(const QString& path, const QString& expectedSha256);

    std::optional<ThresholdTable> m_dic;
    bool m_hasError = true;
    ThresholdTableError m_error = ThresholdTableError::NoResource;
};
