#pragma once
// A URL as the drive layer takes one (the mount forms of MSDiskArbitration): its text, and the
// file-system path of a file URL.
#include <cstddef>
#include <optional>
#include <string>

namespace HXB {

class MSURL {
public:
    explicit MSURL(std::string text) : m_text(std::move(text)) {}
    const std::string& GetString() const { return m_text; }

    // The POSIX path of a file URL ("file:///Volumes/CARD%201" -> "/Volumes/CARD 1"): the host
    // must be empty or "localhost", query and fragment are not part of the path, percent escapes
    // are decoded. nullopt for any other URL, a bad escape, an empty path or a path holding a
    // zero byte.
    std::optional<std::string> FileSystemPath() const;
    // The path as the file system takes it, zero-terminated, into buffer of maxBytes bytes
    // (terminator included); false, and buffer untouched, when there is no path or it does not
    // fit.
    bool GetFileSystemRepresentation(char* buffer, std::size_t maxBytes) const;

private:
    std::string m_text;
};

}  // namespace HXB
