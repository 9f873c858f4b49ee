#pragma once
// Validators of the checked text fields over the headless rules: a refused edit beeps and leaves
// the field's text as it was.
#include "app/core/TextFieldRules.h"

#include <QValidator>

#include <cstdint>

class KivCharacterLimitFormatter final : public QValidator {
    Q_OBJECT
public:
    explicit KivCharacterLimitFormatter(QObject* parent = nullptr) : QValidator(parent) {}
    void setMaxLength(std::uint64_t maxLength) { m_rule.maxLength = maxLength; }
    std::uint64_t maxLength() const { return m_rule.maxLength; }
    State validate(QString& input, int& pos) const override;

private:
    KivCharacterLimitRule m_rule;
};

class MSVolumeLabelFormatter final : public QValidator {
    Q_OBJECT
public:
    explicit MSVolumeLabelFormatter(QObject* parent = nullptr) : QValidator(parent) {}
    std::uint64_t maxLength() const { return MSVolumeLabelRule::kMaxLength; }
    // Accepted text is shown in upper case as it is typed (the cursor stays).
    State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;
};
