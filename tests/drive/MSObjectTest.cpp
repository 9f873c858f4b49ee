// The root object of the drive layer.
#include "drive/MSObject.h"

#include <gtest/gtest.h>

namespace {

// Inherits Description() unchanged, so its text must equal the root's.
class Plain final : public HXB::MSObject {};

class Named final : public HXB::MSObject {
public:
    std::string Description() const override { return "named"; }
};

TEST(MSObjectTest, DescriptionIsTheDemangledPointerToConstRootForEveryClassThatKeepsIt) {
    const HXB::MSObject root;
    const Plain plain;
    EXPECT_EQ(root.Description(), "HXB::MSObject const*");
    EXPECT_EQ(plain.Description(), root.Description());
}

TEST(MSObjectTest, ShowWritesTheOverridingDescriptionAndALineFeed) {
    const Named named;
    // Calling Show() through the root type proves that it reaches Description() by virtual
    // dispatch; a direct call to the root's own version would print the demangled type name
    // instead.
    const HXB::MSObject& asRoot = named;
    ::testing::internal::CaptureStdout();
    asRoot.Show();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "named\n");
}

}  // namespace
