#pragma once
// The backup controller's progress window: an MSProgressWindow with Cancel, application-modal
// and holding the device notifications while it shows.
#include "app/core/BackupController.h"

#include <functional>

class ModalScopeDispatcher;
class QWidget;

// Makes the windows; onShown (if set) gets each window's dialog once it shows (tests grab it).
BackupProgressFactory backupProgressWindows(ModalScopeDispatcher* dispatcher,
                                            std::function<void(QWidget*)> onShown = {});
