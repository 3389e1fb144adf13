/*
 * Builds SRTP test inputs that come out the same on each run: keys, parameters, sessions and
 * packets computed from a seed, a suite or a sequence number. Key lengths come from suite_info, so
 * one builder serves all the listed suites. The packet builders leave 64 spare bytes behind the
 * packet and report the real length apart, so that protecting in place has room for its trailer. A
 * caller passes all() and length to the protect call, then takes the returned length as the new
 * size.
 */
#pragma once
// Small builders for SRTP tests: keys per suite, RTP packets and RTCP compounds.

#include <cstdint>
#include <optional>
#include <vector>

#include "rtp/srtp/protect.h"
#include "rtp/srtp/session.h"

namespace brenvo::srtp::test {

inline constexpr SrtpSuite kAllSuites[] = {SrtpSuite::AesCm80,    SrtpSuite::AesCm32,       SrtpSuite::AesF8,
                                           SrtpSuite::Aes256Cm80, SrtpSuite::Aes256Cm32,    SrtpSuite::AeadAes128Gcm,
                                           SrtpSuite::AeadAes256Gcm};

// The bytes count up from a start set by the seed: seed 1 gives key 31, 32, 33 and salt 17, 20,
// 23, while seed 2 starts its key at 62. Equal seeds therefore give matching ends, and seeds 1 and
// 2 stand for a rekey.
inline SrtpMasterKey master_for(SrtpSuite suite, std::uint8_t seed = 1) {
    const SuiteInfo info = suite_info(suite);
    std::vector<std::uint8_t> key(info.key_length), salt(info.salt_length);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 31 + i);
    for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(seed * 17 + 3 * i);
    return new_master_key(key, salt);
}

inline SrtpParams params_for(SrtpSuite suite, std::optional<SrtpMki> mki = std::nullopt) {
    SrtpParams p;
    p.suite = suite;
    p.mki = mki;
    return p;
}

// A session whose inbound side accepts what its own outbound side sends.
inline SrtpSession loopback(const SrtpParams& params, std::uint8_t seed = 1) {
    return new_session(params, master_for(params.suite, seed), params, master_for(params.suite, seed));
}

// A version-2 RTP packet with room for any trailer after it.
struct Packet {
    std::vector<std::uint8_t> buffer;
    std::size_t length;

    MutableByteView all() { return buffer; }
    MutableByteView used() { return MutableByteView(buffer.data(), length); }
    std::vector<std::uint8_t> bytes() const { return {buffer.begin(), buffer.begin() + length}; }
};

inline Packet rtp_packet(std::uint16_t seq, std::uint32_t ssrc = 0x11223344, std::size_t payload = 160,
                         std::size_t csrcs = 0, bool extension = false) {
    // csrcs goes into the low four bits of the first byte, so it must stay at 15 or below.
    std::vector<std::uint8_t> p = {static_cast<std::uint8_t>(0x80 | (extension ? 0x10 : 0) | csrcs), 0x00,
                                   static_cast<std::uint8_t>(seq >> 8), static_cast<std::uint8_t>(seq), 0, 0, 0x12, 0x34,
                                   static_cast<std::uint8_t>(ssrc >> 24), static_cast<std::uint8_t>(ssrc >> 16),
                                   static_cast<std::uint8_t>(ssrc >> 8), static_cast<std::uint8_t>(ssrc)};
    for (std::size_t i = 0; i < csrcs * 4; ++i) p.push_back(static_cast<std::uint8_t>(0xC0 + i));
    if (extension) p.insert(p.end(), {0xBE, 0xDE, 0x00, 0x01, 0x10, 0xAA, 0x00, 0x00});
    // The payload depends on seq, so neighbouring packets differ in content as well as in header.
    for (std::size_t i = 0; i < payload; ++i) p.push_back(static_cast<std::uint8_t>(i * 7 + seq));
    const std::size_t length = p.size();
    p.resize(length + 64);
    return Packet{std::move(p), length};
}

// A receiver report compound (RR with one report block and an SDES CNAME).
inline Packet rtcp_packet(std::uint32_t ssrc = 0x11223344) {
    std::vector<std::uint8_t> p = {0x81, 201, 0x00, 0x07, static_cast<std::uint8_t>(ssrc >> 24),
                                   static_cast<std::uint8_t>(ssrc >> 16), static_cast<std::uint8_t>(ssrc >> 8),
                                   static_cast<std::uint8_t>(ssrc)};
    for (int i = 0; i < 24; ++i) p.push_back(static_cast<std::uint8_t>(0x40 + i));
    // The braces copy p[4] to p[7] before insert runs, so growing the vector can't disturb the
    // SSRC bytes.
    p.insert(p.end(), {0x81, 202, 0x00, 0x03, p[4], p[5], p[6], p[7], 0x01, 0x04, 'b', 'r', 'e', 'n', 0x00, 0x00});
    const std::size_t length = p.size();
    p.resize(length + 64);
    return Packet{std::move(p), length};
}

}  // namespace brenvo::srtp::test
