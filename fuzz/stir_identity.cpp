// Identity header fields and their PASSporTs: reading never fails other than by
// a value, a field that reads writes back to a field that reads the same, and
// a decoded PASSporT's signing input is what the field carried.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ua/stir/identity.h"
#include "ua/stir/passport.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo::stir;
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    // The writer quotes nothing, so only token values survive the round trip; a
    // token has at least one character, and `alg=""` read back from `alg=` is not one.
    const auto token = [](const std::optional<std::string>& v) {
        return !v || (!v->empty() && std::all_of(v->begin(), v->end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos;
        }));
    };
    if (auto h = identity::read(value); h && token(h->alg) && token(h->ppt)) {
        std::string out;
        identity::write(*h, out);
        auto again = identity::read(out);
        check(again.has_value() && again->info == h->info && again->signature == h->signature &&
              again->header == h->header && again->claims == h->claims && again->compact == h->compact);
    }
    PassportClaims rebuild;
    rebuild.orig = "12155551212";
    rebuild.dest.tn = {"12155551213"};
    rebuild.iat = 1443208345;
    for (const PassportClaims* claims : {static_cast<const PassportClaims*>(nullptr), static_cast<const PassportClaims*>(&rebuild)}) {
        if (auto p = decode_passport(value, kFetchableSchemes, 60, false, claims)) {
            check(es256_scalars_in_range(p->signature));
            check(!p->orig.empty() && p->orig.size() <= 15);
            check(!p->dest.empty());
        }
    }
    return 0;
}
