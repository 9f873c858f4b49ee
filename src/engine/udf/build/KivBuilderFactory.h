#pragma once
// The builders of a Kiv UDF volume, one per area kind, as a layout makes them:
//
//   0 system area, 15 zero sector   LSN0Data
//   1 recognition sequence          VRSDescriptorData
//   2, 3, 4 anchors                 AVDPDescriptorData, index 0, 1, 2
//   5 main, 6 reserve sequence      VDSDescriptorData, marker 0, 1
//   7 integrity sequence            LVIDDescriptorData
//   8 metadata bitmap file entry    MBFEDescriptorData
//   9, 10 metadata (mirror) entry   MFFEDescriptorData, mirror 0, 1
//   11 metadata bitmap body         MBBDescriptorData
//   12, 13 metadata (mirror) body   MFBDescriptorData, mode 0, 1
//   14 unallocated space bitmap     USBDescriptorData
//
// Every format and repair passes this factory to its FormatData.
#include "engine/udf/layout/DescriptorFactory.h"

namespace kivutill {

DescriptorFactory makeKivBuilderFactory();

} // namespace kivutill
