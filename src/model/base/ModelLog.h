#pragma once
// The model's log: each line through Qt's message handler as a warning (standard error unless
// a program or a test installs a handler of its own).
#include <QString>

class ModelLog {
public:
    static void write(const QString& line);
    // "<class>:<exception name><reason>", the line of an exception an operation caught itself.
    static void exception(const char* className, const QString& name, const QString& reason);
};
