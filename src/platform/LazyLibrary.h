#pragma once
// Libraries that only one path of the product needs (libsystemd for the udisks2 client, ICU for
// normalising labels that are not plain ASCII) are opened with dlopen on the first use of that
// path instead of being mapped, relocated and initialised at every program start. The functions
// of such a library are kept in a table of pointers typed after the library's own header
// (decltype of each function), so the calls are checked by the compiler as direct calls are.
// A library opened this way stays loaded for the life of the process.
#include <string>

namespace platform {

// Opens the library of soname (e.g. "libsystemd.so.0"; RTLD_NOW | RTLD_LOCAL). Answers its
// handle, or nullptr with why set to the loader's reason.
void* openLibrary(const char* soname, std::string& why);

// The address of symbol in library; nullptr with why set when the library has none.
void* librarySymbol(void* library, const char* symbol, std::string& why);

// Sets function to the address of symbol, typed as the caller declared it. Answers false, with
// why set, when the library has no such symbol.
template <class Function>
bool resolveFunction(void* library, const char* symbol, Function*& function, std::string& why) {
    void* address = librarySymbol(library, symbol, why);
    function = reinterpret_cast<Function*>(address);
    return address != nullptr;
}

// A table of functions from one library, loaded when it is constructed. Construct it as a
// function's static local: the library is then opened once, on the first call, thread-safely.
template <class Table>
class LazyFunctions {
public:
    // resolve(library, table, why) fills the table, answering false (why set) when a function
    // is missing.
    template <class Resolve>
    LazyFunctions(const char* soname, Resolve resolve) {
        if (void* library = openLibrary(soname, m_why)) m_loaded = resolve(library, m_table, m_why);
    }

    // The functions, or nullptr when the library could not be loaded.
    const Table* functions() const { return m_loaded ? &m_table : nullptr; }
    // Why it could not be loaded (the loader's text, which names the library); empty when it was.
    const std::string& why() const { return m_why; }

private:
    Table m_table{};
    std::string m_why;
    bool m_loaded = false;
};

} // namespace platform
