#pragma once
// A simulated HXB medium on a simulated machine, for the drive layer's tests: a removable
// 16 MiB disk (one partition from 1 MiB, no file system) whose sectors a SimHxbMedium answers,
// reporting density 32, unit "GB", reliability mode 1, life status 2 and activity ratio 40.
#include "platform/sim/SimHxbMedium.h"
#include "platform/sim/SimMachine.h"

#include "drive/support/DriveTreeSupport.h"

#include <memory>
#include <string>

namespace drivetest {

inline std::shared_ptr<platform::sim::SimHxbMedium> AddHxbMedium(platform::sim::SimMachine& machine,
                                                                 const std::string& image, const std::string& name,
                                                                 int formatPolls = 3) {
    platform::sim::DiskSpec d;
    d.name = name;
    d.image = image;
    d.sizeBytes = kDiskBytes;
    d.model = "MOLA-KR41";
    d.partitions = {{kPartitionStart, kPartitionBytes}};
    d.removable = true;
    platform::sim::SimDevice& disk = machine.addDisk(d);
    platform::sim::HxbMediumSpec spec;
    spec.sizeBytes = kDiskBytes;
    spec.formatPolls = formatPolls;
    spec.initial.reliabilityMode = 1;
    spec.initial.lifeStatus = 2;
    spec.initial.mediaActivityRatio = 40;
    auto medium = std::make_shared<platform::sim::SimHxbMedium>(spec);
    disk.setSectorResponder(medium);
    return medium;
}

}  // namespace drivetest
