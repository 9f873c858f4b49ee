#include "engine/base/TextConversion.h"

#include "engine/base/EngineUtil.h"
#include "platform/LazyLibrary.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>
#include <unicode/uvernum.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <iconv.h>
#include <vector>

namespace kivutill {

namespace {

// The ICU functions used here. ICU's header renames each one to its versioned symbol
// (u_strFromUTF8 -> u_strFromUTF8_72), so the members, the calls and the names looked up are
// those of the ICU this is built against, from the library of the same version.
#define ORLUNE_ICU_FUNCTIONS(X)                                                                                        \
    X(u_strFromUTF8)                                                                                                   \
    X(u_strToUTF8)                                                                                                     \
    X(u_strToUTF8WithSub)                                                                                              \
    X(unorm2_getNFCInstance)                                                                                           \
    X(unorm2_getNFDInstance)                                                                                           \
    X(unorm2_normalize)
#define ORLUNE_ICU_SYMBOL_TEXT(symbol) #symbol
#define ORLUNE_ICU_SYMBOL(function) ORLUNE_ICU_SYMBOL_TEXT(function)

struct Icu {
#define ORLUNE_ICU_MEMBER(function) decltype(&::function) function = nullptr;
    ORLUNE_ICU_FUNCTIONS(ORLUNE_ICU_MEMBER)
#undef ORLUNE_ICU_MEMBER
};

bool resolveIcu(void* library, Icu& table, std::string& why) {
#define ORLUNE_ICU_RESOLVE(function)                                                                                   \
    &&platform::resolveFunction(library, ORLUNE_ICU_SYMBOL(function), table.function, why)
    return true ORLUNE_ICU_FUNCTIONS(ORLUNE_ICU_RESOLVE);
#undef ORLUNE_ICU_RESOLVE
}

// ICU's common library, loaded on the first text that is not plain ASCII; nullptr when it
// cannot be loaded.
const Icu* icu() {
    static const platform::LazyFunctions<Icu> loaded("libicuuc.so." U_ICU_VERSION_SHORT, resolveIcu);
    return loaded.functions();
}

template <class Unit>
bool isAscii(const Unit* text, std::size_t count) {
    return std::all_of(text, text + count, [](Unit u) { return static_cast<std::uint32_t>(u) < 0x80; });
}

[[noreturn]] void raiseIconv(int err) { KIV_THROW(KIV_ERR_ICONV, "iconv error errno=%d", err); }

int32_t checkedLength(std::size_t n) {
    if (n > static_cast<std::size_t>(INT32_MAX / 4))
        raiseIconv(E2BIG);
    return static_cast<int32_t>(n);
}

// UTF-8 -> UTF-16 in the normal form of decompose (NFC when false, NFD when true). Ill-formed
// input (bad sequences, overlongs, encoded surrogates) is refused with EILSEQ.
std::vector<UChar> normalisedUtf16(const Icu& lib, const std::string& utf8, bool decompose) {
    const int32_t inLength = checkedLength(utf8.size());
    UErrorCode status = U_ZERO_ERROR;
    int32_t utf16Length = 0;
    lib.u_strFromUTF8(nullptr, 0, &utf16Length, utf8.data(), inLength, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        raiseIconv(EILSEQ);
    std::vector<UChar> utf16(static_cast<std::size_t>(utf16Length) + 1);
    status = U_ZERO_ERROR;
    lib.u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16Length, utf8.data(), inLength, &status);
    if (U_FAILURE(status))
        raiseIconv(EILSEQ);

    const UNormalizer2* form = decompose ? lib.unorm2_getNFDInstance(&status) : lib.unorm2_getNFCInstance(&status);
    if (U_FAILURE(status))
        raiseIconv(EINVAL);
    // NFC can grow text up to threefold, NFD up to fourfold per unit (and no more than 18 units
    // for one code point); a buffer too small is reported and the call repeated.
    std::vector<UChar> normal(static_cast<std::size_t>(utf16Length) * 4 + 1);
    int32_t normalLength = lib.unorm2_normalize(form, utf16.data(), utf16Length, normal.data(),
                                                static_cast<int32_t>(normal.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        normal.resize(static_cast<std::size_t>(normalLength) + 1);
        status = U_ZERO_ERROR;
        normalLength = lib.unorm2_normalize(form, utf16.data(), utf16Length, normal.data(),
                                            static_cast<int32_t>(normal.size()), &status);
    }
    if (U_FAILURE(status))
        raiseIconv(EILSEQ);
    normal.resize(static_cast<std::size_t>(normalLength));
    return normal;
}

// UTF-8 -> NFC UTF-8. Ill-formed input is refused with EILSEQ.
std::string normaliseToNfc(const std::string& utf8) {
    if (isAscii(utf8.data(), utf8.size()))
        return utf8;  // NFC already (the empty text too)
    const Icu* const lib = icu();
    if (!lib)
        raiseIconv(ELIBACC);
    const std::vector<UChar> composed = normalisedUtf16(*lib, utf8, false);
    UErrorCode status = U_ZERO_ERROR;
    int32_t outLength = 0;
    std::string out(composed.size() * 3 + 1, '\0');
    lib->u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &outLength, composed.data(),
                     static_cast<int32_t>(composed.size()), &status);
    if (U_FAILURE(status))
        raiseIconv(EILSEQ);
    out.resize(static_cast<std::size_t>(outLength));
    return out;
}

class IconvHandle {
public:
    explicit IconvHandle(iconv_t cd) : m_cd(cd) {}
    ~IconvHandle() { iconv_close(m_cd); }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;
    iconv_t get() const { return m_cd; }

private:
    iconv_t m_cd;
};

} // namespace

std::optional<std::string> utf8ForMessages(const char16_t* units, std::size_t count) {
    if (isAscii(units, count))
        return std::string(units, units + count);
    const Icu* const lib = icu();
    if (!lib || count > static_cast<std::size_t>(INT32_MAX / 3))
        return std::nullopt;
    std::string out(count * 3 + 1, '\0');  // at most 3 bytes per unit (4 per surrogate pair)
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    lib->u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, units, static_cast<int32_t>(count),
                            0xFFFD, nullptr, &status);
    if (U_FAILURE(status))
        return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::u16string decomposedUtf16(const std::string& utf8) {
    if (isAscii(utf8.data(), utf8.size())) {
        checkedLength(utf8.size());
        return std::u16string(utf8.begin(), utf8.end());  // NFD already
    }
    const Icu* const lib = icu();
    if (!lib)
        raiseIconv(ELIBACC);
    const std::vector<UChar> decomposed = normalisedUtf16(*lib, utf8, true);
    return std::u16string(decomposed.begin(), decomposed.end());
}

std::string convertText(const std::string& utf8, const char* toEncoding) {
    // Plain ASCII into UTF-16LE (an exFAT label): each byte is its unit, as iconv gives it,
    // without loading iconv's UTF-16 module.
    if (toEncoding && std::strcmp(toEncoding, "UTF-16LE") == 0 && isAscii(utf8.data(), utf8.size())) {
        std::string out(utf8.size() * 2, '\0');
        for (std::size_t i = 0; i < utf8.size(); ++i) out[2 * i] = utf8[i];
        return out;
    }
    const std::string composed = normaliseToNfc(utf8);

    iconv_t cd = iconv_open(toEncoding ? toEncoding : "", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        const int err = errno;
        KIV_THROW(KIV_ERR_ICONV, "iconv_open error errno=%d", err);
    }
    IconvHandle handle(cd);

    // The whole text in one call, so that iconv's count of irreversible conversions covers all
    // of it: a character the target cannot hold as it stands (one a "//TRANSLIT" target would
    // replace by "?" or by a look-alike) refuses the text. Too small an output starts over.
    std::string out(composed.size() * 4 + 16, '\0');
    std::size_t produced = 0;
    for (;;) {
        iconv(handle.get(), nullptr, nullptr, nullptr, nullptr);  // initial state
        std::string input = composed;  // iconv takes a non-const input pointer
        char* in = input.data();
        std::size_t inLeft = input.size();
        char* outPtr = out.data();
        std::size_t outLeft = out.size();
        std::size_t result = iconv(handle.get(), &in, &inLeft, &outPtr, &outLeft);
        if (result != static_cast<std::size_t>(-1) && result != 0)
            raiseIconv(EILSEQ);
        if (result != static_cast<std::size_t>(-1))
            result = iconv(handle.get(), nullptr, nullptr, &outPtr, &outLeft);  // any closing shift sequence
        const int err = errno;
        if (result != static_cast<std::size_t>(-1)) {
            produced = out.size() - outLeft;
            break;
        }
        if (err != E2BIG)
            raiseIconv(err);
        out.resize(out.size() * 2);
    }
    out.resize(produced);
    return out;
}

} // namespace kivutill
