#pragma once
// Shared by the model's tests: a settings sandbox (both QSettings scopes in a temporary folder,
// never the user's real settings), the model's log lines, a recording alert presenter, and a
// resource folder of the test's own.
#include "model/alerts/AlertPresenter.h"
#include "model/base/ModelSettings.h"
#include "model/base/Resources.h"

#include "platform/support/SimTestSupport.h"

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace modeltest {

// Points the user and system settings scopes at folders below a temporary folder for its
// lifetime; afterwards at a folder that no longer exists (never back at the real ones).
class SettingsSandbox {
public:
    SettingsSandbox() {
        std::filesystem::create_directories(userFolder());
        std::filesystem::create_directories(systemFolder());
        point(QString::fromStdString(userFolder()), QString::fromStdString(systemFolder()));
    }
    ~SettingsSandbox() {
        const QString gone = QString::fromStdString(m_dir.path() + "/gone");
        point(gone, gone);
    }
    SettingsSandbox(const SettingsSandbox&) = delete;
    SettingsSandbox& operator=(const SettingsSandbox&) = delete;

    std::string userFolder() const { return m_dir.path() + "/user"; }
    std::string systemFolder() const { return m_dir.path() + "/system"; }
    // The system-scope file of the product, as an installation puts it.
    std::string systemFile() const { return systemFolder() + "/Tavo/Orlune Utility.conf"; }

    void setUserValue(const char* key, const QString& value) {
        auto s = ModelSettings::open();
        s->setValue(QString::fromLatin1(key), value);
        s->sync();
    }

private:
    static void point(const QString& user, const QString& system) {
        for (auto format : {QSettings::NativeFormat, QSettings::IniFormat}) {
            QSettings::setPath(format, QSettings::UserScope, user);
            QSettings::setPath(format, QSettings::SystemScope, system);
        }
    }
    platformtest::TempDir m_dir;
};

// Collects the lines written through Qt's message handler (the model's log) while it lives.
class LogCapture {
public:
    LogCapture() : m_previous(qInstallMessageHandler(&LogCapture::handle)) { current() = this; }
    ~LogCapture() {
        qInstallMessageHandler(m_previous);
        current() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines;

private:
    static LogCapture*& current() {
        static LogCapture* c = nullptr;
        return c;
    }
    // Lines may come from the device watcher's workers too: one at a time. Read lines once the
    // threads that log have handed their work over (the watcher settled).
    static void handle(QtMsgType, const QMessageLogContext&, const QString& text) {
        static std::mutex mutex;
        std::lock_guard<std::mutex> lock(mutex);
        if (current()) current()->lines.append(text);
    }
    QtMessageHandler m_previous;
};

// Records every alert shown and answers with the next queued answer (the first button when none).
class RecordingPresenter final : public AlertPresenter {
public:
    int runModal(const AlertContent& alert) override {
        shown.push_back(alert);
        if (answers.empty()) return kAlertFirstButtonReturn;
        const int a = answers.front();
        answers.erase(answers.begin());
        return a;
    }
    std::vector<AlertContent> shown;
    std::vector<int> answers;
};

// A resource folder of the test's own, used while it lives.
class ResourceFolder {
public:
    ResourceFolder() { Resources::setDirectory(QString::fromStdString(m_dir.path())); }
    ~ResourceFolder() { Resources::setDirectory(QString()); }
    ResourceFolder(const ResourceFolder&) = delete;
    ResourceFolder& operator=(const ResourceFolder&) = delete;

    std::string path() const { return m_dir.path(); }
    std::string file(const std::string& name) const { return m_dir.file(name); }
    void write(const std::string& name, const std::string& bytes) const {
        std::filesystem::create_directories(std::filesystem::path(file(name)).parent_path());
        std::ofstream(file(name), std::ios::binary | std::ios::trunc) << bytes;
    }

private:
    platformtest::TempDir m_dir;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace modeltest
