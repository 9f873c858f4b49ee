#pragma once
// The metadata file body (area 12, mode 0) and its mirror (area 13, mode 1).
//
// Mode 0 builds blocks 0-2 of the metadata partition: the file set descriptor, its terminating
// descriptor and the root directory's entry (which holds only its parent identifier), counts
// the entries in the layout and keeps a copy of the bytes in the process-wide cache; the rest of
// the body (the erase block the layout gives it) stays zero. Mode 1
// copies the cache into its buffer and empties it, so the mirror holds the same bytes as the
// main body, tag locations included (they are relative to the metadata partition). Any other
// mode copies the cache and keeps it. The area-12 build therefore runs before the area-13 one;
// an area-13 build with an empty cache leaves its buffer as it was.
//
// The cache lives no longer than the builder that filled it: destroying that builder (the end
// of its layout, also after an aborted format) empties the cache, so no later volume can copy
// bytes built for another one. Single-threaded: one format at a time uses it.
#include "engine/udf/build/DescriptorBuilder.h"
#include "engine/udf/build/MFFE_EFEDescriptorData.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kivutill {

class MFBDescriptorData : public DescriptorBuilder {
public:
    static constexpr int kBuild = 0;
    static constexpr int kCopyAndRelease = 1;
    // The sectors a build writes: file set descriptor, terminator, root directory entry.
    static constexpr std::uint32_t kDataSectors = 3;

    MFBDescriptorData(FormatData* layout, std::uint32_t location, std::uint32_t length, std::uint16_t reference,
                      int mode);
    ~MFBDescriptorData() override;
    MFBDescriptorData(const MFBDescriptorData&) = delete;
    MFBDescriptorData& operator=(const MFBDescriptorData&) = delete;

    // Mode 0: false when a descriptor fails; the cache is then unchanged. Other modes: true.
    bool makeData(std::uint8_t* buffer) override;
    // kDataSectors (the area has at least that many).
    std::uint32_t getDataSectorLength() const override;

    int getMode() const { return m_nMode; }
    // The entry builders of the last mode-0 build, in block order from block 2.
    const std::vector<std::unique_ptr<MFFE_EFEDescriptorData>>& getEntries() const { return m_entries; }

    // The cache: its bytes (null when empty) and length.
    static const std::uint8_t* getStore() { return m_pStore.get(); }
    static std::uint32_t getStoreSize() { return m_nSize; }

private:
    bool build(std::uint8_t* buffer);
    void copyStore(std::uint8_t* buffer) const;
    static void releaseStore();

    int m_nMode;
    std::vector<std::unique_ptr<MFFE_EFEDescriptorData>> m_entries;

    static std::unique_ptr<std::uint8_t[]> m_pStore;
    static std::uint32_t m_nSize;
    static const MFBDescriptorData* s_storeOwner;  // the builder whose bytes are in the cache
};

} // namespace kivutill
