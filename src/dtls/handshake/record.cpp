/*
 * Turns DTLS records into bytes and back, tracks which sequence numbers have been seen, and maps
 * error codes to alerts. Incoming bytes are split by read_record into a DtlsRecord that only views
 * the input, and open_record then decrypts and authenticates its fragment into the caller's
 * buffer. Outgoing plaintext goes through seal_record, which calls write_record_header and
 * encrypts in place behind the header. Both directions build the nonce and the additional data
 * with the same two helpers, so a change there alters sealing and opening together.
 */
#include "dtls/handshake/record.h"

namespace brenvo::dtls {

namespace {

// The authenticated data is the epoch, sequence, type, version and plaintext length. That length
// excludes the 24 bytes of overhead, so it differs from the header's length field: 100 bytes of
// plaintext give 100 here and 124 on the wire. Callers bound the length to 16384 first, so the
// two-byte encoding loses nothing.
std::array<std::uint8_t, 13> additional_data(std::uint16_t epoch, std::uint64_t sequence, std::uint8_t type,
                                             std::array<std::uint8_t, 2> version, std::size_t length) noexcept {
    std::array<std::uint8_t, 13> aad{};
    aad[0] = static_cast<std::uint8_t>(epoch >> 8);
    aad[1] = static_cast<std::uint8_t>(epoch);
    // Big-endian 48 bits: i = 0 shifts by 40 and i = 5 by 0, so 0x010203040506 becomes 01 02 03 04
    // 05 06.
    for (int i = 0; i < 6; ++i) aad[2 + i] = static_cast<std::uint8_t>(sequence >> (8 * (5 - i)));
    aad[8] = type;
    aad[9] = version[0];
    aad[10] = version[1];
    aad[11] = static_cast<std::uint8_t>(length >> 8);
    aad[12] = static_cast<std::uint8_t>(length);
    return aad;
}

// Needs at least 8 bytes in explicit8, as the copy takes eight without checking; they fill
// positions 4 to 11 after the implicit IV.
std::array<std::uint8_t, 12> nonce(const RecordCipher& cipher, ByteView explicit8) noexcept {
    std::array<std::uint8_t, 12> n{};
    std::copy(cipher.implicit_iv.begin(), cipher.implicit_iv.end(), n.begin());
    std::copy(explicit8.begin(), explicit8.begin() + 8, n.begin() + 4);
    return n;
}

}  // namespace

std::optional<DtlsRecord> read_record(ByteView bytes) noexcept {
    if (bytes.size() < kRecordHeaderSize) return std::nullopt;
    DtlsRecord r;
    r.content_type = bytes[0];
    r.version = {bytes[1], bytes[2]};
    r.epoch = static_cast<std::uint16_t>((bytes[3] << 8) | bytes[4]);
    for (int i = 0; i < 6; ++i) r.sequence = (r.sequence << 8) | bytes[5 + i];
    r.length = static_cast<std::uint16_t>((bytes[11] << 8) | bytes[12]);
    // The size test at the top keeps this subtraction from wrapping below zero.
    if (r.length > kMaxWireFragment || r.length > bytes.size() - kRecordHeaderSize) return std::nullopt;
    // The fragment borrows from bytes, so that buffer must outlive the record. Bytes after it are
    // ignored, and a following record would start at 13 + length.
    r.fragment = bytes.subspan(kRecordHeaderSize, r.length);
    return r;
}

Result<void, DtlsErrorCode> open_record(RecordCipher& cipher, const DtlsRecord& record,
                                        std::vector<std::uint8_t>& out) {
    const ByteView f = record.fragment;
    // This makes the later slicing and subtraction valid; a fragment of exactly 24 bytes passes
    // and yields empty plaintext.
    if (f.size() < kProtectionOverhead) return fail(DtlsErrorCode::UnsupportedExtension);
    const std::size_t plain = f.size() - kProtectionOverhead;
    // Still needed after read_record, whose wire limit of 18432 would allow 18408 bytes of
    // plaintext.
    if (plain > kMaxPlaintext) return fail(DtlsErrorCode::NoCommonParameters);
    const auto n = nonce(cipher, f.first(8));
    const auto aad = additional_data(record.epoch, record.sequence, record.content_type, record.version, plain);
    const std::size_t start = out.size();
    // Only the ciphertext is appended, without the nonce in front and the tag behind; it is then
    // decrypted where it lies.
    out.insert(out.end(), f.begin() + 8, f.end() - 16);
    const auto opened = cipher.gcm.open(n, aad, MutableByteView(out).subspan(start), f.last(16),
                                        MutableByteView(out).subspan(start));
    if (!opened) {
        // Cuts off the appended bytes, so output that failed authentication doesn't stay in the
        // caller's buffer.
        out.resize(start);
        return fail(DtlsErrorCode::UnsupportedExtension);
    }
    return {};
}

Result<void, DtlsErrorCode> write_record_header(std::uint8_t content_type, std::array<std::uint8_t, 2> version,
                                                std::uint16_t epoch, std::uint64_t sequence, std::uint16_t length,
                                                std::vector<std::uint8_t>& out) {
    // Tested before the first push, so a refusal leaves out untouched. A larger number would lose
    // its high bits in the six-byte field.
    if (sequence > kMaxSequence) return fail(DtlsErrorCode::BadSignature);
    out.push_back(content_type);
    out.push_back(version[0]);
    out.push_back(version[1]);
    out.push_back(static_cast<std::uint8_t>(epoch >> 8));
    out.push_back(static_cast<std::uint8_t>(epoch));
    for (int i = 5; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(sequence >> (8 * i)));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
    return {};
}

// The sequence comes from the argument; cipher.next_sequence is neither read nor advanced here.
// The caller must use a fresh epoch and sequence pair for each record under one key, because a
// repeated nonce breaks GCM.
Result<void, DtlsErrorCode> seal_record(RecordCipher& cipher, std::uint8_t content_type,
                                        std::array<std::uint8_t, 2> version, std::uint16_t epoch,
                                        std::uint64_t sequence, ByteView plaintext, std::vector<std::uint8_t>& out) {
    if (plaintext.size() > kMaxPlaintext) return fail(DtlsErrorCode::NoCommonParameters);
    if (plaintext.empty() && content_type != kApplicationData) return fail(DtlsErrorCode::NoCertificate);
    if (sequence > kMaxSequence) return fail(DtlsErrorCode::BadSignature);
    const std::size_t start = out.size();
    // At most 16384 + 24 = 16408, which fits the 16-bit field.
    const auto length = static_cast<std::uint16_t>(plaintext.size() + kProtectionOverhead);
    if (!write_record_header(content_type, version, epoch, sequence, length, out)) {
        return fail(DtlsErrorCode::BadSignature);
    }
    const std::size_t explicit_at = out.size();
    out.insert(out.end(), out.begin() + static_cast<std::ptrdiff_t>(start + 3),
               out.begin() + static_cast<std::ptrdiff_t>(start + 11));
    const std::size_t plain_at = out.size();
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    // Room for the tag is made before any view into out is taken, since growing the vector may
    // move its storage.
    out.resize(out.size() + 16);
    const auto n = nonce(cipher, ByteView(out).subspan(explicit_at, 8));
    const auto aad = additional_data(epoch, sequence, content_type, version, plaintext.size());
    MutableByteView body = MutableByteView(out).subspan(plain_at, plaintext.size());
    std::span<std::uint8_t, 16> tag(out.data() + plain_at + plaintext.size(), 16);
    if (!cipher.gcm.seal(n, aad, body, body, tag)) {
        // Removes the header as well, leaving earlier records in out intact.
        out.resize(start);
        return fail(DtlsErrorCode::NoCommonParameters);
    }
    return {};
}

void replay_update(std::optional<ReplayWindow>& window, std::uint64_t sequence) noexcept {
    if (!window) {
        // Bit 0 stands for the highest number seen, and bit n for the number n below it.
        window = ReplayWindow{sequence, 1};
        return;
    }
    if (sequence > window->highest) {
        const std::uint64_t shift = sequence - window->highest;
        // Shifting a 64-bit value by 64 or more is undefined, so a long jump restarts the bitmap.
        // With highest 10 and bitmap 1, sequence 12 shifts by 2 and gives binary 101, marking 12
        // and 10.
        window->bitmap = shift >= 64 ? 1 : ((window->bitmap << shift) | 1);
        window->highest = sequence;
    } else if (window->highest - sequence < 64) {
        window->bitmap |= std::uint64_t{1} << (window->highest - sequence);
    }
}

// Changes nothing, so a number counts as seen only once replay_update is called. With highest 100,
// number 37 is looked up in bit 63, while 36 is refused unseen.
bool replay_rejects(const std::optional<ReplayWindow>& window, std::uint64_t sequence) noexcept {
    if (!window || sequence > window->highest) return false;
    const std::uint64_t back = window->highest - sequence;
    return back > 63 || ((window->bitmap >> back) & 1) != 0;
}

// A warning (level 1) with one of the listed descriptions counts as fatal too; levels other than 1
// and 2 do not.
bool alert_is_fatal(std::uint8_t level, std::uint8_t description) noexcept {
    if (level == 2) return true;
    if (level != 1) return false;
    switch (description) {
        case 10: case 20: case 22: case 30: case 40: case 47: case 48: case 49:
        case 50: case 51: case 70: case 71: case 80: case 110: return true;
        default: return false;
    }
}

// Several codes share one alert, so the code can't be recovered from it. Without a default case,
// compilers can warn when a new enumerator is left out.
std::optional<std::uint8_t> alert_for(DtlsErrorCode code) noexcept {
    switch (code) {
        case DtlsErrorCode::BadCertificate: return 42;
        case DtlsErrorCode::UnsupportedCertificate: return 43;
        case DtlsErrorCode::NoCertificate:
        case DtlsErrorCode::MissingExtension:
        case DtlsErrorCode::NoSrtpProfile:
        case DtlsErrorCode::NoCommonParameters:
        case DtlsErrorCode::BadRenegotiationInfo: return 40;
        case DtlsErrorCode::ProtocolVersion: return 70;
        case DtlsErrorCode::IllegalParameter: return 47;
        case DtlsErrorCode::UnsupportedExtension: return 110;
        case DtlsErrorCode::BadSignature:
        case DtlsErrorCode::BadFinished: return 51;
        case DtlsErrorCode::UnexpectedMessage: return 10;
        case DtlsErrorCode::DecodeError: return 50;
        case DtlsErrorCode::PeerAlert:
        case DtlsErrorCode::Timeout: return std::nullopt;
        case DtlsErrorCode::Internal: return 80;
    }
    return std::nullopt;
}

}  // namespace brenvo::dtls
