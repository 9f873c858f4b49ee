#pragma once
// The splash window: frameless, 400 x 225, centred and on top, the program's own picture with the
// version and copyright lines. The start-up closes it when the main window shows.
#include <QWidget>

class QLabel;

class SplashWindow final : public QWidget {
public:
    explicit SplashWindow(QWidget* parent = nullptr);
    QLabel* versionText() const { return m_version; }
    QLabel* copyrightText() const { return m_copyright; }

private:
    QLabel* m_image;
    QLabel* m_version;
    QLabel* m_copyright;
};
