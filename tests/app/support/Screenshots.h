#pragma once
// Pictures of the windows the widget tests open, for review (nothing asserts on pixels): when
// the environment variable ORLUNE_SCREENSHOTS names a folder (made when missing), each call
// saves <folder>/<name>.png; otherwise it does nothing.
//
//   apptest::saveScreenshot(&window, "main-window");
//   apptest::saveTabScreenshots(window.tabView(), "main-window");  // main-window-Kiv.png, ...
#include <QApplication>
#include <QDir>
#include <QString>
#include <QTabWidget>
#include <QWidget>

namespace apptest {

// The folder named by ORLUNE_SCREENSHOTS; empty when unset.
inline QString screenshotFolder() { return QString::fromLocal8Bit(qgetenv("ORLUNE_SCREENSHOTS")); }

// Saves widget (laid out and painted as it shows) as <folder>/<name>.png. True when saved; false
// when no folder is named or the file cannot be written.
inline bool saveScreenshot(QWidget* widget, const QString& name) {
    const QString folder = screenshotFolder();
    if (folder.isEmpty() || !widget || !QDir().mkpath(folder)) return false;
    QCoreApplication::processEvents();  // pending layouts and paints first
    return widget->grab().save(QDir(folder).filePath(name + QStringLiteral(".png")), "PNG");
}

// Selects each tab of tabs in turn and saves the window that holds it as
// <folder>/<prefix>-<tab page's objectName, else its index>.png; the selection is restored.
inline void saveTabScreenshots(QTabWidget* tabs, const QString& prefix) {
    if (screenshotFolder().isEmpty() || !tabs) return;
    const int selected = tabs->currentIndex();
    for (int i = 0; i < tabs->count(); ++i) {
        tabs->setCurrentIndex(i);
        const QString page = tabs->widget(i)->objectName();
        saveScreenshot(tabs->window(), prefix + QLatin1Char('-') + (page.isEmpty() ? QString::number(i) : page));
    }
    tabs->setCurrentIndex(selected);
}

} // namespace apptest
