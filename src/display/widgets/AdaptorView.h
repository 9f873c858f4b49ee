#pragma once
// One reader in the display program's list: its type with what identifies it under it, its
// name (a field, editable in rename mode), and per slot the volume name, the card's registered
// name and an eject button; the marks that join the readers of one KW500 chain are drawn left
// of the box. Controls carry the identifiers the item is known by ("adaptorSerialField",
// "adaptorNameField", "ejectButton1", "ejectButton2", "volumeName1", "volumeName2",
// "mediaName1", "mediaName2", "Box").
#include <QFrame>
#include <QIcon>
#include <QWidget>

class AdaptorModel;
class QLabel;
class QLineEdit;
class QPushButton;

class AdaptorView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kItemHeight = 84;
    static constexpr int kBoxX = 20;
    static constexpr int kWideField = 272;

    explicit AdaptorView(AdaptorModel& model, QWidget* parent = nullptr);

    AdaptorModel& model() const { return m_model; }
    // Shows the model's values; editable: rename mode (the name field framed with its
    // placeholder, the eject buttons disabled).
    void refresh(bool editable);
    QLineEdit* nameField() const { return m_nameField; }
    QPushButton* ejectButton(int slot) const { return slot == 2 ? m_eject2 : m_eject1; }

    // What tells the reader from another of its model: its identification without the type
    // ("KR42-KR42000123" shows "KR42000123"), as the "adaptorSerialField" label.
    static QString readerSerialText(const QString& type, const QString& identification);

    // The eject glyph, drawn here.
    static QIcon ejectIcon();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AdaptorModel& m_model;
    QFrame* m_box;
    QLabel* m_typeField;
    QLabel* m_serialField;
    QLineEdit* m_nameField;
    QLabel* m_volume1;
    QLabel* m_volume2;
    QLabel* m_media1;
    QLabel* m_media2;
    QPushButton* m_eject1;
    QPushButton* m_eject2;
};
