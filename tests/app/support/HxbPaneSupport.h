#pragma once
// The HXB media pane's tests: a lab of HXB media in their drives (lab.json's "hxbMedia"),
// installed as the process machine, and scripted stand-ins for the pane's own windows that
// record what they were asked.
#include "app/core/HXBController.h"
#include "app/core/HxbCommandRun.h"

#include "platform/Machine.h"
#include "platform/sim/Lab.h"
#include "platform/sim/SimHxbMedium.h"
#include "platform/support/SimTestSupport.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hxbtest {

// A lab holding the HXB media of mediaJson (the array's items, without brackets).
class HxbLab {
public:
    explicit HxbLab(const std::string& mediaJson) {
        std::ofstream(m_dir.file("lab.json")) << "{ \"hxbMedia\": [ " << mediaJson << " ] }";
        lab = platform::sim::Lab::load(m_dir.path());
        m_machine = std::make_unique<platform::ScopedMachine>(lab->machine());
    }
    ~HxbLab() {
        for (const std::string& id : lab->hxbMediumIds())
            if (lab->isConnected(id)) lab->disconnectDevice(id);
    }
    HxbLab(const HxbLab&) = delete;
    HxbLab& operator=(const HxbLab&) = delete;

    std::shared_ptr<platform::sim::SimHxbMedium> medium(const std::string& id) const { return lab->hxbMedium(id); }
    const std::string& folder() const { return m_dir.path(); }

private:
    platformtest::TempDir m_dir;  // first made, last gone

public:
    std::unique_ptr<platform::sim::Lab> lab;

private:
    std::unique_ptr<platform::ScopedMachine> m_machine;
};

// The pane's windows as tests script them. Password windows take the next answer (its code and
// the texts typed); the progress window runs the command to its end, recording each percentage
// as it reaches the main thread, and presses Cancel at the report numbered cancelAtReport.
class FakePaneWindows final : public HxbPaneWindows {
public:
    struct PasswordAnswer {
        int code = 1;
        QString password1;
        QString password2;
    };
    std::deque<PasswordAnswer> passwordAnswers;
    std::vector<PasswordWindow> passwordWindows;  // in the order shown
    std::deque<std::pair<int, QString>> propertyAnswers;  // code, label typed
    int cancelAtReport = 0;                               // 0: never

    struct Progress {
        QString title;
        QString information;
        bool cancellable = false;
        std::vector<double> percents;
        bool reportsOnMainThread = true;
    };
    std::vector<Progress> progress;

    int runPasswordWindow(PasswordWindow which, HXBController& controller) override {
        passwordWindows.push_back(which);
        if (passwordAnswers.empty()) {
            ADD_FAILURE() << "unscripted password window";
            return 0;
        }
        const PasswordAnswer a = passwordAnswers.front();
        passwordAnswers.pop_front();
        controller.setPassword1(a.password1);
        if (which == PasswordWindow::Change) controller.setPassword2(a.password2);
        return a.code;
    }
    int runPropertyWindow(HXBController& controller) override {
        if (propertyAnswers.empty()) {
            ADD_FAILURE() << "unscripted property window";
            return 0;
        }
        const auto a = propertyAnswers.front();
        propertyAnswers.pop_front();
        controller.setVolumeLabel(a.second);
        return a.first;
    }
    void runProgress(HxbCommandRun& run) override {
        progress.push_back({run.title(), run.information(), run.cancellable(), {}, true});
        const std::size_t index = progress.size() - 1;
        QObject::connect(&run, &HxbCommandRun::progressChanged, &run, [this, index, &run](double percent) {
            Progress& p = progress[index];
            p.percents.push_back(percent);
            if (QThread::currentThread() != QCoreApplication::instance()->thread()) p.reportsOnMainThread = false;
            if (cancelAtReport > 0 && static_cast<int>(p.percents.size()) == cancelAtReport) run.cancel();
        });
        waitForCommandRun(run);
    }
};

}  // namespace hxbtest
