#pragma once
// The card command set of one device kind: sector transfer, capacity, the media-information
// mode page, medium presence and the physical format (vendor BLANK, then progress polling).
// Created by the drive controller, which owns it and the SptiCtrlCommon it sends through.
// The commands are those of CardCommands; a kind picks the transport of its card commands
// (cardTransport) and how it reads its mode page (pageForm).
#include "engine/scsi/BsaicInformation.h"
#include "engine/scsi/CardCommands.h"
#include "engine/scsi/SF_SENSE_DATA.h"
#include "engine/scsi/SmartAttribute.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kivutill {

class SptiCtrlCommon;

class SptiCtrlBase {
public:
    // Longest a physical format may run before it counts as failed: kPhysicalFormatTimePerStep
    // for every kPhysicalFormatBytesPerStep of the card's capacity (a BLANK takes time in
    // proportion to the cells it erases), never less than kPhysicalFormatMinimumTime.
    static constexpr std::chrono::minutes kPhysicalFormatMinimumTime{30};
    static constexpr std::chrono::minutes kPhysicalFormatTimePerStep{30};
    static constexpr std::uint64_t kPhysicalFormatBytesPerStep = 256'000'000'000ULL;  // 256 GB
    static std::chrono::seconds physicalFormatTimeLimit(std::uint64_t capacityBytes);
    // Wait between two progress polls of a physical format.
    static constexpr std::chrono::milliseconds kPhysicalFormatPollInterval{200};
    // Length of the READ RESPONSE REGISTER data.
    static constexpr std::uint16_t kResponseRegisterLength = 2048;
    // Most bytes one READ(10) or WRITE(10) moves.
    static constexpr std::uint32_t kTransferChunkBytes = cardcmd::kTransferChunkBytes;
    // TEST UNIT READY commands sent again while the device reports UNIT ATTENTION.
    static constexpr int kUnitAttentionRetries = 3;

    // common: not owned. isPexa: the maker's storage drive (capacity answers 0 and 0).
    explicit SptiCtrlBase(SptiCtrlCommon* common, bool isPexa = false);
    virtual ~SptiCtrlBase();
    SptiCtrlBase(const SptiCtrlBase&) = delete;
    SptiCtrlBase& operator=(const SptiCtrlBase&) = delete;

    // Single commands: each answers the SCSI status (0 = good) or a negative result when the
    // command could not be sent; lengths: in, the buffer's; out, the bytes moved.
    virtual int ExecReadCapacity(std::uint8_t* data, std::uint16_t& length, SF_SENSE_DATA* sense);
    virtual int ExecModeSense10(std::uint8_t* data, std::uint16_t& length, std::uint8_t page, SF_SENSE_DATA* sense);
    virtual int ExecBlank(SF_SENSE_DATA* sense);
    virtual int ExecGetProgress(SF_SENSE_DATA* sense);
    virtual int ExecReadResponseRegister(std::uint8_t* data, std::uint16_t& length, SF_SENSE_DATA* sense);

    // Whether a medium is present and ready.
    virtual void checkMediaExist(bool& exists);
    // READ(10) in chunks; raises 0x10001 on failure, or, when quiet, logs a warning and
    // answers false. bytesDone: the bytes moved.
    virtual bool readSector(std::uint32_t sectorSize, std::uint32_t start, std::uint16_t count, void* buffer,
                            std::uint32_t& bytesDone, bool quiet);
    // WRITE(10) in chunks; raises 0x10003 on failure.
    virtual void writeSector(std::uint32_t sectorSize, std::uint32_t start, std::uint16_t count, const void* buffer);
    // READ CAPACITY(10); raises 0x10002 on failure or short data.
    virtual void getReadCapacity(std::uint64_t& lastLBA, std::uint64_t& blockLength);
    // Whether the kind reads the media-information mode page (page 0x20).
    virtual bool isSupportCodePage20();
    // Values of the kind's mode page, as its pageForm says: raises the form's error code when
    // MODE SENSE fails; a kind without a page sends nothing and sets nothing. modelName:
    // filled only when given.
    virtual void getModeSense10(bool& isKiv, bool& writeProtect, std::uint16_t& pageSize,
                                std::uint32_t& eraseBlockSectors, std::uint16_t& pageGroupSectors,
                                std::uint8_t& vendorByte, std::uint64_t& vendorValue, std::uint16_t& vendorWord,
                                std::uint8_t& mediumType, std::string* modelName);
    virtual void getInquily(std::string& product, std::string& revision);
    virtual void getInquily(std::string& product, std::string& revision, std::string& vendor);
    // The card's physical format: reads the capacity (READ CAPACITY, which raises as
    // getReadCapacity), then reports 10 to 90 through gProgressFormat. Raises 0x10006 (BLANK),
    // 0x10007 (GET PROGRESS, or no end within physicalFormatTimeLimit of the capacity) and
    // 0x10008 (READ RESPONSE REGISTER).
    virtual void doPart1Format();
    // (last block address + 1) * block length, in bytes.
    virtual void getCapacity(std::int64_t& capacity);
    virtual void getInformation(BsaicInformation& info) = 0;
    virtual void getPartitionSystem(std::uint32_t& system);
    virtual void getVolumeInfo(std::uint64_t& first, std::uint64_t& second);
    // No SMART table is read from a card. By id: the record is cleared; true for id 0 (the
    // empty table's entries all read as id 0), false for any other. The table form: false.
    virtual bool getSmartInfo(std::uint8_t id, SmartAttribute* attribute);
    virtual bool getSmartInfo(SmartAttribute* attributes, std::uint16_t count);

    // Chunked transfers over the device node (cardcmd::read10 / write10).
    int ExecRead10(std::uint32_t sectorSize, std::uint32_t start, std::uint16_t count, void* buffer,
                   std::uint32_t& bytesDone, SF_SENSE_DATA* sense);
    int ExecWrite10(std::uint32_t sectorSize, std::uint32_t start, std::uint16_t count, const void* buffer,
                    SF_SENSE_DATA* sense);
    int ExecTestUnitReady(SF_SENSE_DATA* sense);
    // Answers 0; nothing is sent.
    int ExecReadSMART(std::uint8_t* data, std::uint16_t& length, SF_SENSE_DATA* sense);

    bool isPexa() const { return m_isPexa; }
    SptiCtrlCommon* common() const { return m_common; }

protected:
    // How a kind reads its mode page (MODE SENSE(10), offsets of CardModePage.h).
    struct PageForm {
        std::uint8_t page = 0;                  // page code
        std::uint16_t length = 0;               // allocation length
        std::uint64_t errorCode = 0;            // raised when MODE SENSE fails
        // Page 0x20's card values (isKiv, page, page-group and erase-block sizes, serial,
        // vendor byte, medium type, model name); without them only the write protection.
        bool cardValues = false;
        std::size_t vendorByte = 0;             // offset of the vendor byte; the model name ends before it
        bool serialHighHalfFirst = false;       // serial as two little-endian halves, high first; else one u64
        bool pageSizeOneMeans2048 = false;      // a page-size field of 1 stands for 2048
        bool fixedMediumType = false;           // the medium type is reported as 0x80, not read
        bool vendorWord = false;                // the vendor word is read (else left as it is)
    };
    // The kind's mode page; null: the kind reads none.
    virtual const PageForm* pageForm() const { return nullptr; }
    // The transport of the kind's card commands (READ CAPACITY, MODE SENSE, the physical
    // format): the device node. Sector transfer and TEST UNIT READY always go over the node.
    virtual CardTransport& cardTransport();

    // Reads page `page` through ExecModeSense10 into data (zeroed first, `length` bytes);
    // raises `errorCode` when the status is not good.
    void readModePage(std::uint8_t page, std::uint8_t* data, std::uint16_t length, std::uint64_t errorCode);
    // What getInformation reports of a card: media presence and, when present, the write
    // protection, the page values the kind's page form reads, and the capacity.
    void fillCardInformation(BsaicInformation& info);

private:
    CardTransport& nodeTransport();

    bool m_isPexa;
    SptiCtrlCommon* m_common;
};

} // namespace kivutill
