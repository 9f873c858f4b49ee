/*
 * Answers a card's questions from its own attributes and from the readings that point at it. The
 * readings are queried through the card's own manager by the card's key, so only saved ones are
 * found.
 */
#include "store/KivInformation.h"

#include "store/CoreDataManager.h"

std::optional<std::string> KivInformation::resultDirectory(int slot) const {
    const std::string n = std::to_string(slot);
    // An unset flag counts as off. With the flag set but no folder stored, the result is still
    // nullopt.
    if (!boolean("BakuUpDirectoryUse" + n).value_or(false)) return std::nullopt;
    return text("BakuUpDirectory" + n);
}

std::optional<std::vector<std::shared_ptr<RewritingLifes>>> KivInformation::RewritingLife() const {
    // A card without a key can have no stored readings; the empty list keeps nullopt for failed
    // fetches.
    if (objectID() == 0) return std::vector<std::shared_ptr<RewritingLifes>>();
    return manager().select<RewritingLifes>(StorePredicate::equal("Kiv", objectID()));
}

std::optional<std::vector<std::shared_ptr<RewritingLifes>>> KivInformation::newestRewritingLife() const {
    if (objectID() == 0) return std::vector<std::shared_ptr<RewritingLifes>>();
    return manager().select<RewritingLifes>(StorePredicate::equal("Kiv", objectID()), 1,
                                            StoreSortOrder{"CheckDate", false});
}

std::shared_ptr<KivInformation> RewritingLifes::Kiv() const {
    return std::static_pointer_cast<KivInformation>(related("Kiv"));
}
