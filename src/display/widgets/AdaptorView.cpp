/*
 * Turns one reader's model into a boxed row of controls. The constructor builds the controls once
 * and sends name edits and eject clicks straight to the model; refresh() copies the model's values
 * back into them. Nothing here listens to the model, so a change shows only when the owner calls
 * refresh(). The row keeps a plain reference and reads the model again on each paint for the chain
 * marks, so the model must still be there whenever the row is visible.
 */
#include "display/widgets/AdaptorView.h"

#include "display/core/AdaptorModel.h"
#include "display/core/CascadeGeometry.h"
#include "display/core/DisplayStrings.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QTransform>

namespace {

QLabel* label(const char* id, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setObjectName(QString::fromLatin1(id));
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

} // namespace

// The hyphen is part of the prefix, so type KR42 does not cut an identification that starts with
// KR42000123. One without the prefix comes back whole.
QString AdaptorView::readerSerialText(const QString& type, const QString& identification) {
    const QString prefix = type + QLatin1Char('-');
    return identification.startsWith(prefix) ? identification.mid(prefix.size()) : identification;
}

// Painted on a 32 by 32 pixmap: the triangle runs from y 5 down to 19, then 4 pixels stay free
// above the bar at 23 to 27.
QIcon AdaptorView::ejectIcon() {
    QPixmap pixmap(32, 32);
    // A new pixmap's content is undefined, so it is cleared before painting.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(64, 64, 64));
    QPainterPath triangle;
    triangle.moveTo(16, 5);
    triangle.lineTo(28, 19);
    triangle.lineTo(4, 19);
    triangle.closeSubpath();
    p.drawPath(triangle);
    p.drawRect(QRectF(4, 23, 24, 4));
    return QIcon(pixmap);
}

AdaptorView::AdaptorView(AdaptorModel& model, QWidget* parent) : QWidget(parent), m_model(model) {
    setFixedHeight(kItemHeight);
    auto* outer = new QHBoxLayout(this);
    // The wide left margin keeps a strip of kBoxX pixels free of the box, where paintEvent() draws
    // the marks.
    outer->setContentsMargins(kBoxX, 4, 4, 4);
    m_box = new QFrame(this);
    m_box->setObjectName(QStringLiteral("Box"));
    m_box->setFrameShape(QFrame::StyledPanel);
    outer->addWidget(m_box);

    auto* grid = new QGridLayout(m_box);
    grid->setContentsMargins(8, 4, 8, 4);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(2);
    m_typeField = label("mAdaptorTypeField", m_box);
    m_typeField->setMinimumWidth(56);
    QFont bold = m_typeField->font();
    bold.setBold(true);
    m_typeField->setFont(bold);
    // Readers of one model side by side are told apart by what identifies them (the USB serial
    // number, the Thunderbolt unit's GUID).
    m_serialField = label("adaptorSerialField", m_box);
    QFont small = m_serialField->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    m_serialField->setFont(small);
    m_serialField->setForegroundRole(QPalette::PlaceholderText);
    m_nameField = new QLineEdit(m_box);
    m_nameField->setObjectName(QStringLiteral("adaptorNameField"));
    m_volume1 = label("volumeName1", m_box);
    m_volume2 = label("volumeName2", m_box);
    m_media1 = label("mediaName1", m_box);
    m_media2 = label("mediaName2", m_box);
    m_eject1 = new QPushButton(ejectIcon(), QString(), m_box);
    m_eject1->setObjectName(QStringLiteral("ejectButton1"));
    m_eject2 = new QPushButton(ejectIcon(), QString(), m_box);
    m_eject2->setObjectName(QStringLiteral("ejectButton2"));
    for (QPushButton* b : {m_eject1, m_eject2}) {
        b->setToolTip(DisplayStrings::localized(QStringLiteral("Eject")));
        b->setFixedSize(28, 24);
    }
    // Column 0 holds type and serial, 1 and 3 the texts of slots 1 and 2, 2 and 4 their eject
    // buttons, which span both text rows.
    grid->addWidget(m_typeField, 0, 0, 1, 1);
    grid->addWidget(m_serialField, 1, 0, 2, 1, Qt::AlignTop);
    grid->addWidget(m_nameField, 0, 1, 1, 4);
    grid->addWidget(m_volume1, 1, 1);
    grid->addWidget(m_eject1, 1, 2, 2, 1);
    grid->addWidget(m_volume2, 1, 3);
    grid->addWidget(m_eject2, 1, 4, 2, 1);
    grid->addWidget(m_media1, 2, 1);
    grid->addWidget(m_media2, 2, 3);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);

    // textEdited fires for the user's typing but not for setText(), so refresh() can fill the
    // field without writing the name back to the model.
    connect(m_nameField, &QLineEdit::textEdited, this, [this](const QString& text) { m_model.setAdaptorName(text); });
    connect(m_eject1, &QPushButton::clicked, this, [this] { m_model.ejectMedia1(); });
    connect(m_eject2, &QPushButton::clicked, this, [this] { m_model.ejectMedia2(); });
}

void AdaptorView::refresh(bool editable) {
    m_typeField->setText(m_model.adaptorTypeName());
    m_serialField->setText(readerSerialText(m_model.adaptorTypeName(), m_model.identificationId()));
    // setText() moves the cursor to the end and drops the undo history, so an unchanged name is
    // left alone while the user types.
    if (m_nameField->text() != m_model.adaptorName()) m_nameField->setText(m_model.adaptorName());
    m_nameField->setReadOnly(!editable);
    m_nameField->setFrame(editable);
    m_nameField->setPlaceholderText(editable ? DisplayStrings::localized(QStringLiteral("MaxNameLength")) : QString());
    m_nameField->setStyleSheet(editable ? QString() : QStringLiteral("QLineEdit { background: transparent; }"));
    m_volume1->setText(m_model.volumeName1());
    m_volume2->setText(m_model.volumeName2());
    m_media1->setText(m_model.mediaName1());
    m_media2->setText(m_model.mediaName2());
    m_eject1->setVisible(m_model.ejectable1());
    m_eject2->setVisible(m_model.ejectable2());
    // A slot's button rests while its eject runs.
    m_eject1->setEnabled(!editable && !m_model.ejecting(m_model.ejectSlot(1)));
    m_eject2->setEnabled(!editable && !m_model.ejecting(m_model.ejectSlot(2)));
    // Without the first eject button its column takes the room.
    const int wide = m_model.ejectable1() ? 0 : kWideField;
    // Zero lifts the 272 pixel minimum again once the button is back.
    m_volume1->setMinimumWidth(wide);
    m_media1->setMinimumWidth(wide);
    update();
}

void AdaptorView::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    // The marks are worked out with y upwards from the item's bottom edge.
    const QRectF box = m_box->geometry();
    const QRectF boxUp(box.x(), height() - box.bottom() - 1, box.width(), box.height());
    const CascadeMarks marks = cascadeMarks(boxUp, m_model.cascadeCount(), m_model.cascadeNumber());
    QPainter p(this);
    // Maps y to height() - y: with the fixed height of 84, y 0 lands on the bottom edge and y 84
    // on the top.
    p.setTransform(QTransform(1, 0, 0, -1, 0, height()));
    const QColor grey(96, 96, 96);
    p.setPen(QPen(grey, 1.0));
    p.drawLine(marks.line);
    if (marks.bar) p.fillRect(*marks.bar, grey);
}
