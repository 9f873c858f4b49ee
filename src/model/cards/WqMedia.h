#pragma once
// The common base of every card object: the card's media format version and generation, the
// model-name table, the volume information of the mounted card, and the three file systems a
// card format ends with: the Kiv UDF format through the engine, and a FAT32 and an exFAT
// writer of the card object's own (their layout rules differ from the engine's disk writers;
// the exFAT up-case table is shared with them). Transport subclasses supply the card
// commands, readSystemInformation and ExecuteFormat, and call the writers holding
// lockObject(), after their unmount and card-level preparation: file system 0 FAT32, 1 exFAT,
// 2 Kiv UDF.
//
// Progress goes to the delegate's FormatInProgress (increments), the end to FormatDidFinished
// ("%d%d": result digit, media index). Formats never throw: engine exceptions are logged and
// become a failed format. Every ending that was not a cancellation sends exactly one finish
// text; a cancellation stops at the next check without one.
#include "model/cards/DeviceAbstract.h"

#include "platform/UserClients.h"

#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

class WqMedia : public DeviceAbstract {
public:
    // File systems of ExecuteFormat and the writers.
    static constexpr int kFileSystemFat32 = 0;
    static constexpr int kFileSystemExFat = 1;
    static constexpr int kFileSystemKivUdf = 2;
    // Options: 0 full (physical format first), 1 quick (erase of the first erase block).
    static constexpr int kOptionFull = 0;
    static constexpr int kOptionQuick = 1;

    using DeviceAbstract::DeviceAbstract;

    // Base: clears the cancel flag and answers NO. Transports run the whole card format.
    virtual bool ExecuteFormat(int fileSystem, int option, int index);
    // Base: nothing. Transports read identity, geometry and life from the card.
    virtual void readSystemInformation() {}

    // The medium entry's "BSD Name": up to 3 tries 500 ms apart while the property is missing;
    // a null text without a medium entry or name.
    QString BSDName() override;

    // File system, mount path and free size of the card's volume: the first partition that is
    // a partition-table volume (partitions 1..10), else the whole disk; up to 30 more attempts
    // 500 ms apart while no volume name is found; free size retried up to 4 times 500 ms apart
    // while it reads 0. FileSystem() is "-" when none is found.
    void acquireVolumeInformation();

    // acquireVolumeInformation in two halves, for the device watcher, which reads on a worker
    // and keeps the card itself on the main loop: the read (blocking: the looks and pauses
    // above; stopping, when given and raised, ends it between two looks with nothing read) of
    // the card whose medium entry is media, and its application to the card.
    struct VolumeInformation {
        bool hasDisk = false;                     // false: nothing read, the card is left as it is
        QString fileSystem;                       // "-" when no volume was found
        std::optional<QString> mountPath;         // set with a volume
        std::optional<std::uint64_t> freeSize;    // set with a volume (0 when the looks gave up)
    };
    // wait false: the partitions and the whole disk looked at once (twice, no pause) and one
    // free-size read (a volume not there yet reads as none).
    static VolumeInformation readVolumeInformation(const platform::DeviceEntry& media,
                                                   const std::atomic<bool>* stopping = nullptr, bool wait = true);
    void applyVolumeInformation(const VolumeInformation& info);
    // Refresh with one look at the volume instead of the wait (a card selected in the card tab:
    // the watcher's own read, which waits, announces the volume when it comes).
    void RefreshWithoutVolumeWait();
    // While one lives, cards made on its thread leave their volume information unread
    // (acquireVolumeInformation does nothing; FileSystem() stays ""): the device watcher makes
    // its cards so and reads their volumes behind (readVolumeInformation).
    class VolumeReadDeferred {
    public:
        VolumeReadDeferred();
        ~VolumeReadDeferred();
        VolumeReadDeferred(const VolumeReadDeferred&) = delete;
        VolumeReadDeferred& operator=(const VolumeReadDeferred&) = delete;

    private:
        bool m_previous;
    };
    // When FileSystem() is "udf": a warning alert with "MESSAGE_CAUTION_STANDARD_UDF".
    void checkStandardUDF();
    // The device name (read first when unset), trimmed, is "Kiv" and the media format version
    // is below 3, equal to 32, or 16 to 31.
    bool isKivDevice();

    std::uint32_t mediaFormatVersion() const { return mMediaformatVersion; }
    static bool isGelm5(std::uint32_t version) { return version == 0; }
    static bool isOrbe(std::uint32_t version) { return version == 1 || version == 2; }
    static bool isWaxen(std::uint32_t version) { return version == 32 || (version >> 4) == 1; }
    bool isGelm5() const { return isGelm5(mMediaformatVersion); }
    bool isOrbe() const { return isOrbe(mMediaformatVersion); }
    bool isWaxen() const { return isWaxen(mMediaformatVersion); }

    // Kiv UDF through the engine: progress 40, the engine's format of "/dev/<bsd>" (physical
    // format when option is 0, label "QUELN_UDF"), progress 50, finish.
    bool formatUDFWithIndex(int index, int option);
    // The card object's own writers (progress 30, unmount, 10, then 5 steps of 10: 90 in all).
    bool formatFat32WithIndex(int index);
    bool formatExFATWithIndex(int index);
    // Positional write of size bytes at byte offset sector * SectorSize (64-bit) to the
    // descriptor fd (a platform::DeviceNodes descriptor); YES when every byte was written.
    bool WriteData(const void* buffer, std::uint64_t sector, std::size_t size, int fd);
    // The system's FAT32 check-and-repair of partition 1 of the card; YES on exit status 0.
    bool fat32repair();
    // The system's FAT32 formatter on partition 1, then on the whole disk; YES on exit 0.
    bool fat32BaseFormat();

    // The model-name table. capacityText: the card's 10-character capacity text (its first 6
    // characters compared); then, in this order, the words C, A, E, B, D, F of the extra media
    // information. Every case the table does not list gives "unknown" for all three.
    static void GetModelName(const QString& capacityText, std::uint32_t version, std::uint16_t c, std::uint16_t a,
                             std::uint16_t e, std::uint16_t b, std::uint16_t d, std::uint16_t f, QString& model,
                             QString& series, QString& capacityOut);
    // FAT32 layout of MediaType 0: first FAT's absolute sector and the FAT size in sectors
    // (ends on an erase-block boundary). MediaType 1: first FAT at reservedSector; size 0.
    static std::uint32_t GetFat1Pos(const MEDIA_SYSTEM_INFO& info);
    static std::uint32_t GetFatSize(const MEDIA_SYSTEM_INFO& info);

    // Delegate calls of a format (FormatInProgress, FormatDidFinished).
    void NotifyProgress(int increment);
    void SendFinishCondition(const QString& text);
    // SendFinishCondition of "%d%d".
    void sendFinish(bool success, int index);

protected:
    // The driver-extension service the engine's UDF format is given: 0, except for a card
    // served by the driver extension.
    virtual platform::ServiceHandle udfFormatService() { return 0; }

    std::uint32_t mMediaformatVersion = 0;
};
