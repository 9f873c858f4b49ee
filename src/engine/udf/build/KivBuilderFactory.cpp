/*
 * Binds each area kind to a maker that constructs its builder on demand. Nothing is built here:
 * the makers hold only the extra constructor arguments, and the layout and the area's place arrive
 * when a maker is called. Kinds that share a class are told apart by those extras, except the two
 * zero-filled ones, which need none.
 */
#include "engine/udf/build/KivBuilderFactory.h"

#include "engine/udf/build/AVDPDescriptorData.h"
#include "engine/udf/layout/FormatData.h"
#include "engine/udf/build/LSN0Data.h"
#include "engine/udf/build/LVIDDescriptorData.h"
#include "engine/udf/build/MBBDescriptorData.h"
#include "engine/udf/build/MBFEDescriptorData.h"
#include "engine/udf/build/MFBDescriptorData.h"
#include "engine/udf/build/MFFEDescriptorData.h"
#include "engine/udf/build/USBDescriptorData.h"
#include "engine/udf/build/VDSDescriptorData.h"
#include "engine/udf/build/VRSDescriptorData.h"

#include <memory>

namespace kivutill {

namespace {

// A maker of Builder with the area's place and the extra constructor arguments.
template <typename Builder, typename... Extra>
DescriptorMaker maker(Extra... extra) {
    // Capturing by copy lets the maker outlive this call, whose parameters are gone by the time a
    // layout uses it.
    return [=](FormatData& layout, const DescriptorArea& area) -> std::unique_ptr<DescriptorDataBase> {
        return std::make_unique<Builder>(&layout, area.location, area.length, area.reference, extra...);
    };
}

} // namespace

DescriptorFactory makeKivBuilderFactory() {
    using E = DescriptorEnum;
    DescriptorFactory factory;
    // The extras must match the last constructor parameters of the builder; std::uint8_t{0} makes
    // the template deduce the mirror flag's own type rather than int.
    factory.set(E::LSN0, maker<LSN0Data>())
        .set(E::NO_LVID, maker<LSN0Data>())
        .set(E::VRS, maker<VRSDescriptorData>())
        .set(E::AVDP_256, maker<AVDPDescriptorData>(0))
        .set(E::AVDP_N_256, maker<AVDPDescriptorData>(1))
        .set(E::AVDP_N, maker<AVDPDescriptorData>(2))
        .set(E::MVDS, maker<VDSDescriptorData>(VDSDescriptorData::kMain))
        .set(E::RVDS, maker<VDSDescriptorData>(VDSDescriptorData::kReserve))
        .set(E::LVID, maker<LVIDDescriptorData>())
        .set(E::MBFE, maker<MBFEDescriptorData>())
        .set(E::MFFE, maker<MFFEDescriptorData>(std::uint8_t{0}))
        .set(E::MFFE_MIRROR, maker<MFFEDescriptorData>(std::uint8_t{1}))
        .set(E::MBB, maker<MBBDescriptorData>())
        .set(E::MFB, maker<MFBDescriptorData>(MFBDescriptorData::kBuild))
        .set(E::MFB_MIRROR, maker<MFBDescriptorData>(MFBDescriptorData::kCopyAndRelease))
        .set(E::USB, maker<USBDescriptorData>());
    return factory;
}

} // namespace kivutill
