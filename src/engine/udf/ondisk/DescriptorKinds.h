/*
 * Binds each tag identifier to a concrete descriptor type at compile time, so that the shared make
 * and check code in the base class reaches the right identifier and CRC length rule through two
 * virtual calls.
 */
#pragma once
// The descriptor kinds: each one a DescriptorBase with its tag identifier and CRC length rule.
#include "engine/udf/ondisk/DescriptorBase.h"
#include "engine/udf/ondisk/UdfRecordCodec.h"

namespace kivutill {

template <std::uint16_t TagId>
class DescriptorKind final : public DescriptorBase {
public:
    static constexpr std::uint16_t kTagId = TagId;
    using DescriptorBase::DescriptorBase;

    std::uint16_t getTAGID() const override { return TagId; }
    // The answer depends on m_buffer, which is an empty span until MakeDescriptor or
    // CheckDescriptor has set it, and afterwards refers to the buffer given last.
    std::optional<std::uint16_t> getCRCLength() const override { return udfCrcLengthRule(TagId, m_buffer); }
};

using PVDDescriptor = DescriptorKind<kUdfTagPVD>;
using AVDPDescriptor = DescriptorKind<kUdfTagAVDP>;
using IUVDDescriptor = DescriptorKind<kUdfTagIUVD>;
using PDDescriptor = DescriptorKind<kUdfTagPD>;
using LVDDescriptor = DescriptorKind<kUdfTagLVD>;
using USDDescriptor = DescriptorKind<kUdfTagUSD>;
using TDDescriptor = DescriptorKind<kUdfTagTD>;
using LVIDDescriptor = DescriptorKind<kUdfTagLVID>;
using FSDDescriptor = DescriptorKind<kUdfTagFSD>;
using FIDDescriptor = DescriptorKind<kUdfTagFID>;
using AEDDescriptor = DescriptorKind<kUdfTagAED>;
using SBDDescriptor = DescriptorKind<kUdfTagSBD>;
using EXFEDescriptor = DescriptorKind<kUdfTagEXFE>;

} // namespace kivutill
