/*
 * Gives the layer's root class its default text and prints whatever text the object answers with.
 */
#include "drive/MSObject.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace HXB {

MSObject::~MSObject() = default;

std::string MSObject::Description() const {
    const char* mangled = typeid(const MSObject*).name();
    int status = 0;
    // The demangler allocates its result with malloc, so it must go back through std::free.
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                    std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(mangled);
}

void MSObject::Show() const { std::printf("%s\n", Description().c_str()); }

}  // namespace HXB
