#pragma once
// The card command set of one device kind: sector transfer, capacity, the media-information
// mode page, medium presence and the physical format (vendor BLANK, then progress polling).
// Created by the drive controller, which owns it and the SptiCtrlCommon it sends through.
#include "engine/scsi/BsaicInformation.h"
#include "engine/scsi/SF_SENSE_DATA.h"
#include "engine/scsi/SmartAttribute.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace kivutill {

class SptiCtrlCommon;

class SptiCtrlBase {
public:
    // Longest a physical format may run before it counts as failed.
    static constexpr std::chrono::minutes kPhysicalFormatTimeLimit{30};
    // Wait between two progress polls of a physical format.
    static constexpr std::chrono::milliseconds kPhysicalFormatPollInterval{200};
    // Length of the READ RESPONSE REGISTER data.
    static constexpr std::uint16_t kResponseRegisterLength = 2048;
    // Most bytes one READ(10) or WRITE(10) moves.
    static constexpr std::uint32_t kTransferChunkBytes = 32768;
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
    virtual bool isSupportCodePage20();
    // Values of the media-information mode page (page 0x20), as the kind reads them.
    // modelName: filled only when given.
    virtual void getModeSense10(bool& isKiv, bool& writeProtect, std::uint16_t& pageSize,
                                std::uint32_t& eraseBlockSectors, std::uint16_t& pageGroupSectors,
                                std::uint8_t& vendorByte, std::uint64_t& vendorValue, std::uint16_t& vendorWord,
                                std::uint8_t& mediumType, std::string* modelName) = 0;
    virtual void getInquily(std::string& product, std::string& revision);
    virtual void getInquily(std::string& product, std::string& revision, std::string& vendor);
    // The card's physical format: reports 10 to 90 through gProgressFormat. Raises 0x10006
    // (BLANK), 0x10007 (GET PROGRESS, or no end within kPhysicalFormatTimeLimit) and 0x10008
    // (READ RESPONSE REGISTER).
    virtual void doPart1Format();
    // (last block address + 1) * block length, in bytes.
    virtual void getCapacity(std::int64_t& capacity);
    virtual void getInformation(BsaicInformation& info) = 0;
    virtual void getPartitionSystem(std::uint32_t& system);
    virtual void getVolumeInfo(std::uint64_t& first, std::uint64_t& second);
    // No SMART table is read from a card: both answer false (the record is cleared).
    virtual bool getSmartInfo(std::uint8_t id, SmartAttribute* attribute);
    virtual bool getSmartInfo(SmartAttribute* attributes, std::uint16_t count);

    // Chunked transfers: each chunk of kTransferChunkBytes / sectorSize sectors (at least one)
    // is one command; the first failing chunk ends the transfer and its status is the result.
    // Count 0 sends nothing. -1 without sending when the range does not fit the command's
    // 32-bit block address or the sector size is 0.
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
    // Reads page `page` through ExecModeSense10 into data (zeroed first, `length` bytes);
    // raises `errorCode` when the status is not good.
    void readModePage(std::uint8_t page, std::uint8_t* data, std::uint16_t length, std::uint64_t errorCode);
    // What getInformation reports of a card: media presence and, when present, the page
    // values named by `fields` and the capacity.
    enum InformationFields : unsigned { kInfoWriteProtect = 1, kInfoCardValues = 2, kInfoVendorWord = 4 };
    void fillCardInformation(BsaicInformation& info, unsigned fields);

private:
    int transfer10(bool write, std::uint32_t sectorSize, std::uint32_t start, std::uint16_t count,
                   std::uint8_t* buffer, std::uint32_t* bytesDone, SF_SENSE_DATA* sense);

    bool m_isPexa;
    SptiCtrlCommon* m_common;
};

} // namespace kivutill
