// PASSporT JSON: the canonical text of anything read reads back to itself, and
// the claims reader answers with a value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ua/stir/json.h"
#include "ua/stir/passport.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo::stir;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto v = json::read(text)) {
        std::string canonical;
        json::write_canonical(*v, canonical);
        auto again = json::read(canonical);
        check(again.has_value());
        std::string twice;
        json::write_canonical(*again, twice);
        check(twice == canonical);
    }
    (void)read_claims(text, false);
    (void)read_claims(text, true);
    return 0;
}
