/*
 * Answers each key lookup from the shared strings table, keeping no state.
 */
#include "app/core/MSLocalizeController.h"

#include "model/base/Strings.h"

QString MSLocalizeController::valueForKey(const QString& key) const { return Strings::localized(key); }
