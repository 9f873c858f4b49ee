/*
 * Each check asks a headless rule and answers Acceptable or Invalid, never Intermediate, so a
 * refused edit is dropped at once.
 */
#include "app/widgets/TextFieldValidators.h"

#include <QApplication>

QValidator::State KivCharacterLimitFormatter::validate(QString& input, int& pos) const {
    (void)pos;
    if (m_rule.isPartialStringValid(input)) return Acceptable;
    QApplication::beep();
    return Invalid;
}

QValidator::State MSVolumeLabelFormatter::validate(QString& input, int& pos) const {
    (void)pos;
    if (!MSVolumeLabelRule::isPartialStringValid(input)) {
        QApplication::beep();
        return Invalid;
    }
    // Written back through input, so the field shows the rule's form of the text.
    input = MSVolumeLabelRule::objectValue(input);
    return Acceptable;
}

void MSVolumeLabelFormatter::fixup(QString& input) const { input = MSVolumeLabelRule::objectValue(input); }
