/*
 * Builds the backup form and keeps it in step with the controller's settings in both directions. A
 * change in a field or switch is written to the controller at once, and render() copies the
 * controller's values back. While render() runs, m_rendering stops the switches from reporting the
 * values it sets. Locations are numbered 1 to 3 towards the controller and in object names, but 0
 * to 2 in the arrays.
 */
#include "app/widgets/HxbBackupView.h"

#include "app/core/MSBackupController.h"

#include "model/base/Strings.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {
QString loc(const char* key) { return Strings::localized(QString::fromLatin1(key)); }
} // namespace

HxbBackupView::HxbBackupView(MSBackupController& controller, QWidget* parent)
    : QWidget(parent), m_controller(controller) {
    setObjectName(QStringLiteral("mHxbBackupView"));
    auto* grid = new QGridLayout(this);
    auto* sourceTitle = new QLabel(loc("TITLE_BACKUP_SOURCE"), this);
    sourceTitle->setObjectName(QStringLiteral("text_Title_Source"));
    m_source = new QLineEdit(this);
    m_source->setObjectName(QStringLiteral("sourcePathLabel"));
    grid->addWidget(sourceTitle, 0, 0);
    grid->addWidget(m_source, 0, 1, 1, 2);
    // textChanged also fires for the setText() in render(), which merely hands the controller the
    // text just read from it.
    connect(m_source, &QLineEdit::textChanged, this, [this](const QString& text) { m_controller.setSourcePath(text); });

    auto* back = new QLabel(loc("TITLE_BACKUP_NEXT"), this);
    back->setObjectName(QStringLiteral("text_Back"));
    grid->addWidget(back, 1, 0, 1, 3);
    static const char* const kTitles[] = {"TITLE_BACKUP_DIR1", "TITLE_BACKUP_DIR2", "TITLE_BACKUP_DIR3"};
    for (int n = 1; n <= 3; ++n) {
        const auto i = static_cast<std::size_t>(n - 1);
        m_used[i] = new QCheckBox(loc(kTitles[i]), this);
        m_used[i]->setObjectName(QStringLiteral("radio_Location%1").arg(n));
        m_paths[i] = new QLineEdit(this);
        m_paths[i]->setObjectName(QStringLiteral("text_DestPath%1").arg(n));
        m_refer[i] = new QPushButton(loc("TITLE_BROWSE"), this);
        m_refer[i]->setObjectName(QStringLiteral("button_Refer%1").arg(n));
        grid->addWidget(m_used[i], 1 + n, 0);
        grid->addWidget(m_paths[i], 1 + n, 1);
        grid->addWidget(m_refer[i], 1 + n, 2);
        // The location number is captured by value because the loop variable is gone when the
        // signal arrives.
        connect(m_used[i], &QCheckBox::toggled, this, [this, n](bool on) {
            if (!m_rendering) m_controller.setLocationUsed(n, on);
        });
        // textEdited is silent on setText(), so render() needs no guard for the folders.
        connect(m_paths[i], &QLineEdit::textEdited, this,
                [this, n](const QString& text) { m_controller.setLocationPath(n, text); });
        connect(m_refer[i], &QPushButton::clicked, this, [this, n] {
            // The controller may have changed the location's path, so the form is read again after
            // the call returns.
            m_controller.referButtonClicked(n);
            render();
        });
    }
    m_verify = new QCheckBox(loc("MESSAGE_BACKUP_CHECK"), this);
    m_verify->setObjectName(QStringLiteral("check_VerifyContents"));
    grid->addWidget(m_verify, 5, 0, 1, 2);
    connect(m_verify, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_rendering) m_controller.setVerifyContents(on);
    });
    m_backup = new QPushButton(loc("TITLE_START"), this);
    m_backup->setObjectName(QStringLiteral("button_Backup"));
    grid->addWidget(m_backup, 5, 2);
    connect(m_backup, &QPushButton::clicked, this, [this] {
        (void)m_controller.backupButtonClicked();
        render();  // the paths as written back
    });
    grid->setRowStretch(6, 1);
    // Comes last because render() uses all the fields and switches made above.
    render();
}

void HxbBackupView::render() {
    m_rendering = true;
    for (int n = 1; n <= 3; ++n) {
        const auto i = static_cast<std::size_t>(n - 1);
        m_used[i]->setChecked(m_controller.locationUsed(n));
        // Setting a text moves the cursor to the end, so a field that already matches is left
        // alone.
        if (m_paths[i]->text() != m_controller.locationPath(n)) m_paths[i]->setText(m_controller.locationPath(n));
    }
    m_verify->setChecked(m_controller.verifyContents());
    if (m_source->text() != m_controller.sourcePath()) m_source->setText(m_controller.sourcePath());
    m_rendering = false;
}
