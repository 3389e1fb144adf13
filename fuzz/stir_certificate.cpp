// DER certificates and TNAuthList: the decoder answers with a value and its
// tbs_bytes lie inside the input; every extension's TNAuthList reading is
// total; and the whole certificate check with fixed anchors never throws.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ua/stir/certificate.h"
#include "ua/stir/chain.h"
#include "ua/stir/tn_auth.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo::stir;
    const brenvo::ByteView input(data, size);
    if (auto cert = certificate::decode(input)) {
        check(cert->tbs_bytes.size() < size);
        check(std::search(input.begin(), input.end(), cert->tbs_bytes.begin(), cert->tbs_bytes.end()) != input.end());
        if (auto key = certificate::p256_key(*cert)) (void)certificate::verify_signed_by(*cert, *key, 0);
        if (cert->extensions) {
            for (const auto& e : *cert->extensions) {
                if (auto list = tn_auth::parse(e.extn_value)) {
                    check(!list->empty() && tn_auth::validate(*list));
                    (void)tn_auth::covers("12155551212", *list, true);
                }
            }
        }
    }
    if (auto list = tn_auth::parse(input)) check(tn_auth::validate(*list));

    // The input as the bundle a call points to, against one fixed anchor.
    static const std::vector<TrustAnchor> anchors = [] {
        TrustAnchor a;
        a.subject.rdns.push_back({NameAttribute{{0x55, 0x04, 0x03}, AnyValue{0x0C, {'r', 'o', 'o', 't'}}}});
        a.key = {0x04, 0x6B, 0x17, 0xD1, 0xF2, 0xE1, 0x2C, 0x42, 0x47, 0xF8, 0xBC, 0xE6, 0xE5, 0x63, 0xA4, 0x40, 0xF2,
                 0x77, 0x03, 0x7D, 0x81, 0x2D, 0xEB, 0x33, 0xA0, 0xF4, 0xA1, 0x39, 0x45, 0xD8, 0x98, 0xC2, 0x96,
                 0x4F, 0xE3, 0x42, 0xE2, 0xFE, 0x1A, 0x7F, 0x9B, 0x8E, 0xE7, 0xEB, 0x4A, 0x7C, 0x0F, 0x9E, 0x16,
                 0x2B, 0xCE, 0x33, 0x57, 0x6B, 0x31, 0x5E, 0xCE, 0xCB, 0xB6, 0x40, 0x68, 0x37, 0xBF, 0x51, 0xF5};
        return std::vector<TrustAnchor>{a};
    }();
    Passport p;
    p.iat = 1767225600;
    p.orig = "12155551212";
    p.dest.tn = {"12155551213"};
    p.signing_input = "a.b";
    p.signature[31] = 1;
    p.signature[63] = 1;
    ReplayCache cache(4);
    (void)check_certificate(p, input, anchors, 1767225600, cache, RequestKey{"k", 1});
    return 0;
}
