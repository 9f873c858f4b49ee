/*
 * Loads the drive-health limits from a JSON file and picks the lists that fit a drive's model.
 * Both constructors run load, which takes the file through reading, a UTF-8 check, the digest and
 * convert, in that order. It sets m_error ahead of the checks it describes, so a plain return
 * leaves the matching reason. Only a complete pass fills m_dic and clears m_hasError, so callers
 * must test for success before using the table.
 */
#include "model/smart/ZAR1jsonPaser.h"

#include "model/base/ModelSettings.h"
#include "model/base/Resources.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QStringDecoder>

#include <openssl/evp.h>

namespace {

QString digestHex(const EVP_MD* md, const QByteArray& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // length receives the real digest size, 16 bytes for MD5 and 32 for SHA-256; the buffer is
    // sized for the largest digest.
    if (EVP_Digest(data.constData(), static_cast<std::size_t>(data.size()), out, &length, md, nullptr) != 1)
        return {};
    static constexpr char kHex[] = "0123456789abcdef";
    QString text;
    text.reserve(static_cast<qsizetype>(length) * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high half comes first, so byte 0xA7 becomes "a7".
        text += QLatin1Char(kHex[out[i] >> 4]);
        text += QLatin1Char(kHex[out[i] & 0x0F]);
    }
    return text;
}

// An attribute id: optional "0x"/"0X", then hex digits in either case, nothing else; at most
// 32 bits.
std::optional<std::uint32_t> hexId(const QString& key) {
    QStringView digits(key);
    if (digits.startsWith(QLatin1String("0x")) || digits.startsWith(QLatin1String("0X"))) digits = digits.mid(2);
    // Also rejects a bare "0x".
    if (digits.isEmpty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const QChar c : digits) {
        const char16_t u = c.unicode();
        unsigned digit = 0;
        if (u >= u'0' && u <= u'9') digit = u - u'0';
        else if (u >= u'a' && u <= u'f') digit = u - u'a' + 10;
        else if (u >= u'A' && u <= u'F') digit = u - u'A' + 10;
        else return std::nullopt;
        // "0xC2" gives 12, then 12 * 16 + 2 = 194. Testing the range after each digit keeps value
        // small enough that the 64-bit step cannot overflow, however long the key is.
        value = value * 16 + digit;
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// One table object ({"<hex id>": [bad, warning], ...}) -> its entries; nullopt when malformed.
std::optional<std::vector<ThresholdEntry>> entriesOf(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject object = value.toObject();
    std::vector<ThresholdEntry> entries;
    for (auto it = object.begin(); it != object.end(); ++it) {
        const auto id = hexId(it.key());
        // One malformed entry rejects the whole object, and with it the whole table, rather than
        // leaving an attribute without limits unnoticed.
        if (!id || !it.value().isArray()) return std::nullopt;
        const QJsonArray pair = it.value().toArray();
        if (pair.size() != 2 || !pair.at(0).isDouble() || !pair.at(1).isDouble()) return std::nullopt;
        // Keys such as "C2" and "0xC2" are distinct in JSON but give the same id, so a list can
        // hold an id twice.
        entries.push_back({*id, pair.at(0).toDouble(), pair.at(1).toDouble()});
    }
    return entries;
}

} // namespace

ZAR1jsonPaser::ZAR1jsonPaser() {
    load(Resources::path(QStringLiteral("zar_1"), QStringLiteral("json")),
         ModelSettings::text(ModelSettings::kZar1JsonSha256Hash));
}

ZAR1jsonPaser::ZAR1jsonPaser(const QString& path, const QString& expectedSha256) { load(path, expectedSha256); }

void ZAR1jsonPaser::load(const QString& path, const QString& expectedSha256) {
    // Starts from the failed state, so each early return leaves no table behind.
    m_hasError = true;
    m_dic.reset();
    m_error = ThresholdTableError::NoResource;
    if (path.isEmpty() || !QFile::exists(path)) return;

    QFile file(path);
    m_error = ThresholdTableError::Unreadable;
    if (!file.open(QIODevice::ReadOnly)) return;
    const QByteArray data = file.readAll();
    // readAll returns whatever it got, so a read that broke off shows only in error().
    if (file.error() != QFileDevice::NoError) return;
    // The bytes must be UTF-8 text; the digest is over the bytes exactly as they are.
    QStringDecoder utf8(QStringDecoder::Utf8);
    // The text serves only these checks; convert gets the original bytes. The decoder drops a
    // leading byte-order mark, so a file holding nothing else counts as Empty.
    const QString text = utf8.decode(data);
    if (utf8.hasError()) return;
    m_error = ThresholdTableError::Empty;
    if (text.isEmpty()) return;

    m_error = ThresholdTableError::DigestMismatch;
    // The comparison is case-sensitive, so an expected digest in upper case does not match.
    if (SHA256(data) != expectedSha256) return;

    ThresholdTableError error = ThresholdTableError::None;
    auto table = convert(data, error);
    m_error = error;
    if (!table) return;
    m_dic = std::move(table);
    m_hasError = false;
}

std::optional<ThresholdTable> ZAR1jsonPaser::convert(const QByteArray& json, ThresholdTableError& error) {
    QByteArray body = json;
    if (body.startsWith("\xEF\xBB\xBF")) body.remove(0, 3);
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        error = ThresholdTableError::NotJson;
        return std::nullopt;
    }
    // Set in advance for all the shape checks below, and cleared only once every model has
    // converted.
    error = ThresholdTableError::BadShape;
    if (!document.isObject()) return std::nullopt;
    const QJsonObject top = document.object();
    ThresholdTable table;
    for (auto it = top.begin(); it != top.end(); ++it) {
        if (!it.value().isArray()) return std::nullopt;
        const QJsonArray pair = it.value().toArray();
        // Both tables must be present, but either may be an empty object, which gives an empty
        // list.
        if (pair.size() != 2) return std::nullopt;
        auto v1 = entriesOf(pair.at(0));
        auto v2 = entriesOf(pair.at(1));
        if (!v1 || !v2) return std::nullopt;
        table[it.key()] = ThresholdLists{std::move(*v1), std::move(*v2)};
    }
    error = ThresholdTableError::None;
    return table;
}

const ThresholdLists* ZAR1jsonPaser::thresholdsForModel(const ThresholdTable& table, const QString& model) {
    const ThresholdLists* best = nullptr;
    // Starting at -1 lets even an empty key match. For model "ABC1", the key "ABC" beats "AB"
    // because 3 > 2. The returned pointer leads into table, which must outlive its use.
    qsizetype bestLength = -1;
    for (const auto& [prefix, lists] : table) {
        if (model.startsWith(prefix) && prefix.size() > bestLength) {
            best = &lists;
            bestLength = prefix.size();
        }
    }
    if (best) return best;
    const auto others = table.find(QStringLiteral("Others"));
    return others == table.end() ? nullptr : &others->second;
}

QString ZAR1jsonPaser::MD5(const QByteArray& data) { return digestHex(EVP_md5(), data); }

QString ZAR1jsonPaser::SHA256(const QByteArray& data) { return digestHex(EVP_sha256(), data); }
