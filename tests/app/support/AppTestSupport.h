#pragma once
// Shared by the program's tests: one QApplication on Qt's offscreen platform for the whole run
// (the headless tests use its event loop only), the shipped strings table, and a scripted fake
// of the modal port that records what would have been shown.
#include "app/core/ModalScope.h"
#include "app/core/UiPort.h"

#include "model/base/Resources.h"

#include <QApplication>
#include <QString>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <vector>

namespace apptest {

inline void ensureApplication() {
    if (QCoreApplication::instance()) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "test_app";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives for the rest of the run
}

// Runs the event loop until nothing more is queued.
inline void drainEvents() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

// Points the resource folder at the shipped resources for its lifetime.
class ShippedResources {
public:
    ShippedResources() { Resources::setDirectory(QStringLiteral(ORLUNE_SOURCE_DIR "/resources")); }
    ~ShippedResources() { Resources::setDirectory(QString()); }
    ShippedResources(const ShippedResources&) = delete;
    ShippedResources& operator=(const ShippedResources&) = delete;
};

// An answer that presses Return: the button returnButtonIndex() names.
inline constexpr int kPressReturn = -1;

// The port as tests script it. Every modal request is recorded; with a dispatcher, each runs
// inside a ModalScope and calls whileShown (if set) inside it, as a modal loop would run the
// events that come meanwhile. A request nobody scripted fails the test and is answered with
// what Return would press (for alerts) or a cancel.
class FakeUiPort final : public UiPort {
public:
    enum class Kind { Alert, ErrorPanel, Directory, SaveFile, Dialog };
    struct Shown {
        Kind kind;
        UiAlert alert;        // Alert, ErrorPanel (the panel as built)
        QString code;         // ErrorPanel
        QString messageKey;   // ErrorPanel
        QString title;        // Directory, SaveFile
        QString detail;       // Directory: prompt; SaveFile: suffix; Dialog: its name
    };

    explicit FakeUiPort(ModalScopeDispatcher* dispatcher = nullptr) : m_dispatcher(dispatcher) {}

    std::vector<Shown> shown;
    std::deque<int> alertAnswers;          // 1000, 1001, 1002 or kPressReturn
    std::deque<QString> paths;             // chooser answers; a null text cancels
    std::map<QString, std::function<int(UiDialog&)>> dialogs;  // by dialog name
    std::function<void()> whileShown;

    int alert(const UiAlert& a) override {
        shown.push_back({Kind::Alert, a, {}, {}, {}, {}});
        return answerAlert(a);
    }
    int errorPanel(const QString& code, const QString& messageKey, const QString& informative) override {
        const UiAlert a = errorPanelAlert(code, messageKey, informative);
        shown.push_back({Kind::ErrorPanel, a, code, messageKey, {}, {}});
        return answerAlert(a);
    }
    QString chooseDirectory(const QString& title, const QString& prompt) override {
        shown.push_back({Kind::Directory, {}, {}, {}, title, prompt});
        return nextPath();
    }
    QString chooseSaveFile(const QString& title, const QString& suffix, const QString&) override {
        shown.push_back({Kind::SaveFile, {}, {}, {}, title, suffix});
        return nextPath();
    }
    int runDialog(UiDialog& dialog) override {
        shown.push_back({Kind::Dialog, {}, {}, {}, {}, dialog.dialogName()});
        const auto it = dialogs.find(dialog.dialogName());
        return inScope([&] {
            if (it != dialogs.end()) return it->second(dialog);
            ADD_FAILURE() << "unscripted dialog " << dialog.dialogName().toStdString();
            return kDialogNotStored;
        });
    }

private:
    template <typename F>
    auto inScope(F f) -> decltype(f()) {
        if (!m_dispatcher) return f();
        ModalScope scope(*m_dispatcher);
        if (whileShown) whileShown();
        return f();
    }
    int answerAlert(const UiAlert& a) {
        return inScope([&] {
            int answer = kPressReturn;
            if (alertAnswers.empty())
                ADD_FAILURE() << "unscripted alert " << a.messageText.toStdString();
            else {
                answer = alertAnswers.front();
                alertAnswers.pop_front();
            }
            return answer == kPressReturn ? kAlertFirstButtonReturn + returnButtonIndex(a) : answer;
        });
    }
    QString nextPath() {
        return inScope([&] {
            if (paths.empty()) {
                ADD_FAILURE() << "unscripted chooser";
                return QString();
            }
            QString p = paths.front();
            paths.pop_front();
            return p;
        });
    }

    ModalScopeDispatcher* m_dispatcher;
};

} // namespace apptest
