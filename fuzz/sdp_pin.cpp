// The certificate-pin readers on arbitrary bytes: the pin text reader and the
// DER walk to a certificate's validity. Beyond not crashing: a pin that reads
// reads again, to the same bytes, from its plain hex; the walk stays inside
// the input and gives dates from 1970 on; a check of the bytes against their
// own digest matches and reports the same dates.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/hex.h"
#include "core/sdp/pin.h"
#include "crypto/digest.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo::sdp;
    const brenvo::ByteView bytes(data, size);

    const auto pin = pin::parse(brenvo::as_text(bytes));
    if (pin) {
        const auto again = pin::parse(brenvo::hex_lower(pin->bytes));
        check(again && *again == *pin);
    } else {
        check(!pin.error().message().empty());
    }

    const auto validity = pin::read_validity(bytes);
    if (validity) check(validity->not_before >= 0 && validity->not_after >= 0);
    const CertificatePin own{brenvo::digest::sha256(bytes)};
    const auto result = pin::check_certificate(own, bytes, 1700000000);
    check(result.matches);
    check(result.not_before.has_value() == validity.has_value());
    if (validity) check(*result.not_before == validity->not_before && *result.not_after == validity->not_after);
    return 0;
}
