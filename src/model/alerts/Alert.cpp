#include "model/alerts/Alert.h"

int Alert::runModal() { return AlertPresenter::current().runModal(m_content); }

void Alert::beginSheetModalForWindow(QObject* window, std::function<void(int)> didEnd) {
    AlertPresenter::current().beginSheet(m_content, window, std::move(didEnd));
}

