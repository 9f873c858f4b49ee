// The store's start-up fix-ups over a store of the test's own; sqlite3 reads what they wrote.
#include "app/core/MainFormController.h"

#include "store/CoreDataManager.h"
#include "store/StoreContainer.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>

namespace {

// Gives each test a new store in a temporary folder, so rows saved by one test cannot be seen by
// another.
class StoreFixups : public ::testing::Test {
protected:
    // Must stay declared before the container: members are destroyed in reverse order, so the
    // container goes before its folder is removed.
    QTemporaryDir dir;
    StoreContainer container{dir.path().toStdString()};
    // This is the look-up handed to the fix-ups. The lambda spells out its reference return type,
    // because without it the manager would be returned by value.
    std::function<CoreDataManager&(const std::string&)> manager = [this](const std::string& entity) -> CoreDataManager& {
        return container.getInstance(entity);
    };

    std::size_t rows(const std::string& entity) { return manager(entity).select(entity)->size(); }
};

TEST_F(StoreFixups, SettingsRowsAreMadeOnceAndExistingOnesKept) {
    // One settings entity already has its row, with a value of its own.
    CoreDataManager& custom = manager("CustomizeSettings");
    custom.newRecord("CustomizeSettings")->setText("FreeColumn1Title", std::string("Reel"));
    // save and applyStoreFixups give a result that tests true on an error, hence the negated
    // checks.
    ASSERT_FALSE(custom.save());
    // The first pass has to create the two missing rows, the second has to find them and add
    // nothing.
    for (int start = 0; start < 2; ++start) {
        ASSERT_FALSE(applyStoreFixups(manager));
        for (const char* entity : {"CustomizeSettings", "CustomizeSettingsStorage", "Maintenance"})
            EXPECT_EQ(rows(entity), 1u) << entity << " after start " << start;
    }
    // The count alone would also pass if the row had been replaced; the text shows that it is the
    // same one.
    EXPECT_EQ(custom.select("CustomizeSettings")->front()->text("FreeColumn1Title"), "Reel");
}

TEST_F(StoreFixups, PerCentLifeTextsAndMissingRaidModesAreMended) {
    // Both texts with a per cent sign become "-" and a line end. A plain "-" gains no line end,
    // and a null stays null, unlike the RAID mode below, where null becomes "-".
    const struct {
        std::optional<std::string> stored, expected;
    } lives[] = {{"95%", "-\n"}, {"%", "-\n"}, {"Good", "Good"}, {"-", "-"}, {std::nullopt, std::nullopt}};
    CoreDataManager& cards = manager("KivInformation");
    for (const auto& l : lives) cards.newRecord("KivInformation")->setText("NewRewritingLife", l.stored);
    const struct {
        std::optional<std::string> stored, expected;
    } modes[] = {{std::nullopt, "-"}, {"JBOD", "JBOD"}, {"RAID 1", "RAID 1"}};
    CoreDataManager& drives = manager("StorageInformation");
    for (const auto& m : modes) drives.newRecord("StorageInformation")->setText("raidMode", m.stored);
    // Each entity is saved through its own manager, so that the mending works on stored rows.
    ASSERT_FALSE(cards.save());
    ASSERT_FALSE(drives.save());

    // No save follows here: the fresh container sees the changes only if the function saves them
    // itself.
    mendStoreRecords(manager);
    // Read back from the file, through a container of its own.
    StoreContainer again(dir.path().toStdString());
    const auto cardRows = again.getInstance("KivInformation").select("KivInformation");
    // The size is asserted first because the loop indexes the rows, and it pairs them with the
    // table by insertion order.
    ASSERT_EQ(cardRows->size(), std::size(lives));
    for (std::size_t i = 0; i < std::size(lives); ++i)
        EXPECT_EQ((*cardRows)[i]->text("NewRewritingLife"), lives[i].expected) << i;
    const auto driveRows = again.getInstance("StorageInformation").select("StorageInformation");
    ASSERT_EQ(driveRows->size(), std::size(modes));
    for (std::size_t i = 0; i < std::size(modes); ++i)
        EXPECT_EQ((*driveRows)[i]->text("raidMode"), modes[i].expected) << i;
}

TEST_F(StoreFixups, AStoreThatCannotBeOpenedIsAnError) {
    // The store folder's place is taken by a file.
    QTemporaryDir other;
    // filePath only composes a name, so the file has to be created before a container is pointed
    // at it.
    const std::string blocked = other.filePath(QStringLiteral("blocked")).toStdString();
    { std::FILE* f = std::fopen(blocked.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    StoreContainer broken(blocked);
    // The test's own look-up replaces the fixture's, whose store would open. The error must come
    // back as the return value.
    EXPECT_TRUE(applyStoreFixups([&](const std::string& entity) -> CoreDataManager& { return broken.getInstance(entity); }));
}

} // namespace
