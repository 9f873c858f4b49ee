/*
 * Turns the text of a file URL into a POSIX path by checking scheme and host, cutting off query
 * and fragment and decoding the escapes. The buffer form runs the same decoding and only adds the
 * copy.
 */
#include "drive/MSURL.h"

#include <cstring>

namespace HXB {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool startsWithNoCase(const std::string& s, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    if (s.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> MSURL::FileSystemPath() const {
    if (!startsWithNoCase(m_text, "file://")) return std::nullopt;
    const std::string rest = m_text.substr(std::strlen("file://"));
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string host = rest.substr(0, slash);
    if (!host.empty() && !startsWithNoCase(host, "localhost")) return std::nullopt;
    // The prefix test alone would let "localhost2" through; its 10 characters against 9 reject it
    // here.
    if (!host.empty() && host.size() != std::strlen("localhost")) return std::nullopt;

    // Without a query or fragment the search gives npos, and substr then clamps the huge length to
    // the end of the text.
    const std::string encoded = rest.substr(slash, rest.find_first_of("?#", slash) - slash);
    std::string path;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            path += encoded[i];
            continue;
        }
        // Both digits must lie inside the text: "/a%2" has size 4 and its escape starts at 2, so 2
        // + 2 >= 4 rejects it.
        if (i + 2 >= encoded.size()) return std::nullopt;
        const int hi = hexValue(encoded[i + 1]);
        const int lo = hexValue(encoded[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        path += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    return path;
}

bool MSURL::GetFileSystemRepresentation(char* buffer, std::size_t maxBytes) const {
    const auto path = FileSystemPath();
    // The terminator needs a byte too: the 15 characters of "/Volumes/CARD 1" need maxBytes of at
    // least 16.
    if (!path || !buffer || path->size() >= maxBytes) return false;
    std::memcpy(buffer, path->c_str(), path->size() + 1);
    return true;
}

}  // namespace HXB
