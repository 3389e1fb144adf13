#pragma once
// SHA-384 and SHA-512 from OpenSSL (SHA-256 is the library's own, in digest.h).

#include <array>
#include <cstdint>
#include <memory>

#include "base/bytes.h"

struct evp_md_ctx_st;

namespace brenvo::crypto {

std::array<std::uint8_t, 48> sha384(ByteView data);
std::array<std::uint8_t, 64> sha512(ByteView data);

namespace detail {
// One OpenSSL digest context, created once per hasher. Allocation failure throws
// std::bad_alloc, as for any other container.
class EvpHasher {
public:
    enum class Algorithm { Sha384, Sha512 };
    explicit EvpHasher(Algorithm algorithm);
    EvpHasher(EvpHasher&&) noexcept;
    EvpHasher& operator=(EvpHasher&&) noexcept;
    ~EvpHasher();

    void update(ByteView data) noexcept;
    // Writes out.size() bytes of digest (the algorithm's full size) and restarts.
    void finish(MutableByteView out) noexcept;

private:
    struct CtxFree { void operator()(evp_md_ctx_st* ctx) const noexcept; };
    void restart() noexcept;
    Algorithm algorithm_;
    std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
};
}  // namespace detail

// Incremental hashers: update() any number of times, then finish(), after which the
// object is ready for a new message.
template <detail::EvpHasher::Algorithm A, std::size_t N>
class EvpDigest {
public:
    static constexpr std::size_t kDigestSize = N;
    EvpDigest() : h_(A) {}
    void update(ByteView data) noexcept { h_.update(data); }
    std::array<std::uint8_t, kDigestSize> finish() noexcept {
        std::array<std::uint8_t, kDigestSize> out{};
        h_.finish(out);
        return out;
    }

private:
    detail::EvpHasher h_;
};

using Sha384 = EvpDigest<detail::EvpHasher::Algorithm::Sha384, 48>;
using Sha512 = EvpDigest<detail::EvpHasher::Algorithm::Sha512, 64>;

}  // namespace brenvo::crypto
