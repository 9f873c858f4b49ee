#pragma once
// The card's registered name, read from the main program's store without ever opening that
// store with SQLite or for writing: lookups read a private snapshot, the store's bytes copied
// under SQLite's shared lock (one committed state even while the main program writes) from a
// descriptor opened without blocking or following a link and checked to be a regular file. The
// snapshot is kept in a folder only this user can read (mkdtemp, 0700, under the user's runtime
// folder) and removed with the object. Every query binds the key. One object serves every
// lookup of one reload.
//
// Log lines (ModelLog): "Serial number does not exist:<key>", "Same serial number exists more
// than one:<key>", "Failed to get media name:<key>", and "Failed to copy the store:<file>
// (<reason>)" for a snapshot that could not be taken.
#include <QString>

#include <filesystem>
#include <optional>
#include <vector>

class MediaNameSearch {
public:
    // The main program's store file for this user (the store layer's default folder) first,
    // then the same file below each folder of XDG_DATA_DIRS (an installation's shared store).
    static std::vector<std::filesystem::path> defaultCandidates();
    // $XDG_RUNTIME_DIR when it is an absolute folder, else the system's temporary folder.
    static std::filesystem::path defaultRuntimeFolder();

    // Finds the first candidate that is a regular file (links followed) and takes a snapshot.
    explicit MediaNameSearch(std::vector<std::filesystem::path> candidates = defaultCandidates(),
                             std::filesystem::path runtimeFolder = defaultRuntimeFolder());
    ~MediaNameSearch();
    MediaNameSearch(const MediaNameSearch&) = delete;
    MediaNameSearch& operator=(const MediaNameSearch&) = delete;

    // Index of the store found among the candidates; -1 when none exists.
    int dbFilePathOriginIndex() const { return m_index; }
    // Replaces the snapshot with a fresh one; false when there is no store or the copy failed
    // (then there is no snapshot and lookups fail).
    bool synchronizeDB();
    // The registered name of the card with this key: exactly one record, its name (a NULL name
    // reads as empty). No record, several, or a failure: nothing (and the log line).
    std::optional<QString> getNameWithSerialNumber(const QString& key);

    // The private folder of the snapshot (empty when none could be made) and its file.
    const std::filesystem::path& snapshotFolder() const { return m_folder; }
    std::filesystem::path snapshotFile() const;

private:
    bool copyDBFile();
    void deleteTempFile();

    std::vector<std::filesystem::path> m_candidates;
    int m_index = -1;
    std::filesystem::path m_source;  // the store found, links resolved
    std::filesystem::path m_folder;
    bool m_haveSnapshot = false;
};
