/*
 * Shows the controller's drives, medium and tabs, and runs the modal windows the controller asks
 * for. User actions go to the controller, whose change signals all lead to render(), which redraws
 * the whole pane from the controller's state; a widget's own state is therefore provisional until
 * the next render. m_rendering keeps the changes made by render() from being taken for the user's.
 * The dialogs write typed text straight into the controller and return a number for the button
 * pressed, while the progress window spins a local event loop until its command has finished.
 */
#include "app/widgets/HxbPaneView.h"

#include "app/core/HxbCommandRun.h"
#include "app/core/ModalScope.h"
#include "app/core/ValueTransformers.h"
#include "app/widgets/MSProgressWindow.h"
#include "app/widgets/TextFieldValidators.h"

#include "drive/wrappers/MSDriveWrapper.h"
#include "drive/wrappers/MSHxbMediaWrapper.h"
#include "drive/wrappers/MSVolumeWrapper.h"

#include "model/base/Strings.h"

#include <QButtonGroup>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTimer>
#include <QVBoxLayout>

namespace {

QString loc(const char* key) { return Strings::localized(QString::fromUtf8(key)); }

// Looks the transformer up by name; a name that is not registered gives an empty text instead of a
// call through an empty function.
QString transformed(const char* name, const QVariant& value) {
    const ValueTransformers::Function f = ValueTransformers::byName(QString::fromLatin1(name));
    return f ? f(value).toString() : QString();
}

QLabel* valueLabel(const char* name, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QPushButton* button(const QString& title, const char* name, QWidget* parent) {
    auto* b = new QPushButton(title, parent);
    b->setObjectName(QString::fromLatin1(name));
    // Inside a dialog, push buttons become auto-default and could be pressed by Enter; this
    // switches that off for the pane's buttons.
    b->setAutoDefault(false);
    return b;
}

}  // namespace

HxbPaneView::HxbPaneView(HXBController& controller, QWidget* parent) : QWidget(parent), m_controller(controller) {
    auto* top = new QHBoxLayout(this);

    // The drives.
    auto* left = new QVBoxLayout;
    auto* drivesTitle = new QLabel(loc("Drive"), this);
    left->addWidget(drivesTitle);
    m_drives = new QListWidget(this);
    m_drives->setObjectName(QStringLiteral("drivesController"));
    m_drives->setSelectionMode(QAbstractItemView::SingleSelection);
    m_drives->setMinimumWidth(200);
    left->addWidget(m_drives, 1);
    top->addLayout(left);

    auto* right = new QVBoxLayout;
    // The medium in use.
    auto* info = new QGroupBox(loc("Media"), this);
    info->setObjectName(QStringLiteral("mediaInformation"));
    auto* infoRow = new QHBoxLayout(info);
    m_icon = new QLabel(info);
    m_icon->setObjectName(QStringLiteral("mediaIcon"));
    m_icon->setFixedSize(48, 48);
    infoRow->addWidget(m_icon, 0, Qt::AlignTop);
    auto* form = new QFormLayout;
    m_model = valueLabel("modelName", info);
    m_capacity = valueLabel("wholeSize", info);
    m_mode = valueLabel("reliabilityMode", info);
    m_secureAccess = valueLabel("accessLockMode", info);
    m_life = valueLabel("lifeStatus", info);
    m_volumeLabel = valueLabel("volumeLabel", info);
    m_filesystem = valueLabel("filesystemType", info);
    form->addRow(loc("Model"), m_model);
    form->addRow(loc("Capacity"), m_capacity);
    form->addRow(loc("Operating mode"), m_mode);
    form->addRow(loc("Secure Access"), m_secureAccess);
    form->addRow(loc("Media life"), m_life);
    auto* labelRow = new QHBoxLayout;
    labelRow->addWidget(m_volumeLabel, 1);
    m_property = button(loc("Properties..."), "propertyButton", info);
    labelRow->addWidget(m_property);
    form->addRow(loc("Volume label"), labelRow);
    form->addRow(loc("File system"), m_filesystem);
    infoRow->addLayout(form, 1);
    right->addWidget(info);

    // The four tabs.
    m_segments = new QTabBar(this);
    m_segments->setObjectName(QStringLiteral("segmentedControl"));
    m_segments->setExpanding(true);
    for (const char* key :
         {"HXB_Tab_BackupTab", "HXB_Tab_OperatingModeTab", "HXB_Tab_SecureAccessTab", "HXB_Tab_FormattingTab"})
        m_segments->addTab(loc(key));
    right->addWidget(m_segments);
    // The pages must be added in the same order as the tabs above, because render() uses the one
    // selectedSegment() as index for both. Segment 2, for example, is the secure access tab and
    // also the third page added.
    m_content = new QStackedWidget(this);
    m_content->setObjectName(QStringLiteral("tabContentView"));
    m_backupView = new QLabel(loc("Backup"), m_content);  // until the backup pane is set
    m_backupView->setObjectName(QStringLiteral("backupView"));
    static_cast<QLabel*>(m_backupView)->setAlignment(Qt::AlignCenter);
    m_backupView->setEnabled(false);
    m_content->addWidget(m_backupView);
    m_content->addWidget(buildOperatingModeView());
    m_content->addWidget(buildSecureAccessView());
    m_content->addWidget(buildFormattingView());
    right->addWidget(m_content, 1);
    top->addLayout(right, 1);

    // The selection, not the current row: focus alone makes a row current without choosing it.
    connect(m_drives, &QListWidget::itemSelectionChanged, this, [this] {
        // render() clears and reselects rows itself; without this test each of those steps would
        // come back as a choice by the user.
        if (m_rendering) return;
        const QList<QListWidgetItem*> chosen = m_drives->selectedItems();
        // An empty selection is reported as -1, the same value render() reads as no drive
        // selected.
        const int row = chosen.isEmpty() ? -1 : m_drives->row(chosen.front());
        // Nothing is sent when the controller already has this row, so a selection that merely
        // follows it causes no second round.
        if (row == m_controller.selectionIndex()) return;
        // Rendered afterwards from the controller: a refused medium deselects its drive.
        QTimer::singleShot(0, this, [this, row] { m_controller.setSelectionIndex(row); });
    });
    // The click carries the user's wish and is passed on only after the mouse event has been
    // handled. With tab 0 shown and tab 2 clicked, the call for 2 is queued, the bar moves to 2,
    // currentChanged renders it back to 0, and then the controller is asked. Its segmentChanged
    // signal moves bar and page together.
    connect(m_segments, &QTabBar::tabBarClicked, this, [this](int index) {
        // A click on the bar beside the tabs arrives with index -1.
        if (index < 0) return;
        QTimer::singleShot(0, this, [this, index] { m_controller.segmentedButtonClicked(index); });
    });
    // A change without a click, such as one by the arrow keys, ends here too: the bar returns to
    // the controller's segment.
    connect(m_segments, &QTabBar::currentChanged, this, [this] {
        // The controller decides the tab (after its question); the bar follows it.
        if (!m_rendering) render();
    });
    connect(m_property, &QPushButton::clicked, this, [this] { m_controller.propertyButtonClicked(); });
    // The signals in this list must share one signature for the loop to compile. Each one redraws
    // the whole pane, so their order does not matter.
    for (auto signal : {&HXBController::drivesChanged, &HXBController::selectionChanged, &HXBController::mediaChanged,
                        &HXBController::volumeChanged, &HXBController::volumeLabelChanged,
                        &HXBController::reliabilityModeChanged})
        connect(&m_controller, signal, this, &HxbPaneView::render);
    connect(&m_controller, &HXBController::segmentChanged, this, &HxbPaneView::render);
    // Must follow the building of all pages, since render() uses their widgets without testing
    // them for null.
    render();
}

QWidget* HxbPaneView::buildOperatingModeView() {
    auto* view = new QWidget(m_content);
    view->setObjectName(QStringLiteral("operatingModeView"));
    auto* layout = new QVBoxLayout(view);
    // The group makes the three modes exclusive and gives them the ids 0 to 2, which serve
    // directly as reliability mode numbers. "Mirroring mode" is id 1, so choosing it calls
    // setReliabilityMode(1). The order of the table below therefore must not change.
    m_modes = new QButtonGroup(view);
    const struct {
        const char* title;
        const char* name;
    } modes[] = {{"Standard mode", "standardMode"},
                 {"Mirroring mode", "mirroringMode"},
                 {"High speed mode", "highSpeedWritingMode"}};
    for (int i = 0; i < 3; ++i) {
        auto* r = new QRadioButton(loc(modes[i].title), view);
        r->setObjectName(QString::fromLatin1(modes[i].name));
        m_modes->addButton(r, i);
        layout->addWidget(r);
    }
    // idClicked reports clicks only, so the setChecked() call in render() does not come back as a
    // new mode. Choosing a mode just tells the controller; the Change button below starts the
    // operation.
    connect(m_modes, &QButtonGroup::idClicked, this,
            [this](int id) { m_controller.setReliabilityMode(static_cast<quint32>(id)); });
    layout->addStretch(1);
    m_operatingModeButton = button(loc("Change"), "operatingModeButton", view);
    layout->addWidget(m_operatingModeButton, 0, Qt::AlignRight);
    connect(m_operatingModeButton, &QPushButton::clicked, this, [this] { m_controller.operatingModeButtonClicked(); });
    return view;
}

QWidget* HxbPaneView::buildSecureAccessView() {
    auto* view = new QWidget(m_content);
    view->setObjectName(QStringLiteral("secureAccessView"));
    auto* layout = new QVBoxLayout(view);
    m_secureAccessText = valueLabel("secureAccessLabel", view);
    layout->addWidget(m_secureAccessText);
    layout->addStretch(1);
    // Created without a title, because its wording depends on the medium's access lock mode and is
    // set in render().
    m_secureAccessButton = button(QString(), "secureAccessButton", view);
    layout->addWidget(m_secureAccessButton, 0, Qt::AlignRight);
    connect(m_secureAccessButton, &QPushButton::clicked, this, [this] { m_controller.secureAccessButtonClicked(); });
    return view;
}

QWidget* HxbPaneView::buildFormattingView() {
    auto* view = new QWidget(m_content);
    view->setObjectName(QStringLiteral("formattingView"));
    auto* layout = new QVBoxLayout(view);
    auto* text = new QLabel(loc("WARNING: All data on media will be erased."), view);
    text->setWordWrap(true);
    layout->addWidget(text);
    layout->addStretch(1);
    m_formatButton = button(loc("Format"), "formatButton", view);
    layout->addWidget(m_formatButton, 0, Qt::AlignRight);
    connect(m_formatButton, &QPushButton::clicked, this, [this] { m_controller.formatButtonClicked(); });
    return view;
}

void HxbPaneView::setBackupView(QWidget* view) {
    // A null view leaves the present content in place.
    if (!view) return;
    view->setObjectName(QStringLiteral("backupView"));
    // The new view takes the place of the old one, so the other pages keep their numbers: inserted
    // at 0 it pushes the old page to 1, and removing that one brings the rest back to 1, 2 and 3.
    const int index = m_content->indexOf(m_backupView);
    m_content->insertWidget(index, view);
    m_content->removeWidget(m_backupView);
    // removeWidget() only takes the page out of the stack, so it is deleted here. This also holds
    // for a view set by an earlier call: pointers to it are invalid afterwards.
    delete m_backupView;
    m_backupView = view;
    // Inserting and removing pages can change the current page; rendering puts it back on the
    // controller's segment.
    render();
}

void HxbPaneView::render() {
    // Set before the first widget is touched and cleared after the last, as the list and the tab
    // bar both signal changes made from code.
    m_rendering = true;
    // The drive list.
    QStringList names;
    for (int i = 0; i < m_controller.driveCount(); ++i) names << m_controller.driveAt(i)->driveName();
    QStringList shown;
    for (int i = 0; i < m_drives->count(); ++i) shown << m_drives->item(i)->text();
    // The list is rebuilt only when the names differ, so an ordinary refresh keeps its items and
    // scroll position.
    if (shown != names) {
        m_drives->clear();
        m_drives->addItems(names);
    }
    // A negative index means no drive. clearSelection() leaves the current row as it was, which is
    // why choices are read from the selection and not from the current row.
    if (m_controller.selectionIndex() < 0)
        m_drives->clearSelection();
    else
        m_drives->setCurrentRow(m_controller.selectionIndex());

    // The medium and its volume.
    MSHxbMediaWrapper* media = m_controller.media();
    // Medium and volume are tested separately: a medium without a volume still shows its model and
    // capacity, while label and file system show a dash and Properties is disabled.
    MSVolumeWrapper* volume = m_controller.volume();
    const QString none = QStringLiteral("-");
    m_model->setText(media ? media->modelName() : none);
    m_capacity->setText(media ? transformed("MSByteCountTransformer", QVariant::fromValue(media->wholeSize())) : none);
    m_mode->setText(media ? transformed("MSReliabilityModeTransformer", media->reliabilityMode()) : none);
    m_secureAccess->setText(media ? transformed("MSAccessLockModeTransformer", media->accessLockMode()) : none);
    // Only status 2 counts as worn; any other value of a present medium is shown as "Good".
    const bool worn = media && media->lifeStatus() == 2;
    m_life->setText(media ? (worn ? loc("Replace soon") : loc("Good")) : none);
    // The empty style sheet takes the red away again when the next medium is not worn.
    m_life->setStyleSheet(worn ? QStringLiteral("color: #b00000;") : QString());
    const QString icon = m_controller.mediaIconName();
    // The icon's name only decides whether the mark is shown; no picture is loaded here, and the
    // label shows the text "HXB" instead.
    m_icon->setText(icon.isEmpty() ? QString() : QStringLiteral("HXB"));
    m_icon->setAlignment(Qt::AlignCenter);
    m_icon->setStyleSheet(media ? QStringLiteral("border: 1px solid palette(mid); border-radius: 6px;") : QString());
    m_volumeLabel->setText(volume ? volume->volumeLabel() : none);
    m_filesystem->setText(volume ? transformed("MSFilesystemTypeTransformer", volume->filesystemType()) : none);
    m_property->setEnabled(volume != nullptr);

    // The tabs.
    m_segments->setCurrentIndex(m_controller.selectedSegment());
    // Page and bar get the same index, so they cannot drift apart.
    m_content->setCurrentIndex(m_controller.selectedSegment());
    // button() returns null for a mode that has no radio button; the checked one then stays as it
    // was.
    if (QAbstractButton* b = m_modes->button(static_cast<int>(m_controller.reliabilityMode()))) b->setChecked(true);
    for (QAbstractButton* b : m_modes->buttons()) b->setEnabled(media != nullptr);
    m_operatingModeButton->setEnabled(m_controller.isReliabilityModeChanged());
    m_secureAccessText->setText(media ? transformed("MSSecureAccessLabelTransformer", media->accessLockMode()) : QString());
    // Without a medium the button keeps a readable title but is disabled below.
    m_secureAccessButton->setText(media ? transformed("MSSecureAccessButtonTransformer", media->accessLockMode())
                                        : loc("Turn on"));
    m_secureAccessButton->setEnabled(media != nullptr);
    m_formatButton->setEnabled(media != nullptr);
    m_rendering = false;
}

// --- the pane's windows ---

int HxbPaneDialogs::runDialog(QWidget& dialog) {
    // The cast is unchecked, so callers must pass a QDialog. The parameter is a plain QWidget
    // because that is how the header declares it.
    auto& d = static_cast<QDialog&>(dialog);
    // Lives until exec() has returned, so the dispatcher's modal scope covers the whole time the
    // dialog is open.
    ModalScope scope(m_dispatcher);
    // Queued before exec() and run by the dialog's own event loop, so the hook can press buttons
    // in it. With the dialog as context, the call is dropped if the dialog goes first.
    if (onWindowShown) QTimer::singleShot(0, &d, [this, &d] { onWindowShown(d); });
    return d.exec();
}

// Returns 1 for OK, 0 for Cancel or closing, and -1 for the password reset, which the Change
// window does not offer. The passwords are not returned: they reach the controller while they are
// typed and are still there after Cancel, so the caller must go by the number.
int HxbPaneDialogs::runPasswordWindow(PasswordWindow which, HXBController& controller) {
    QDialog dialog(m_parent);
    const bool change = which == PasswordWindow::Change;
    dialog.setObjectName(change                                   ? QStringLiteral("changePasswordWindow")
                         : which == PasswordWindow::VerifyAgain ? QStringLiteral("verifyPasswordWindowAgain")
                                                                 : QStringLiteral("verifyPasswordWindow"));
    dialog.setWindowTitle(loc("Secure Access"));
    dialog.setModal(true);
    dialog.setMinimumWidth(380);
    auto* layout = new QVBoxLayout(&dialog);
    const char* message = change ? "Enter a new password twice (up to 16 letters and digits)."
                          : which == PasswordWindow::VerifyAgain
                              ? "The password is incorrect. Enter the password of the media again."
                              : "This media is protected by Secure Access. Enter its password.";
    auto* text = new QLabel(loc(message), &dialog);
    text->setObjectName(QStringLiteral("message"));
    text->setWordWrap(true);
    layout->addWidget(text);
    auto* form = new QFormLayout;
    auto* first = new QLineEdit(&dialog);
    first->setObjectName(QStringLiteral("password1"));
    first->setEchoMode(QLineEdit::Password);
    // The field starts with what the controller holds, so a password left there from an earlier
    // window appears again, masked.
    first->setText(controller.password1());
    form->addRow(loc("Password"), first);
    QLineEdit* second = nullptr;
    if (change) {
        second = new QLineEdit(&dialog);
        second->setObjectName(QStringLiteral("password2"));
        second->setEchoMode(QLineEdit::Password);
        second->setText(controller.password2());
        form->addRow(loc("Confirm"), second);
    }
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(&dialog);
    QPushButton* ok = buttons->addButton(loc("TITLE_OK"), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("okButton"));
    QPushButton* cancel = buttons->addButton(loc("TITLE_CANCEL"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    if (!change) {
        QPushButton* reset = buttons->addButton(loc("Password reset"), QDialogButtonBox::ResetRole);
        reset->setObjectName(QStringLiteral("alternateButton"));
        // -1 is neither Accepted (1) nor Rejected (0), so the reset stays distinct from both in
        // the result of exec().
        QObject::connect(reset, &QPushButton::clicked, &dialog, [&dialog] { dialog.done(-1); });
    }
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // Captures local variables by reference, which works because the dialog is run and closed
    // within this method. The passwords are stored first, since the state of OK is then asked of
    // the controller: the Change window relies on isEmptyPassword(), the others on a non-empty
    // first field.
    const auto update = [&] {
        controller.setPassword1(first->text());
        if (second) controller.setPassword2(second->text());
        ok->setEnabled(change ? !controller.isEmptyPassword() : !controller.password1().isEmpty());
    };
    QObject::connect(first, &QLineEdit::textChanged, &dialog, update);
    if (second) QObject::connect(second, &QLineEdit::textChanged, &dialog, update);
    // Sets OK for the initial texts, as textChanged has not fired yet.
    update();
    ok->setDefault(true);
    const int code = runDialog(dialog);
    // Translates the dialog's code into the three results; a code other than Accepted and -1
    // counts as cancelled.
    return code == QDialog::Accepted ? 1 : code == -1 ? -1 : 0;
}

// Returns 1 for OK and 0 otherwise. Each change of the label goes to the controller at once and is
// not taken back on Cancel, so only the result tells whether the user confirmed it.
int HxbPaneDialogs::runPropertyWindow(HXBController& controller) {
    QDialog dialog(m_parent);
    dialog.setObjectName(QStringLiteral("propertyWindow"));
    dialog.setWindowTitle(loc("Volume label"));
    dialog.setModal(true);
    dialog.setMinimumWidth(340);
    auto* layout = new QFormLayout(&dialog);
    auto* label = new QLineEdit(controller.volumeLabel(), &dialog);
    label->setObjectName(QStringLiteral("volumeLabel"));
    // setValidator() does not take ownership; the formatter is deleted with the field because the
    // field is its parent.
    label->setValidator(new MSVolumeLabelFormatter(label));
    layout->addRow(loc("Volume label"), label);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(loc("TITLE_OK"));
    buttons->button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("okButton"));
    buttons->button(QDialogButtonBox::Cancel)->setText(loc("TITLE_CANCEL"));
    buttons->button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("cancelButton"));
    layout->addRow(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // Connected after the field got its first text, so a label left untouched is not written back.
    QObject::connect(label, &QLineEdit::textChanged, &dialog, [&controller](const QString& t) { controller.setVolumeLabel(t); });
    return runDialog(dialog) == QDialog::Accepted ? 1 : 0;
}

namespace {

// Cancel in the progress window goes to the command, which passes it to the medium.
class CancelToRun final : public MSProgressWindowDelegate {
public:
    // Keeps only a reference, so the run must outlive this object.
    explicit CancelToRun(HxbCommandRun& run) : m_run(run) {}
    void progressWindowDidUserCancel(MSProgressWindow*, QObject*) override { m_run.cancel(); }

private:
    HxbCommandRun& m_run;
};

}  // namespace

// Blocks until the command has finished, while the local loop keeps the window drawn and Cancel
// working. Cancel only passes the request on; the window stays until the run reports finished.
void HxbPaneDialogs::runProgress(HxbCommandRun& run) {
    MSProgressWindow window(run.title(), run.cancellable(), &m_dispatcher);
    window.window()->setObjectName(QStringLiteral("progressWindow"));
    window.setInformation(run.information());
    window.setMinValue(0);
    window.setMaxValue(100);
    window.setDoubleValue(0);
    CancelToRun cancel(run);
    window.setDelegate(&cancel);
    // Serves as context for both connections, so they end with it. Declared after the window, it
    // is destroyed first, and the progress lambda cannot meet a window that is gone.
    QEventLoop loop;
    QObject::connect(&run, &HxbCommandRun::progressChanged, &loop, [&window](double p) { window.setDoubleValue(p); });
    QObject::connect(&run, &HxbCommandRun::finished, &loop, &QEventLoop::quit);
    window.makeKeyAndOrderFront();
    if (!run.cancellable()) window.startAnimation();
    if (onWindowShown) QTimer::singleShot(0, window.window(), [this, &window] { onWindowShown(*window.window()); });
    // Started only when the connections are in place, so that no progress or finish is missed.
    run.start();
    // A run that ends within start() has already sent its signal, and quit() has no effect on a
    // loop that is not running; entering it then would wait forever.
    if (!run.isFinished()) loop.exec();
    window.stopAnimation();
    // The delegate is a local object destroyed before the window, so it is detached first.
    window.setDelegate(nullptr);
    window.close();
}
