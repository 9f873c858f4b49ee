/*
 * Wraps dlopen and dlsym so that a failure leaves its reason in the caller's string, which success
 * leaves untouched.
 */
#include "platform/LazyLibrary.h"

#include <dlfcn.h>

namespace platform {

namespace {

std::string loaderError(std::string fallback) {
    const char* text = ::dlerror();
    return text ? std::string(text) : fallback;
}

} // namespace

void* openLibrary(const char* soname, std::string& why) {
    void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!library) why = loaderError(std::string(soname) + ": cannot be opened");
    return library;
}

void* librarySymbol(void* library, const char* symbol, std::string& why) {
    ::dlerror();  // forget an earlier error, so the text is this lookup's
    void* address = ::dlsym(library, symbol);
    // A symbol can resolve to a null address without a loader error; it counts as missing, with
    // the fallback text.
    if (!address) why = loaderError(std::string("no symbol ") + symbol);
    return address;
}

} // namespace platform
