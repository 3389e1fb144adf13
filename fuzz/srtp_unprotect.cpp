// Arbitrary datagrams through SRTP and SRTCP unprotection with fixed keys. The
// first byte picks the suite, the MKI and RTP or RTCP; the rest is the packet.
// Beyond not crashing: a refused packet is left exactly as it came, and an
// accepted one never grows.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rtp/srtp/protect.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo::srtp;
    if (size < 1) return 0;
    const std::uint8_t selector = data[0];
    const auto suite = static_cast<SrtpSuite>((selector & 0x0F) % 7);
    const bool with_mki = (selector & 0x10) != 0;
    const bool rtcp = (selector & 0x20) != 0;
    const SuiteInfo info = suite_info(suite);
    std::vector<std::uint8_t> key(info.key_length), salt(info.salt_length);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x30 + 5 * i);
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(0x90 + 3 * i);
    SrtpParams params;
    params.suite = suite;
    if (with_mki) params.mki = new_mki(0x00072A, 3);
    SrtpSession session = new_session(params, new_master_key(key, salt), params, new_master_key(key, salt));

    std::vector<std::uint8_t> packet(data + 1, data + size);
    const std::vector<std::uint8_t> original = packet;
    // Twice: the second pass meets the receive state the first one left.
    for (int pass = 0; pass < 2; ++pass) {
        packet = original;
        auto r = rtcp ? unprotect_rtcp(session, packet) : unprotect_rtp(session, packet);
        if (r) {
            check(*r <= original.size());
        } else {
            check(packet == original);
        }
    }
    return 0;
}
