/*
 * Computes MD5 through one libcrypto context that lasts as long as its object: Update feeds it,
 * Final reads the result and restarts it, and Digest runs both on a temporary object for a single
 * text.
 */
#include "drive/MSMD5.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <string>

namespace HXB {

namespace {
EVP_MD_CTX* Context(void* context) { return static_cast<EVP_MD_CTX*>(context); }
}  // namespace

MSMD5::MSMD5() : m_context(EVP_MD_CTX_new()) {
    if (!m_context || EVP_DigestInit_ex(Context(m_context), EVP_md5(), nullptr) != 1) {
        // No destructor runs after a throwing constructor, so the context is freed here; freeing
        // null does nothing.
        EVP_MD_CTX_free(Context(m_context));
        throw std::runtime_error("MD5 is not available from libcrypto");
    }
}

MSMD5::~MSMD5() { EVP_MD_CTX_free(Context(m_context)); }

void MSMD5::Update(const void* data, std::size_t size) {
    if (size != 0) EVP_DigestUpdate(Context(m_context), data, size);
}

std::vector<std::uint8_t> MSMD5::Final() {
    std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EVP_DigestFinal_ex(Context(m_context), digest.data(), &size);
    digest.resize(size);
    // A finished context takes no more data until it is initialised again.
    EVP_DigestInit_ex(Context(m_context), EVP_md5(), nullptr);
    return digest;
}

std::vector<std::uint8_t> MSMD5::Digest(std::string_view data) {
    MSMD5 md5;
    md5.Update(data.data(), data.size());
    return md5.Final();
}

std::string MSMD5::Hex(const std::vector<std::uint8_t>& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : digest) {
        // High half first: 0x3A becomes "3a".
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0xF];
    }
    return text;
}

}  // namespace HXB
