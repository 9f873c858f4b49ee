#pragma once
// Records carried across the device seam, byte-exact with the card drivers' contracts.
#include <cstddef>
#include <cstdint>

namespace platform {

// Control request codes understood by DeviceNodes::ioctl and by the card driver's user
// client. They are the card drivers' literal numbers, not Linux ioctl encodings.
inline constexpr std::uint64_t SCIOCCOMMAND = 0xC0645101ULL;          // scsireq_t, in and out
inline constexpr std::uint64_t KIVFSIOC_GETMOUNTINFO = 0x40187201ULL; // mountinfo_t, out

// Data direction of a pass-through request (scsireq_t::flags).
inline constexpr std::uint32_t SCCMD_NONE = 0;
inline constexpr std::uint32_t SCCMD_READ = 1;  // data in
inline constexpr std::uint32_t SCCMD_WRITE = 2; // data out

// Transport result of a pass-through request (scsireq_t::retsts). Only OK and SENSE mean
// that the command reached the device and came back; every other value is a transport
// failure, whatever the SCSI status byte says.
inline constexpr std::uint8_t SCCMD_OK = 0x00;
inline constexpr std::uint8_t SCCMD_TIMEOUT = 0x01;
inline constexpr std::uint8_t SCCMD_BUSY = 0x02;
inline constexpr std::uint8_t SCCMD_SENSE = 0x03;
inline constexpr std::uint8_t SCCMD_UNKNOWN = 0x04;

inline constexpr bool isTransportFailure(std::uint8_t retsts) {
    return retsts != SCCMD_OK && retsts != SCCMD_SENSE;
}

// The 100-byte SCSI pass-through request. Little-endian, packed to 4.
// timeout is in seconds (the card driver's unit); the Linux backend converts it to ms.
#pragma pack(push, 4)
struct scsireq_t {
    std::uint32_t flags;         // SCCMD_NONE / SCCMD_READ / SCCMD_WRITE
    std::uint32_t timeout;       // seconds
    std::uint8_t cmd[16];        // command descriptor block
    std::uint8_t cmdlen;         // CDB length
    std::uint8_t pad0[3];
    std::uint64_t databuf;       // address of the data buffer in this process
    std::uint32_t datalen;       // bytes requested
    std::uint32_t datalen_used;  // in: datalen; out: bytes moved
    std::uint8_t sense[48];      // sense data
    std::uint8_t senselen;       // sense buffer length offered (24)
    std::uint8_t senselen_used;  // sense bytes returned
    std::uint8_t status;         // SCSI status byte
    std::uint8_t retsts;         // transport result, SCCMD_*
    std::int32_t error;          // errno or host code of a transport failure
};
#pragma pack(pop)
static_assert(sizeof(scsireq_t) == 100);
static_assert(offsetof(scsireq_t, timeout) == 4);
static_assert(offsetof(scsireq_t, cmd) == 8);
static_assert(offsetof(scsireq_t, cmdlen) == 24);
static_assert(offsetof(scsireq_t, databuf) == 28);
static_assert(offsetof(scsireq_t, datalen) == 36);
static_assert(offsetof(scsireq_t, datalen_used) == 40);
static_assert(offsetof(scsireq_t, sense) == 44);
static_assert(offsetof(scsireq_t, senselen) == 92);
static_assert(offsetof(scsireq_t, senselen_used) == 93);
static_assert(offsetof(scsireq_t, status) == 94);
static_assert(offsetof(scsireq_t, retsts) == 95);
static_assert(offsetof(scsireq_t, error) == 96);

// Mount information of a Kiv UDF volume (24 bytes, native byte order).
struct mountinfo_t {
    std::uint32_t MountStatus;
    std::uint32_t WriteProtectReasonFlags;
    std::uint32_t Reserved;
    std::uint32_t MountFlags;
    std::uint32_t MasterVDSExtentLength;
    std::uint32_t MasterVDSExtentLocation;
};
static_assert(sizeof(mountinfo_t) == 24);

inline constexpr std::uint32_t MOUNT_STATUS_NO_ERROR = 0;
inline constexpr std::uint32_t MOUNT_STATUS_INCONSISTED_VOLUME = 0x80000001U;
inline constexpr std::uint32_t MOUNT_STATUS_DRIVER_ERROR = 0x80000002U;
inline constexpr std::uint32_t MOUNT_STATUS_DEVICE_ERROR = 0x80000003U;

inline constexpr std::uint32_t WP_DEVICE_CONDITIONS = 1;
inline constexpr std::uint32_t WP_DEVICE_SETTINGS = 2;
inline constexpr std::uint32_t WP_VOLUME_SETTINGS = 4;
inline constexpr std::uint32_t WP_DRIVER_RESTRICTION = 8;

// Sector transfer record of the card driver's user client (selectors 3 and 4), 32 bytes.
struct kiv_read_sector_t {
    std::uint32_t startSector;
    std::uint32_t sectorCount;
    std::uint32_t sectorSize;
    std::uint32_t bufferLength;
    std::uint64_t buffer;     // address in the calling process
    std::uint64_t bytesDone;  // out
};
static_assert(sizeof(kiv_read_sector_t) == 32);
static_assert(offsetof(kiv_read_sector_t, buffer) == 16);
static_assert(offsetof(kiv_read_sector_t, bytesDone) == 24);

// The UDF implementation identifier of volumes written by our engine. Defined here, not in the
// engine, because the volume-kind probe recognises those volumes by it and platform includes
// nothing above it; the engine records it (FormatData) and checks it (KivVolumeStatus) from here.
inline constexpr char kEngineUdfImplementationId[] = "*Tavo QUELN RBTQ";
// Volume kind reported for a mounted volume that carries that identifier.
inline constexpr char kKivUdfVolumeKind[] = "kivudf";

} // namespace platform
