/*
 * Joins byte pieces with colons in a secret buffer sized beforehand, so it never regrows and
 * leaves old copies behind.
 */
#include "core/auth/secret.h"

#include <cstring>

namespace brenvo::auth::secret {

SecretBytes join(std::initializer_list<ByteView> pieces) {
    std::size_t total = pieces.size() == 0 ? 0 : pieces.size() - 1;
    for (const ByteView p : pieces) total += p.size();
    SecretBytes out(total);
    std::uint8_t* at = out.mutable_view().data();
    bool first = true;
    for (const ByteView p : pieces) {
        if (!first) *at++ = ':';
        first = false;
        // memcpy must not get a null pointer, even for zero bytes.
        if (!p.empty()) std::memcpy(at, p.data(), p.size());
        at += p.size();
    }
    return out;
}

}  // namespace brenvo::auth::secret
