#pragma once
// An extended file entry inside the metadata partition: a directory or a file.
#include "engine/udf/build/EXFEDescriptorData.h"

namespace kivutill {

class MFFE_EFEDescriptorData : public EXFEDescriptorData {
public:
    using EXFEDescriptorData::EXFEDescriptorData;

    // True for a directory (counted as one by the metadata body), false for a file.
    virtual bool isDir() const = 0;
};

} // namespace kivutill
