// The root object of the drive layer.
#include "drive/MSObject.h"

#include <gtest/gtest.h>

namespace {

class Sub final : public HXB::MSObject {};

TEST(MSObjectTest, DescriptionIsTheDemangledPointerToConstRootForEveryClass) {
    const HXB::MSObject root;
    const Sub sub;
    EXPECT_EQ(root.Description(), "HXB::MSObject const*");
    EXPECT_EQ(sub.Description(), root.Description());
}

}  // namespace
