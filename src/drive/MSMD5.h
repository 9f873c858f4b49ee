#pragma once
// MD5 digests (RFC 1321) through libcrypto's EVP interface, for the backup's verification.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace HXB {

class MSMD5 {
public:
    static constexpr std::size_t kDigestBytes = 16;

    MSMD5();  // throws std::runtime_error when libcrypto cannot make an MD5 context
    ~MSMD5();
    MSMD5(const MSMD5&) = delete;
    MSMD5& operator=(const MSMD5&) = delete;

    void Update(const void* data, std::size_t size);
    // The digest of everything given since construction or the last Final; starts anew.
    std::vector<std::uint8_t> Final();

    static std::vector<std::uint8_t> Digest(std::string_view data);
    static std::string Hex(const std::vector<std::uint8_t>& digest);

private:
    void* m_context;  // EVP_MD_CTX
};

}  // namespace HXB
