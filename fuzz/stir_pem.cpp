// PEM and DER bundles, trust anchors and signing keys: every reader answers
// with a value within its limits.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ua/stir/chain.h"
#include "ua/stir/pem.h"
#include "ua/stir/signer.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo::stir;
    const brenvo::ByteView input(data, size);
    if (auto bundle = pem::read_bundle(input, kMaxBundleBytes, kMaxBundleCertificates)) {
        check(!bundle->empty() && bundle->size() <= kMaxBundleCertificates);
        // Only DER input is split at SEQUENCE elements; a PEM block's body is
        // passed on as it decodes (the certificate decoder finds out the rest).
        std::size_t start = 0;
        while (start < size && (data[start] == '\t' || data[start] == '\n' || data[start] == '\f' ||
                                data[start] == '\r' || data[start] == ' ')) {
            ++start;
        }
        if (start < size && data[start] == 0x30) {
            for (const auto& c : *bundle) check(!c.empty() && c[0] == 0x30);
        }
    }
    std::vector<TrustAnchor> anchors;
    if (auto n = read_trust_anchors(input, anchors)) check(*n == anchors.size());
    if (auto s = signer::read_key(input, "https://cert.example/k")) check((*s)->private_key.size() == 32);
    return 0;
}
