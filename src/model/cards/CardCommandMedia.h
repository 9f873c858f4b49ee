#pragma once
// The card-command algorithm shared by every card whose commands the product sends itself
// (a card in the PCIe slot, behind the driver extension, in the first-generation reader):
// the card commands, reading the card's identity, geometry and life, the card-level part of a
// format, the physical-format and erase polling, and the expire-bit query. Everything that
// differs between the transports comes from the card's CardTransportTable and CardLink.
//
// Waits go through platform::clock(). Command failures are logged by the link and answered
// NO; the caller decides.
#include "model/cards/CardCommandLink.h"
#include "model/cards/CardCommandTable.h"
#include "model/cards/WqMedia.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class CardCommandMedia : public WqMedia {
public:
    static constexpr std::size_t kModeHeaderBytes = 8;
    static constexpr std::size_t kPageBytes = 101;
    static constexpr std::size_t kInfoBytes = 2048;
    using ModeHeader = std::array<std::uint8_t, kModeHeaderBytes>;
    using PageBytes = std::array<std::uint8_t, kPageBytes>;
    using InfoBytes = std::array<std::uint8_t, kInfoBytes>;

    // Polls of a physical format or erase, 1 s apart; of the expire bit, 100 ms apart.
    static constexpr int kFormatPolls = 200;
    static constexpr int kExpireBitPolls = 40;

    // ---- card commands (one session each); outputs are cleared first ----
    bool SendSCSI_MODE_SENSE10_GetHeader(ModeHeader& header, PageBytes& page);
    bool SendSCSI_READ_MEDIAINFO_GetInfo(InfoBytes& info);
    bool SendSCSI_READ_MEDIAINFO_GetInfoExtra(InfoBytes& info);
    bool SendSCSI_TEST_UNIT_READY();
    // The reply's first and second 32-bit words as they stand (not byte-swapped); either
    // pointer may be null.
    bool SendSCSI_READ_CAPACITY_LastLBA(std::uint32_t* lastLBA, std::uint32_t* blockSize);
    bool SendKiv_BLANK();
    // Erases erase blocks [from, to): start sector EraseBlockSize * from, sector count
    // (to - from) * EraseBlockSize of which the card takes only the low 16 bits.
    bool SendKiv_ERASEFrom(std::uint32_t from, std::uint32_t to);
    bool SendKiv_GET_PROGRESS();
    // u16 @4 (the target), u16 @6 (Current), u32 @12 (Status) of the register; null: not wanted.
    bool SendKiv_READ_RESPONSE_REGISTER(std::uint16_t* target, std::uint16_t* current, std::uint32_t* status);
    // The response register on a session the caller opened: its first four 32-bit words.
    bool internalSend_GetResponseRegister(CardLinkSession& session, std::array<std::uint32_t, 4>& words);
    // The card's expire bit (0 or 1): up to kExpireBitPolls queries on one session until the
    // reply's byte 68 has bit 7 set, then its bit 0. 0 on any failure or when the transport's
    // gate refuses the query.
    int CheckExpirebit();

    // What the card's replies say about it, as a transport's page layout reads them.
    struct SystemInformation {
        bool writeProtected = false;
        int lifeTimeStatus = 0;           // the media information's life counter
        std::uint8_t alternativeRate = 0;
        std::uint32_t sectorSize = 0;     // bytes (the code 1 read as 2048)
        std::uint32_t pageGroupSize = 0;  // pages
        std::uint32_t eraseBlockSize = 0; // pages
        std::uint64_t totalCapacity = 0;  // erase blocks
        QString deviceName;
        QString modelName;                // by the card's generation; empty for any other
        QString seriesName;
        QString capacity;
        std::uint32_t mediaFormatVersion = 0;
        QString serialNumber;             // "<identifier>-<manufacture date>"
    };
    // Decodes the mode parameter header and page bytes, the media information and the extra
    // media information (each zeros where its command failed). Pure: any bytes are accepted.
    static SystemInformation decodeSystemInformation(const CardTransportTable& table, const ModeHeader& header,
                                                     const PageBytes& page, const InfoBytes& info,
                                                     const InfoBytes& extra);

    // Identity, geometry, life and expire bit from the card.
    void readSystemInformation() override;
    // The card-level format: lock, write-protect and readiness checks, unmount (by the
    // transport's rule), the transport's progress steps, the physical format (option 0) or the
    // erase of the first erase block (option 1), READ CAPACITY and the FAT32 / exFAT writer,
    // or the Kiv UDF format; then the disk is mounted again. Every ending that was not a
    // cancellation sends exactly one finish text.
    bool ExecuteFormat(int fileSystem, int option, int index) override;
    // BLANK / ERASE of erase block 0..1, then the completion polls (kFormatPolls, 1 s apart).
    bool execPhysicalFormat();
    bool execEraseFormat();

    const CardTransportTable& commandTable() const { return m_table; }

protected:
    CardCommandMedia(platform::DeviceEntry service, platform::DeviceEntry media, const CardTransportTable& table,
                     const CardLink& link);

    // The PCIe controller driver's support of the expire-bit query, class-wide: set from the
    // loaded driver "com.tavo.pci.Kiv" (its version's first component above 2).
    static void checkControllerDriverExpireBitSupport();
    static bool controllerDriverSupportsExpireBit();

    // lookup() until it answers an entry, within kLookupRetries * kLookupPause: at once, then
    // again each time the device tree reports an attach, and a last time at the bound; null
    // when it never answers one. Blocks the caller, which must not be the thread that attaches.
    static constexpr int kLookupRetries = 10;
    static platform::DeviceEntry retryLookup(const std::function<platform::DeviceEntry()>& lookup);

    // ---- a card on a USB reader's node ----
    // The first entry from entry upwards (entry included) whose name begins with prefix; null
    // when a name cannot be read or the top is passed.
    static platform::DeviceEntry findUpwards(const platform::DeviceEntry& entry, const char* prefix);
    // The reader's SCSI nub at or above entry: the first whose name begins with
    // "IOSCSIPeripheralDeviceType00" (the card driver's "IOSCSIPeripheralDeviceType004KR41"
    // included); null when none.
    static platform::DeviceEntry readerNub(const platform::DeviceEntry& entry);
    // Whether nub is the one the card driver is bound to: named "IOSCSIPeripheralDeviceType004KR41"
    // exactly, or (exact false) a name beginning with it.
    static bool isDriverBoundNub(const platform::DeviceEntry& nub, bool exact);
    // A card made from its medium entry on a reader's node. The service is the reader's nub above
    // media, looked up with retryLookup; none: logs "initWithService end(nil)\n" and answers
    // null. make(nub) builds the object (null: logs "initWithService end(nil2)\n" and answers
    // null); the card driver's client counts as loaded on the driver-bound nub; then Refresh.
    template <typename Card, typename Make>
    static std::shared_ptr<Card> createOnReaderNode(const platform::DeviceEntry& media, bool exactDriverBoundName,
                                                    Make make) {
        const platform::DeviceEntry nub = retryLookup([&media] { return readerNub(media); });
        if (!nub) {
            logInitEnd("nil");
            return nullptr;
        }
        std::shared_ptr<Card> card(make(nub));
        if (!card) {
            logInitEnd("nil2");
            return nullptr;
        }
        card->m_isLoadExtension = isDriverBoundNub(nub, exactDriverBoundName);
        card->Refresh();
        return card;
    }

private:
    // "initWithService end(<what>)\n"
    static void logInitEnd(const char* what);
    // One command on a session of its own; cdb: the block to send (null: the table's).
    bool exchange(CardCommand command, std::vector<std::uint8_t>& reply, const std::uint8_t* cdb = nullptr);
    // A media-information read (either address) into info, cleared first.
    bool readMediaInformation(CardCommand command, InfoBytes& info);
    bool waitForCardFormat();

    const CardTransportTable& m_table;
    const CardLink& m_link;
};
