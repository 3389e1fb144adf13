#pragma once
// What brenvo_stack_stir hands caller verification, read and checked.

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace brenvo::stack {

struct VerifierSettings {
    std::vector<std::vector<std::uint8_t>> anchors;  // DER certificates
    std::uint64_t freshness_seconds = 60;
    std::uint64_t certificate_wait_ms = 4000;
    bool accept_service_provider_codes = false;
    std::size_t store_size = 1024;
};

// Concatenated PEM or DER certificates with P-256 keys, each as DER; the
// refusal reason otherwise.
Result<std::vector<std::vector<std::uint8_t>>, std::string> parse_trust_anchors(ByteView bytes);

}  // namespace brenvo::stack
