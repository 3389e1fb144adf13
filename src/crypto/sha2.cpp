/*
 * Computes SHA-384 and SHA-512 through OpenSSL's EVP interface. The free functions hash a whole
 * view in one call, while EvpHasher keeps one context that is initialised at construction and
 * again after each digest, so update may follow finish directly. Setup failures throw
 * std::bad_alloc; later ones are only asserted.
 */
#include "crypto/sha2.h"

#include <cassert>
#include <new>

#include <openssl/evp.h>

namespace brenvo::crypto {

namespace {

const EVP_MD* md_of(detail::EvpHasher::Algorithm algorithm) noexcept {
    switch (algorithm) {
        case detail::EvpHasher::Algorithm::Sha384: return EVP_sha384();
        case detail::EvpHasher::Algorithm::Sha512: return EVP_sha512();
    }
    return nullptr;
}

// N must be the digest size of md, which the len check confirms after the call.
template <std::size_t N>
std::array<std::uint8_t, N> one_shot(ByteView data, const EVP_MD* md) {
    std::array<std::uint8_t, N> out{};
    unsigned int len = 0;
    // Fails only when out of memory; that is reported like any other allocation failure.
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
        throw std::bad_alloc();
    }
    return out;
}

}  // namespace

std::array<std::uint8_t, 48> sha384(ByteView data) { return one_shot<48>(data, EVP_sha384()); }
std::array<std::uint8_t, 64> sha512(ByteView data) { return one_shot<64>(data, EVP_sha512()); }

namespace detail {

void EvpHasher::CtxFree::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

EvpHasher::EvpHasher(Algorithm algorithm) : algorithm_(algorithm), ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md_of(algorithm_), nullptr) != 1) throw std::bad_alloc();
}
// Moving hands over the context and leaves the source with a null ctx_, so the source must be
// assigned to before it hashes again.
EvpHasher::EvpHasher(EvpHasher&&) noexcept = default;
EvpHasher& EvpHasher::operator=(EvpHasher&&) noexcept = default;
EvpHasher::~EvpHasher() = default;

void EvpHasher::update(ByteView data) noexcept {
    if (data.empty()) return;
    [[maybe_unused]] const int ok = EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
    assert(ok == 1);
}

// OpenSSL writes the algorithm's full digest whatever out.size() is, so the caller must pass a
// view of exactly that size.
void EvpHasher::finish(MutableByteView out) noexcept {
    assert(out.size() == static_cast<std::size_t>(EVP_MD_get_size(md_of(algorithm_))));
    unsigned int len = 0;
    [[maybe_unused]] const int ok = EVP_DigestFinal_ex(ctx_.get(), out.data(), &len);
    assert(ok == 1 && len == out.size());
    // A finalised context accepts no more data until it is initialised again.
    restart();
}

void EvpHasher::restart() noexcept {
    // Re-initialising an existing context with the same digest allocates nothing.
    [[maybe_unused]] const int ok = EVP_DigestInit_ex(ctx_.get(), md_of(algorithm_), nullptr);
    assert(ok == 1);
}

}  // namespace detail
}  // namespace brenvo::crypto
