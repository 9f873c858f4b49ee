// Libraries loaded on first use: a library or a function that is not there is answered with the
// loader's reason (which the udisks2 client passes on before the backend carries on without
// udisks2), never with a half-filled table.
#include "platform/LazyLibrary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct Strings {
    decltype(&::strlen) strlen = nullptr;
    decltype(&::strcmp) strcmp = nullptr;
};

TEST(LazyLibraryTest, ResolvesEveryFunctionOrTellsWhatIsMissing) {
    const platform::LazyFunctions<Strings> libc("libc.so.6", [](void* library, Strings& t, std::string& why) {
        return platform::resolveFunction(library, "strlen", t.strlen, why) &&
               platform::resolveFunction(library, "strcmp", t.strcmp, why);
    });
    ASSERT_NE(libc.functions(), nullptr) << libc.why();
    EXPECT_EQ(libc.functions()->strlen("ORLUNE"), 6u);
    EXPECT_TRUE(libc.why().empty());

    const platform::LazyFunctions<Strings> noSymbol("libc.so.6", [](void* library, Strings& t, std::string& why) {
        return platform::resolveFunction(library, "strlen", t.strlen, why) &&
               platform::resolveFunction(library, "orlune_no_such_function", t.strcmp, why);
    });
    EXPECT_EQ(noSymbol.functions(), nullptr);
    EXPECT_NE(noSymbol.why().find("orlune_no_such_function"), std::string::npos) << noSymbol.why();

    bool resolved = false;
    const platform::LazyFunctions<Strings> noLibrary("liborlune-no-such-library.so.0",
                                                     [&](void*, Strings&, std::string&) { return resolved = true; });
    EXPECT_EQ(noLibrary.functions(), nullptr);
    EXPECT_FALSE(resolved);
    EXPECT_NE(noLibrary.why().find("liborlune-no-such-library.so.0"), std::string::npos) << noLibrary.why();
}

} // namespace
