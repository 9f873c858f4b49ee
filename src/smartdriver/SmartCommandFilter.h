#pragma once
// The commands the driver carries out: the storage disk's IDENTIFY DEVICE and SMART READ DATA /
// READ THRESHOLDS, each reading one 512-byte sector, as ATA PASS-THROUGH(12) (USB bridges),
// ATA PASS-THROUGH(16) (AHCI disks) or the bridges' vendor form 0xDF (FireWire, Thunderbolt).
// Anything else (a write, a firmware download, a sanitize, another length) is refused before it
// reaches the device.
#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t kSmartSectorBytes = 512;

bool isAllowedSmartCommand(const std::uint8_t* cdb, std::size_t cdbLength, std::uint32_t transferLength);
