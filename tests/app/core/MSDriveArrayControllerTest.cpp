/*
 * Checks that a menu item is enabled by the hasMedia property of the drive at its tag, and that a
 * selection made by index then follows the drive object, not the position. Plain QObjects serve as
 * drives, with the property set by name. Tags and indexes refer to the list last given to
 * setArrangedObjects.
 */
#include "app/core/MSDriveArrayController.h"

#include <QVariant>

#include <gtest/gtest.h>

#include <memory>

namespace {

std::shared_ptr<QObject> drive(bool hasMedia) {
    auto d = std::make_shared<QObject>();
    d->setProperty("hasMedia", hasMedia);
    return d;
}

TEST(MSDriveArrayControllerTest, ItemsEnabledExactlyForDrivesWithAMedium) {
    MSDriveArrayController controller;
    const auto a = drive(true), b = drive(false), c = drive(true);
    controller.setArrangedObjects({a, b, c, std::make_shared<QObject>()});  // the last: no such property
    // Tag 3 is the object without the property, which counts as no medium; 4 and -1 lie outside
    // the list of four.
    const struct {
        int tag;
        bool enabled;
    } cases[] = {{0, true}, {1, false}, {2, true}, {3, false}, {4, false}, {-1, false}};
    for (const auto& k : cases) EXPECT_EQ(controller.validateMenuItem(k.tag), k.enabled) << k.tag;
    // A medium inserted later is seen the next time the menu validates.
    b->setProperty("hasMedia", true);
    EXPECT_TRUE(controller.validateMenuItem(1));
}

TEST(MSDriveArrayControllerTest, PopUpChoiceSelectsAndTheSelectionFollowsItsDrive) {
    MSDriveArrayController controller;
    const auto a = drive(true), b = drive(true);
    EXPECT_EQ(controller.selectedObject(), nullptr);
    controller.setArrangedObjects({a, b});
    controller.nullaction(1);
    EXPECT_EQ(controller.selectedObject(), b);
    controller.setArrangedObjects({b});  // a went away: b stays selected, at its new index
    EXPECT_EQ(controller.selectionIndex(), 0);
    controller.setArrangedObjects({a});
    EXPECT_EQ(controller.selectionIndex(), -1);
    // The list has one entry, so index 5 selects nothing.
    controller.nullaction(5);
    EXPECT_EQ(controller.selectedObject(), nullptr);
}

} // namespace
