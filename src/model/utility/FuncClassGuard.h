#pragma once
// Func_Class's exception rule, shared by its source files: an operation that meets an exception
// logs "Func_Class:<exception name><reason>" and answers its failure value.
#include "model/base/ModelLog.h"

#include <QString>

#include <exception>

namespace funcclass {

template <typename T, typename Body>
T guarded(T failure, Body body) {
    try {
        return body();
    } catch (const std::exception& e) {
        ModelLog::exception("Func_Class", QStringLiteral("std::exception"), QString::fromUtf8(e.what()));
    } catch (...) {
        ModelLog::exception("Func_Class", QStringLiteral("unknown exception"), QString());
    }
    return failure;
}

} // namespace funcclass
