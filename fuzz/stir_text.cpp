// The INVITE's Date and the verstat of an identity: total, and a Date that
// reads lies at or after 1970 and within the calendar's reach.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ua/stir/passport.h"
#include "ua/stir/verify.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo::stir;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto t = read_date_value(text)) check(*t < 10000ull * 366 * 86400);
    if (auto v = read_verstat(text, true)) check(v->kind != Verstat::Kind::Other || !v->other.empty());
    check(!read_verstat(text, false).has_value());
    (void)read_origid(text);
    (void)canonical_uri(text);
    (void)canonical_number(text);
    return 0;
}
