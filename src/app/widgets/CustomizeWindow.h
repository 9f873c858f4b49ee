#pragma once
// The column-customisation window of a library ("mCustomizeWindow" / "mCustomizeWindowStorage"):
// the three free-column titles and one show/hide pair per column. It renders its
// CustomizeController and forwards the user's actions; OK ends the window only when the
// controller says so.
#include <QDialog>

#include <vector>

class CustomizeController;
class QButtonGroup;
class QLineEdit;

class CustomizeWindow final : public QDialog {
    Q_OBJECT
public:
    explicit CustomizeWindow(CustomizeController& controller, QWidget* parent = nullptr);

    QLineEdit* titleField(int index) const { return m_titles[static_cast<std::size_t>(index)]; }
    QButtonGroup* choice(int row) const { return m_choices[static_cast<std::size_t>(row)]; }

private:
    void render();

    CustomizeController& m_controller;
    std::vector<QLineEdit*> m_titles;
    std::vector<QButtonGroup*> m_choices;
    bool m_rendering = false;
};
