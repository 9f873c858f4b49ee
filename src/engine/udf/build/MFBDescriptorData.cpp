/*
 * Builds the metadata file body once and reuses the bytes for the mirror through a static store.
 * Building collects the root directory's entry, writes the file set descriptor, terminator and
 * entries, and only then fills the store; copying reads it back. s_storeOwner records which
 * builder filled it, so that destroying another builder leaves it alone.
 */
#include "engine/udf/build/MFBDescriptorData.h"

#include "engine/udf/build/DirDescriptorData.h"
#include "engine/base/EngineUtil.h"
#include "engine/udf/build/FIDDescriptorData.h"
#include "engine/udf/layout/FormatData.h"
#include "engine/base/KivAssert.h"
#include "engine/udf/build/MFB_FSDDescriptorData.h"
#include "engine/udf/build/MFB_TDDescriptorData.h"

#include <algorithm>
#include <cstring>

namespace kivutill {

std::unique_ptr<std::uint8_t[]> MFBDescriptorData::m_pStore;
std::uint32_t MFBDescriptorData::m_nSize = 0;
const MFBDescriptorData* MFBDescriptorData::s_storeOwner = nullptr;

MFBDescriptorData::MFBDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length,
                                     std::uint16_t reference, int mode)
    : DescriptorBuilder(layout, location, length, reference), m_nMode(mode) {}

MFBDescriptorData::~MFBDescriptorData() {
    // After a mirror has released the store the owner is null, and a builder overtaken by a later
    // build no longer matches, so neither frees bytes that are not its own.
    if (s_storeOwner == this)
        releaseStore();
}

void MFBDescriptorData::releaseStore() {
    m_pStore.reset();
    m_nSize = 0;
    s_storeOwner = nullptr;
}

bool MFBDescriptorData::makeData(std::uint8_t* buffer) {
    KIV_ASSERT(buffer != nullptr);
    if (m_nMode == kBuild)
        return build(buffer);
    copyStore(buffer);
    if (m_nMode == kCopyAndRelease)
        releaseStore();
    return true;
}

std::uint32_t MFBDescriptorData::getDataSectorLength() const {
    KIV_ASSERT(getSectorLength() >= kDataSectors);
    return kDataSectors;
}

void MFBDescriptorData::copyStore(std::uint8_t* buffer) const {
    // The smaller size bounds the copy, so it runs past neither the store nor the data sectors of
    // buffer.
    if (m_pStore)
        std::memcpy(buffer, m_pStore.get(), std::min(m_nSize, getDataSectorLength() * m_pFormatData->getPageSize()));
}

bool MFBDescriptorData::build(std::uint8_t* buffer) {
    FormatData* layout = m_pFormatData;
    const std::uint32_t sector = layout->getPageSize();
    const std::uint32_t location = m_ulLocation;
    constexpr std::uint16_t metadata = kMetadataPartition;
    // File set descriptor, terminator and the root directory: the area's data sectors.
    const std::uint32_t dataBytes = getDataSectorLength() * sector;

    MFB_TDDescriptorData terminator(layout, location + 1, sector, metadata);

    // A new build replaces the entries of an earlier one.
    m_entries.clear();
    std::unique_ptr<DirDescriptorData> root(KIV_NEW DirDescriptorData(layout, location + 2, sector, metadata, 0));
    // The parent identifier of the root names the root itself, by its own block and length.
    root->push_backFID(FIDDescriptorData(layout, root->getAbsoluteLocation(), metadata, root->getLocation(),
                                         root->getLength(), 0));
    // Read before the move below, which leaves root null.
    const std::uint32_t rootBlock = root->getLocation();
    const std::uint32_t rootLength = root->getLength();
    m_entries.push_back(std::move(root));

    MFB_FSDDescriptorData fileSet(layout, location, sector, metadata, rootBlock, rootLength, 0);
    if (!fileSet.makeData(buffer) || !terminator.makeData(buffer + sector))
        return false;

    // One sector per entry from block 2, within the data sectors.
    std::uint32_t written = 2 * sector;
    for (const std::unique_ptr<MFFE_EFEDescriptorData>& entry : m_entries) {
        // With 2048-byte sectors the data area is 6144 bytes: the first entry starts at 4096 and
        // fills it exactly, so a second one would trip this check.
        KIV_ASSERT(written + sector <= dataBytes);
        if (!entry->makeData(buffer + written))
            return false;
        if (entry->isDir())
            layout->addDirectory();
        else
            layout->addFile();
        written += sector;
    }

    // Reached only when every descriptor succeeded, so a failed build keeps the earlier store and
    // owner.
    std::unique_ptr<std::uint8_t[]> store(KIV_NEW std::uint8_t[written]);
    std::memcpy(store.get(), buffer, written);
    m_pStore = std::move(store);
    m_nSize = written;
    s_storeOwner = this;
    return true;
}

} // namespace kivutill
