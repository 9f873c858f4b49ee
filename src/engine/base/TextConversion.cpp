#include "engine/base/TextConversion.h"

#include "engine/base/EngineUtil.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cerrno>
#include <climits>
#include <iconv.h>
#include <vector>

namespace kivutill {

namespace {

[[noreturn]] void raiseIconv(int err) { KIV_THROW(KIV_ERR_ICONV, "iconv error errno=%d", err); }

int32_t checkedLength(std::size_t n) {
    if (n > static_cast<std::size_t>(INT32_MAX / 4))
        raiseIconv(E2BIG);
    return static_cast<int32_t>(n);
}

// UTF-8 -> NFC UTF-8. Ill-formed input (bad sequences, overlongs, encoded surrogates) is
// refused with EILSEQ.
std::string normaliseToNfc(const std::string& utf8) {
    if (utf8.empty())
        return {};
    const int32_t inLength = checkedLength(utf8.size());

    UErrorCode status = U_ZERO_ERROR;
    int32_t utf16Length = 0;
    u_strFromUTF8(nullptr, 0, &utf16Length, utf8.data(), inLength, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        raiseIconv(EILSEQ);
    std::vector<UChar> utf16(static_cast<std::size_t>(utf16Length) + 1);
    status = U_ZERO_ERROR;
    u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &utf16Length, utf8.data(), inLength, &status);
    if (U_FAILURE(status))
        raiseIconv(EILSEQ);

    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status))
        raiseIconv(EINVAL);
    // NFC can grow text up to threefold.
    std::vector<UChar> composed(static_cast<std::size_t>(utf16Length) * 3 + 1);
    const int32_t composedLength = unorm2_normalize(nfc, utf16.data(), utf16Length, composed.data(),
                                                    static_cast<int32_t>(composed.size()), &status);
    if (U_FAILURE(status))
        raiseIconv(EILSEQ);

    int32_t outLength = 0;
    std::string out(static_cast<std::size_t>(composedLength) * 3 + 1, '\0');
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &outLength, composed.data(), composedLength, &status);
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

std::string convertText(const std::string& utf8, const char* toEncoding) {
    const std::string composed = normaliseToNfc(utf8);

    iconv_t cd = iconv_open(toEncoding ? toEncoding : "", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        const int err = errno;
        KIV_THROW(KIV_ERR_ICONV, "iconv_open error errno=%d", err);
    }
    IconvHandle handle(cd);

    std::string out(composed.size() * 4 + 16, '\0');
    std::string input = composed;  // iconv takes a non-const input pointer
    char* in = input.data();
    std::size_t inLeft = input.size();
    std::size_t produced = 0;
    for (bool flushing = false;;) {
        char* outPtr = out.data() + produced;
        std::size_t outLeft = out.size() - produced;
        const std::size_t result =
            flushing ? iconv(handle.get(), nullptr, nullptr, &outPtr, &outLeft) : iconv(handle.get(), &in, &inLeft,
                                                                                        &outPtr, &outLeft);
        const int err = errno;
        produced = out.size() - outLeft;
        if (result != static_cast<std::size_t>(-1)) {
            if (flushing)
                break;
            flushing = true;  // write any closing shift sequence
            continue;
        }
        if (err != E2BIG)
            raiseIconv(err);
        out.resize(out.size() * 2);
    }
    out.resize(produced);
    return out;
}

} // namespace kivutill
