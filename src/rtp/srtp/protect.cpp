/*
 * Protects RTP and RTCP packets in place and undoes it, adding or checking the trailer behind the
 * packet. Each direction checks limits and sizes, settles the packet index, gets the session keys
 * for that index, and then takes either the AEAD path or the keystream and MAC path. The index
 * feeds the key choice and the IV or nonce, so it must be known before any cipher work. Send
 * counters move only once a packet is finished; a receiver stores new keys, replay state and
 * counts only after the packet has passed its checks and been decrypted.
 */
#include "rtp/srtp/protect.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/core.h>

#include "base/secret.h"
#include "rtp/wire.h"

namespace brenvo::srtp {

std::string_view to_string(SrtpError::Kind kind) noexcept {
    switch (kind) {
        case SrtpError::Kind::TooShort: return "TooShort";
        case SrtpError::Kind::BadHeader: return "BadHeader";
        case SrtpError::Kind::BufferTooSmall: return "BufferTooSmall";
        case SrtpError::Kind::Replayed: return "Replayed";
        case SrtpError::Kind::AuthenticationFailed: return "AuthenticationFailed";
        case SrtpError::Kind::MkiMismatch: return "MkiMismatch";
        case SrtpError::Kind::KeyLifetimeExhausted: return "KeyLifetimeExhausted";
        case SrtpError::Kind::CipherFailed: return "CipherFailed";
        case SrtpError::Kind::SequenceNotAdvancing: return "SequenceNotAdvancing";
        case SrtpError::Kind::NoKeys: return "NoKeys";
    }
    return "?";
}

std::string SrtpError::message() const {
    switch (kind) {
        case Kind::TooShort: return fmt::format("packet too short ({} bytes)", length);
        case Kind::BadHeader: return "bad RTP header";
        case Kind::BufferTooSmall: return fmt::format("buffer too small: {} bytes needed, {} available", needed, available);
        case Kind::Replayed: return "replayed packet";
        case Kind::AuthenticationFailed: return "authentication failed";
        case Kind::MkiMismatch: return "MKI mismatch";
        case Kind::KeyLifetimeExhausted: return "key lifetime exhausted";
        case Kind::CipherFailed: return "cipher failed";
        case Kind::SequenceNotAdvancing: return "sequence number not advancing";
        case Kind::NoKeys: return "no keys";
    }
    return "?";
}

// Prints field names and values for the two kinds that carry numbers and uses to_string for the
// others. A new kind with fields needs its own case both here and in message().
std::string SrtpError::debug() const {
    switch (kind) {
        // Doubled braces are fmt's escape for literal ones, so a length of 7 prints as TooShort {
        // length: 7 }.
        case Kind::TooShort: return fmt::format("TooShort {{ length: {} }}", length);
        case Kind::BufferTooSmall: return fmt::format("BufferTooSmall {{ needed: {}, available: {} }}", needed, available);
        case Kind::BadHeader:
        case Kind::Replayed:
        case Kind::AuthenticationFailed:
        case Kind::MkiMismatch:
        case Kind::KeyLifetimeExhausted:
        case Kind::CipherFailed:
        case Kind::SequenceNotAdvancing:
        case Kind::NoKeys: return std::string(to_string(kind));
    }
    return "?";
}

namespace {

using Kind = SrtpError::Kind;

Unexpected<SrtpError> error(Kind kind) { return fail(SrtpError{kind}); }
Unexpected<SrtpError> too_short(std::size_t length) { return fail(SrtpError{Kind::TooShort, length}); }

std::uint16_t load_be16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t load_be32(const std::uint8_t* p) noexcept {
    // Each byte is widened to unsigned before its shift; a byte promoted to int and shifted by 24
    // could run into the sign bit. The caller must have checked that four bytes are readable.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void store_be32(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
// Folds a word into bytes that are already there, which lets the IV builders mix the SSRC and
// index into a salt copied in beforehand.
void xor_be32(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] ^= static_cast<std::uint8_t>(v >> 24);
    p[1] ^= static_cast<std::uint8_t>(v >> 16);
    p[2] ^= static_cast<std::uint8_t>(v >> 8);
    p[3] ^= static_cast<std::uint8_t>(v);
}

// Length of the RTP header (fixed part, CSRC list, extension) as the RTP reader finds
// it. With the padding flag set the count byte may be ciphertext here, so a padding
// refusal still gives the header, which ends where the padding check started. Out of
// line: the packet paths call it only for headers the shortcut below does not take.
[[gnu::noinline]] std::optional<std::size_t> parsed_rtp_header_length(ByteView packet) noexcept {
    auto header = rtp::parse_header(packet);
    if (header) {
        std::size_t len = rtp::kFixedHeaderSize + header->csrcs.raw().size();
        // The extra 4 bytes are the extension's own profile and length fields, which are not part
        // of its data.
        if (header->extension) len += 4 + header->extension->data.size();
        return len;
    }
    if (const auto* padding = header.error().get<rtp::RtpHeaderError::BadPadding>()) {
        // Subtracting what was left at the padding check gives the header's end: a 100-byte packet
        // with 80 bytes left has a 20-byte header.
        return packet.size() - padding->left;
    }
    return std::nullopt;
}

// Version 2 without padding or extension, as nearly every packet is: the length is
// the CSRC count's alone, with no need to read the rest. Inlined into each packet
// path; everything else goes to the RTP reader.
[[gnu::always_inline]] inline std::optional<std::size_t> rtp_header_length(ByteView packet) noexcept {
    // The mask covers version, padding and extension bits together, so only first bytes 0x80 to
    // 0x8F pass. 0x83 means three CSRCs, giving 12 + 12 = 24 bytes.
    if (packet.size() >= rtp::kFixedHeaderSize && (packet[0] & 0xF0u) == 0x80u) {
        const std::size_t len = rtp::kFixedHeaderSize + 4 * std::size_t{packet[0] & 0x0Fu};
        // A CSRC list running past the packet is not refused here; it falls through, so the RTP
        // reader makes the decision.
        if (len <= packet.size()) return len;
    }
    return parsed_rtp_header_length(packet);
}

// An AEAD suite has its tag whatever authenticate_srtp says, since sealing produces one each time.
// Only the MAC suites can drop the tag, and then the length is 0.
std::size_t srtp_tag_length(const SrtpParams& params, const SuiteInfo& info) noexcept {
    if (info.cipher == CipherKind::Aead) return info.srtp_tag_length;
    return params.authenticate_srtp ? info.srtp_tag_length : 0;
}

std::size_t srtp_tag_length(const SrtpParams& params) noexcept { return srtp_tag_length(params, suite_info(params.suite)); }

std::size_t mki_length(const SrtpParams& params) noexcept { return params.mki ? params.mki->length : 0; }

// Call only when params.mki is set and at has that many readable bytes; neither is checked here.
bool mki_matches(const SrtpParams& params, const std::uint8_t* at) noexcept {
    const auto bytes = params.mki->bytes();
    return ct_equal(ByteView(bytes.data(), params.mki->length), ByteView(at, params.mki->length));
}

void write_mki(const SrtpParams& params, std::uint8_t* at) noexcept {
    const auto bytes = params.mki->bytes();
    std::memcpy(at, bytes.data(), params.mki->length);
}

std::array<std::uint8_t, 16> srtp_iv(const SrtpCipherState& cs, ByteView header, std::uint32_t ssrc, std::uint32_t roc,
                                     std::uint64_t index) noexcept {
    std::array<std::uint8_t, 16> iv{};
    // The f8 IV is a zero byte, header bytes 1 to 11 (marker and payload type through SSRC), then
    // the rollover counter. It uses no salt, and it must be built from the header as sent.
    if (cs.kind == CipherKind::F8) {
        std::memcpy(iv.data() + 1, header.data() + 1, 11);
        store_be32(iv.data() + 12, roc);
        return iv;
    }
    // In counter mode the salt fills at most 14 bytes, the SSRC is XORed into bytes 4 to 7 and the
    // 48-bit index into bytes 8 to 13. Bytes 14 and 15 stay zero for the block counter.
    std::memcpy(iv.data(), cs.salt.view().data(), std::min<std::size_t>(14, cs.salt.size()));
    xor_be32(iv.data() + 4, ssrc);
    for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<std::uint8_t>(index >> (40 - 8 * i));
    return iv;
}

std::array<std::uint8_t, 16> srtcp_iv(const SrtpCipherState& cs, ByteView compound, std::uint32_t ssrc,
                                      std::uint32_t word) noexcept {
    std::array<std::uint8_t, 16> iv{};
    if (cs.kind == CipherKind::F8) {
        // The f8 form keeps the top flag bit of the word and adds the first 8 bytes of the
        // compound, so those bytes must be in the clear on both sides when this runs.
        store_be32(iv.data() + 4, word);
        std::memcpy(iv.data() + 8, compound.data(), 8);
        return iv;
    }
    std::memcpy(iv.data(), cs.salt.view().data(), std::min<std::size_t>(14, cs.salt.size()));
    xor_be32(iv.data() + 4, ssrc);
    // Counter mode uses the 31-bit index alone, so the encryption flag is masked off before the
    // XOR into bytes 10 to 13.
    xor_be32(iv.data() + 10, word & 0x7FFFFFFFu);
    return iv;
}

// Reorders the value so that copying its memory gives network byte order on either kind of host.
std::uint64_t big_endian64(std::uint64_t v) noexcept {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(v);
    return v;
}
std::uint32_t big_endian32(std::uint32_t v) noexcept {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap32(v);
    return v;
}

// RFC 7714 sections 8.1 and 9.1: the salt XORed with 00 00 || SSRC || ROC || SEQ for
// SRTP, 00 00 || SSRC || 00 00 || 0 || SRTCP index for SRTCP. Built as two big-endian
// words, bytes 0-7 and 8-11, rather than byte by byte: it runs for every packet.
[[gnu::always_inline]] inline std::array<std::uint8_t, 12> gcm_nonce(const SrtpCipherState& cs, std::uint32_t ssrc,
                                                                    std::uint32_t middle, std::uint32_t last,
                                                                    bool srtcp) noexcept {
    // The middle word straddles the two halves. With a ROC of 0x00010002 and sequence number 3,
    // the head ends in 0x0001 and the tail is 0x00020003. For SRTCP those two head bytes are zero
    // and the tail is the index without its flag.
    const std::uint64_t head =
        big_endian64((std::uint64_t{ssrc} << 16) | (srtcp ? 0u : middle >> 16));
    const std::uint32_t tail = big_endian32(srtcp ? last & 0x7FFFFFFFu : (middle << 16) | (last & 0xFFFFu));
    std::array<std::uint8_t, 12> nonce;
    std::memcpy(nonce.data(), &head, 8);
    std::memcpy(nonce.data() + 8, &tail, 4);
    const ByteView salt = cs.salt.view();
    if (salt.size() >= 12) {
        // The salt is 12 bytes for every AEAD suite: two word-wide XORs.
        std::uint64_t salt_head;
        std::uint32_t salt_tail;
        std::memcpy(&salt_head, salt.data(), 8);
        std::memcpy(&salt_tail, salt.data() + 8, 4);
        const std::uint64_t h = head ^ salt_head;
        const std::uint32_t t = tail ^ salt_tail;
        std::memcpy(nonce.data(), &h, 8);
        std::memcpy(nonce.data() + 8, &t, 4);
    } else {
        for (std::size_t i = 0; i < salt.size(); ++i) nonce[i] ^= salt[i];
    }
    return nonce;
}

// Runs the MAC over the data followed by one big-endian word. For SRTP that word is the rollover
// counter, which the packet does not carry, so a wrong estimate at the receiver shows up as a tag
// mismatch. For SRTCP it is the index word including the encryption flag.
sha1::Digest compute_tag(SrtpCipherState& cs, ByteView data, std::uint32_t trailer_word) noexcept {
    if (!cs.auth) internal_error("an AEAD suite is never authenticated this way");
    std::array<std::uint8_t, 4> word;
    store_be32(word.data(), trailer_word);
    cs.auth->update(data);
    cs.auth->update(word);
    return cs.auth->finish();
}

crypto::AesGcm& gcm_of(SrtpCipherState& cs) noexcept {
    if (!cs.aead) internal_error("an AEAD path is never taken for a MAC suite");
    return *cs.aead;
}

// Opens into a scratch buffer first: the platform cipher zeroes its output on a
// bad tag, and a refused packet must stay as it came.
bool gcm_open(crypto::AesGcm& gcm, ByteView nonce, ByteView aad, MutableByteView ciphertext, ByteView tag) {
    std::array<std::uint8_t, 2048> stack_scratch;
    std::vector<std::uint8_t> heap_scratch;
    MutableByteView scratch;
    // Payloads up to 2048 bytes use the stack, which avoids an allocation for packets of ordinary
    // network size; larger ones go to the heap.
    if (ciphertext.size() > stack_scratch.size()) {
        heap_scratch.resize(ciphertext.size());
        scratch = MutableByteView(heap_scratch);
    } else {
        scratch = MutableByteView(stack_scratch.data(), ciphertext.size());
    }
    if (!gcm.open(nonce, aad, ciphertext, tag, scratch)) return false;
    std::copy(scratch.begin(), scratch.end(), ciphertext.begin());
    return true;
}

// Gets the keys for this index and installs them immediately, which a sender can do because it
// chose the index itself. It returns the context's own slot rather than the reference from
// keys_for_index, since that might refer to aside, which ends with this function.
SrtpCipherState& rederive_sending_keys(ContextKeys& keys, PacketKind kind, std::uint64_t index) {
    SrtpCipherState& current = kind == PacketKind::Srtp ? keys.srtp : keys.srtcp;
    std::optional<SrtpCipherState> aside;
    (void)keys_for_index(keys, kind, index, aside);
    install_keys(keys, kind, aside);
    return current;
}

// A sender switches to keys derived for a new r at once. Without a key derivation
// rate the keys made at the start serve every packet: that test is all a packet pays.
SrtpCipherState& sending_keys(ContextKeys& keys, PacketKind kind, std::uint64_t index) {
    SrtpCipherState& current = kind == PacketKind::Srtp ? keys.srtp : keys.srtcp;
    if (!keys.kdr_log2 && current.r == 0) return current;
    return rederive_sending_keys(keys, kind, index);
}

}  // namespace

std::size_t rtp_trailer_length(const SrtpParams& params) noexcept { return srtp_tag_length(params) + mki_length(params); }

// For AEAD the 20 bytes are a 16-byte tag and the 4-byte index word; for the MAC suites the 14 are
// the index word and a 10-byte tag. protect_rtcp checks its space with the same figures.
std::size_t rtcp_trailer_length(const SrtpParams& params) noexcept {
    const bool aead = suite_info(params.suite).cipher == CipherKind::Aead;
    return mki_length(params) + (aead ? 20 : 14);
}

// On entry the first length bytes of buffer are the plain packet, and the rest is room for the
// trailer; the result is the protected length. The size, header and sequence checks all come
// before the first write, so those refusals leave the packet as it was.
Result<std::size_t, SrtpError> protect_rtp(SrtpContext& ctx, MutableByteView buffer, std::size_t length) {
    if (!ctx.keys) return error(Kind::NoKeys);
    if (ctx.send.srtp_count >= srtp_packet_limit(ctx.params)) return error(Kind::KeyLifetimeExhausted);
    if (length > buffer.size()) return too_short(length);
    if (length == 0) return too_short(0);
    const auto header_len = rtp_header_length(ByteView(buffer.data(), length));
    if (!header_len) return error(Kind::BadHeader);
    const SuiteInfo info = suite_info(ctx.params.suite);
    const bool aead = info.cipher == CipherKind::Aead;
    const std::size_t tag_len = srtp_tag_length(ctx.params, info);
    const std::size_t needed = length + tag_len + mki_length(ctx.params);
    if (needed > buffer.size()) return fail(SrtpError{Kind::BufferTooSmall, 0, needed, buffer.size()});

    std::uint8_t* p = buffer.data();
    const std::uint32_t ssrc = load_be32(p + 8);
    const std::uint16_t seq = load_be16(p + 2);
    std::uint32_t roc = ctx.send.roc;
    if (ctx.send.started) {
        // The 16-bit difference treats sequence numbers as a circle. From 65535 to 0 it is 1 and
        // accepted; from 10 to 5 it is 65531 and refused, as is a repeat. Going backwards would
        // reuse an index, and with it a keystream or nonce, under the same key.
        const auto diff = static_cast<std::uint16_t>(seq - ctx.send.last_seq);
        if (diff == 0 || diff >= 32768) return error(Kind::SequenceNotAdvancing);
        // A step forward that lands on a smaller number has wrapped past 65535, so the rollover
        // counter goes up. At its maximum there is no next value, and wrapping it to 0 would
        // repeat old indexes.
        if (seq < ctx.send.last_seq) {
            if (roc == std::numeric_limits<std::uint32_t>::max()) return error(Kind::SequenceNotAdvancing);
            ++roc;
        }
    }
    // Rollover counter 1 with sequence number 2 gives index 65538.
    const std::uint64_t index = (std::uint64_t{roc} << 16) | seq;
    const ByteView header(p, *header_len);
    const MutableByteView payload(p + *header_len, length - *header_len);

    // Placed after the refusals above because it can replace the stored session keys.
    SrtpCipherState& cs = sending_keys(*ctx.keys, PacketKind::Srtp, index);

    std::size_t end = length;
    if (aead) {
        const auto nonce = gcm_nonce(cs, ssrc, roc, seq, false);
        // Encrypts the payload over itself with the header as additional data, and puts the tag
        // directly behind it. The AEAD layout has the MKI after the tag.
        if (!gcm_of(cs).seal(nonce, header, payload, payload, std::span<std::uint8_t, 16>(p + length, 16))) {
            return error(Kind::CipherFailed);
        }
        end += 16;
        if (ctx.params.mki) {
            write_mki(ctx.params, p + end);
            end += ctx.params.mki->length;
        }
    } else {
        if (ctx.params.encrypt_srtp) {
            const auto iv = srtp_iv(cs, header, ssrc, roc, index);
            if (!apply_keystream(cs, iv, payload)) return error(Kind::CipherFailed);
        }
        // In the MAC layout the MKI comes before the tag, the reverse of the AEAD order;
        // unprotect_rtp_context relies on the same positions.
        if (ctx.params.mki) {
            write_mki(ctx.params, p + end);
            end += ctx.params.mki->length;
        }
        if (ctx.params.authenticate_srtp) {
            // The tag covers header and encrypted payload, so it must come after encryption. Using
            // length rather than end keeps the MKI out of it. Only the first tag_len bytes of the
            // digest are sent.
            const auto tag = compute_tag(cs, ByteView(p, length), roc);
            std::memcpy(p + end, tag.data(), tag_len);
            end += tag_len;
        }
    }
    // Reached only on success, so a failed call uses up neither a sequence number nor a packet of
    // the key's lifetime.
    ctx.send.started = true;
    ctx.send.last_seq = seq;
    ctx.send.roc = roc;
    ++ctx.send.srtp_count;
    return end;
}

Result<std::size_t, SrtpError> protect_rtcp(SrtpContext& ctx, MutableByteView buffer, std::size_t length) {
    if (!ctx.keys) return error(Kind::NoKeys);
    if (ctx.send.srtcp_count >= srtcp_packet_limit(ctx.params)) return error(Kind::KeyLifetimeExhausted);
    if (length > buffer.size() || length < 8) return too_short(length);
    const bool aead = suite_info(ctx.params.suite).cipher == CipherKind::Aead;
    const std::size_t mki_len = mki_length(ctx.params);
    const std::size_t needed = length + mki_len + (aead ? 20 : 14);
    if (needed > buffer.size()) return fail(SrtpError{Kind::BufferTooSmall, 0, needed, buffer.size()});

    std::uint8_t* p = buffer.data();
    // The SRTCP index is the sender's own 31-bit counter and travels in the packet, so there is no
    // rollover to estimate. The 32nd bit of the word tells the receiver whether the compound is
    // encrypted.
    const std::uint32_t index = ctx.send.srtcp_index & 0x7FFFFFFFu;
    const bool e = ctx.params.encrypt_srtcp;
    const std::uint32_t word = index | (e ? 0x80000000u : 0u);
    const std::uint32_t ssrc = load_be32(p + 4);
    // The first 8 bytes, the RTCP header and sender SSRC, stay readable: the receiver needs the
    // SSRC to find its replay window before decrypting.
    const MutableByteView rest(p + 8, length - 8);

    SrtpCipherState& cs = sending_keys(*ctx.keys, PacketKind::Srtcp, index);

    std::size_t end = length;
    if (aead) {
        // The AAD is the authenticated bytes followed by the index word. Encrypted, that
        // is 12 bytes on the stack; in the clear, the word is placed right after the
        // compound for the call (where the tag then goes), so nothing is copied.
        const auto nonce = gcm_nonce(cs, ssrc, 0, index, true);
        std::array<std::uint8_t, 12> short_aad;
        std::array<std::uint8_t, 16> tag;
        ByteView aad;
        if (e) {
            std::memcpy(short_aad.data(), p, 8);
            store_be32(short_aad.data() + 8, word);
            aad = short_aad;
        } else {
            store_be32(p + length, word);
            aad = ByteView(p, length + 4);
        }
        // With encryption off nothing is sealed, and the call only yields a tag over the
        // additional data.
        const MutableByteView plain = e ? rest : MutableByteView();
        if (!gcm_of(cs).seal(nonce, aad, plain, plain, tag)) return error(Kind::CipherFailed);
        // In the clear case this overwrites the index word stored here for the call; the word is
        // written again after the tag.
        std::memcpy(p + length, tag.data(), tag.size());
        end += 16;
        store_be32(p + end, word);
        end += 4;
        if (ctx.params.mki) {
            write_mki(ctx.params, p + end);
            end += mki_len;
        }
    } else {
        if (e) {
            const auto iv = srtcp_iv(cs, ByteView(p, length), ssrc, word);
            if (!apply_keystream(cs, iv, rest)) return error(Kind::CipherFailed);
        }
        store_be32(p + end, word);
        end += 4;
        // The index word goes in through the second argument, so data stops at length. The MKI
        // written next is not authenticated.
        const auto tag = compute_tag(cs, ByteView(p, length), word);
        if (ctx.params.mki) {
            write_mki(ctx.params, p + end);
            end += mki_len;
        }
        std::memcpy(p + end, tag.data(), 10);
        end += 10;
    }
    // Wraps from 0x7FFFFFFF to 0, keeping the flag bit out of the stored index.
    ctx.send.srtcp_index = (index + 1) & 0x7FFFFFFFu;
    ++ctx.send.srtcp_count;
    return end;
}

// Checks and decrypts one packet against a single receive context and returns the length without
// the trailer. The sender's index is not in the packet, so it is estimated from the sequence
// number and the SSRC's stored state.
Result<std::size_t, SrtpError> unprotect_rtp_context(SrtpReceiveContext& rc, MutableByteView packet) {
    SrtpContext& ctx = rc.context;
    if (!ctx.keys) return error(Kind::NoKeys);
    if (rc.state.srtp_count >= srtp_packet_limit(ctx.params)) return error(Kind::KeyLifetimeExhausted);
    const SuiteInfo info = suite_info(ctx.params.suite);
    const bool aead = info.cipher == CipherKind::Aead;
    const std::size_t tag_len = srtp_tag_length(ctx.params);
    const std::size_t mki_len = mki_length(ctx.params);
    const std::size_t trailer = tag_len + mki_len;
    if (packet.size() < trailer) return too_short(packet.size());
    // A packet made of nothing but trailer is reported as length 0, the size of what remains once
    // the trailer is removed.
    if (packet.size() == trailer) return too_short(0);
    const std::size_t payload_end = packet.size() - trailer;
    std::uint8_t* p = packet.data();
    // The header is searched only before the trailer, so a CSRC count or extension length cannot
    // claim tag or MKI bytes.
    const auto header_len = rtp_header_length(ByteView(p, payload_end));
    if (!header_len) return error(Kind::BadHeader);

    const std::uint32_t ssrc = load_be32(p + 8);
    const std::uint16_t seq = load_be16(p + 2);
    // This is a working copy. It is changed and stored at the end, so a refused packet leaves the
    // SSRC's replay state alone.
    SsrcReplayState state = lookup_srtp(rc.state, ssrc);
    const IndexEstimate estimate = estimate_index(state, seq);
    // Testing for replay first spares a repeated packet the key derivation and cipher work.
    if (!state.window.accepts(estimate.index)) return error(Kind::Replayed);

    // Keys for a different r can be held here while the packet is checked. Installing them earlier
    // would let a forged sequence number replace the working keys.
    std::optional<SrtpCipherState> aside;
    SrtpCipherState& cs = keys_for_index(*ctx.keys, PacketKind::Srtp, estimate.index, aside);
    const ByteView header(p, *header_len);
    const MutableByteView payload(p + *header_len, payload_end - *header_len);

    if (aead) {
        if (ctx.params.mki && !mki_matches(ctx.params, p + payload_end + tag_len)) return error(Kind::MkiMismatch);
        const auto nonce = gcm_nonce(cs, ssrc, estimate.v, seq, false);
        if (!gcm_open(gcm_of(cs), nonce, header, payload, ByteView(p + payload_end, tag_len))) {
            return error(Kind::AuthenticationFailed);
        }
    } else {
        if (ctx.params.mki && !mki_matches(ctx.params, p + payload_end)) return error(Kind::MkiMismatch);
        if (ctx.params.authenticate_srtp) {
            const auto tag = compute_tag(cs, ByteView(p, payload_end), estimate.v);
            // The tag sits behind the MKI and is checked before decryption, so a packet that fails
            // here keeps its bytes unchanged and can be tried with another context.
            if (!ct_equal(ByteView(tag.data(), tag_len), ByteView(p + payload_end + mki_len, tag_len))) {
                return error(Kind::AuthenticationFailed);
            }
        }
        if (ctx.params.encrypt_srtp) {
            const auto iv = srtp_iv(cs, header, ssrc, estimate.v, estimate.index);
            if (!apply_keystream(cs, iv, payload)) return error(Kind::CipherFailed);
        }
    }
    // From here the packet is accepted: keys, replay window and count are updated together.
    install_keys(*ctx.keys, PacketKind::Srtp, aside);
    accept_srtp(state, seq, estimate);
    store_srtp(rc.state, ssrc, state);
    ++rc.state.srtp_count;
    return payload_end;
}

// Tries the current keys first and, while an earlier context is still kept, falls back on it. The
// first packet the current context accepts ends the changeover and drops the earlier one.
Result<std::size_t, SrtpError> unprotect_rtp(SrtpSession& session, MutableByteView packet) {
    auto result = unprotect_rtp_context(session.inbound, packet);
    if (result) {
        session.previous.reset();
        return result;
    }
    if (session.previous) {
        // Each fallback attempt costs one unit, whether it succeeds or not. With a budget of 1 the
        // earlier context gets this packet and is then released; the attempt must come before the
        // reset because it uses that context.
        if (session.previous_budget > 0) --session.previous_budget;
        auto old = unprotect_rtp_context(*session.previous, packet);
        if (session.previous_budget == 0) session.previous.reset();
        if (old) return old;
    }
    // When both fail, the caller sees the current context's error, not the earlier one's.
    return result;
}

Result<std::size_t, SrtpError> unprotect_rtcp_context(SrtpReceiveContext& rc, MutableByteView packet) {
    SrtpContext& ctx = rc.context;
    if (!ctx.keys) return error(Kind::NoKeys);
    if (rc.state.srtcp_count >= srtcp_packet_limit(ctx.params)) return error(Kind::KeyLifetimeExhausted);
    const bool aead = suite_info(ctx.params.suite).cipher == CipherKind::Aead;
    const std::size_t mki_len = mki_length(ctx.params);
    const std::size_t size = packet.size();
    std::uint8_t* p = packet.data();
    std::size_t compound_end = 0;
    std::size_t word_at = 0;
    if (aead) {
        // The least accepted is an 8-byte compound plus trailer: 28 bytes for AEAD and 22 for the
        // MAC suites, each plus the MKI. This keeps the subtractions below from wrapping and the
        // SSRC read in bounds.
        if (size < mki_len + 20 + 8) return too_short(size);
        compound_end = size - mki_len - 20;
        word_at = compound_end + 16;
    } else {
        if (size < mki_len + 10 + 8 + 4) return too_short(size);
        word_at = size - mki_len - 10 - 4;
        compound_end = word_at;
    }
    const std::uint32_t word = load_be32(p + word_at);
    const std::uint32_t index = word & 0x7FFFFFFFu;
    // Whether to decrypt follows the packet's own flag, not the local setting. The flag is part of
    // the authenticated word, so changing it in transit makes the tag check fail.
    const bool e = (word >> 31) != 0;
    const std::uint32_t ssrc = load_be32(p + 4);
    ReplayWindow window = lookup_srtcp(rc.state, ssrc);
    if (!window.accepts(index)) return error(Kind::Replayed);
    // One offset serves both layouts, since the MKI follows the index word in each: the AEAD tag
    // comes before the word and the MAC tag after the MKI.
    if (ctx.params.mki && !mki_matches(ctx.params, p + word_at + 4)) return error(Kind::MkiMismatch);

    std::optional<SrtpCipherState> aside;
    SrtpCipherState& cs = keys_for_index(*ctx.keys, PacketKind::Srtcp, index, aside);
    const MutableByteView rest(p + 8, compound_end - 8);
    if (aead) {
        // As when protecting: a clear compound is authenticated with the index word
        // moved next to it for the call, and the tag put back afterwards.
        const auto nonce = gcm_nonce(cs, ssrc, 0, index, true);
        std::array<std::uint8_t, 12> short_aad;
        std::array<std::uint8_t, 16> tag;
        // Saved first because the clear case overwrites these bytes with the index word. It is put
        // back even when opening fails, so a refused packet is unchanged.
        std::memcpy(tag.data(), p + compound_end, tag.size());
        ByteView aad;
        if (e) {
            std::memcpy(short_aad.data(), p, 8);
            std::memcpy(short_aad.data() + 8, p + word_at, 4);
            aad = short_aad;
        } else {
            std::memmove(p + compound_end, p + word_at, 4);
            aad = ByteView(p, compound_end + 4);
        }
        const bool opened = gcm_open(gcm_of(cs), nonce, aad, e ? rest : MutableByteView(), tag);
        std::memcpy(p + compound_end, tag.data(), tag.size());
        if (!opened) return error(Kind::AuthenticationFailed);
    } else {
        const auto tag = compute_tag(cs, ByteView(p, compound_end), word);
        // SRTCP compares the first 10 bytes of the 20-byte digest, taken from the very end of the
        // packet. There is no switch to skip this, unlike for SRTP.
        if (!ct_equal(ByteView(tag.data(), 10), ByteView(p + size - 10, 10))) return error(Kind::AuthenticationFailed);
        if (e) {
            const auto iv = srtcp_iv(cs, ByteView(p, compound_end), ssrc, word);
            if (!apply_keystream(cs, iv, rest)) return error(Kind::CipherFailed);
        }
    }
    install_keys(*ctx.keys, PacketKind::Srtcp, aside);
    // The window is a local copy as well, so the index counts as seen only once the packet has
    // been accepted.
    window.accept(index);
    store_srtcp(rc.state, ssrc, window);
    ++rc.state.srtcp_count;
    // Only the length shrinks; the trailer bytes stay in the buffer behind the compound.
    return compound_end;
}

Result<std::size_t, SrtpError> unprotect_rtcp(SrtpSession& session, MutableByteView packet) {
    return unprotect_rtcp_context(session.inbound, packet);
}

}  // namespace brenvo::srtp
