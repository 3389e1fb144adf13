#pragma once
// DTLS 1.2 records: the 13-byte header, AES-128-GCM protection of epoch-1 records
// (RFC 5288 nonces: 4-byte implicit IV + 8-byte explicit epoch and sequence), the
// epoch-1 replay window and the alert table.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/secret.h"
#include "crypto/gcm.h"
#include "dtls/handshake/types.h"

namespace brenvo::dtls {

inline constexpr std::size_t kRecordHeaderSize = 13;
inline constexpr std::size_t kMaxPlaintext = 16384;
inline constexpr std::size_t kMaxWireFragment = 16384 + 2048;
inline constexpr std::size_t kProtectionOverhead = 24;  // explicit nonce + tag

struct DtlsRecord {
    ByteView fragment;
    std::uint64_t sequence = 0;
    std::array<std::uint8_t, 2> version{};
    std::uint16_t epoch = 0;
    std::uint16_t length = 0;
    std::uint8_t content_type = 0;
};

// One direction of epoch-1 protection; the write side also counts.
struct RecordCipher {
    RecordCipher(crypto::AesGcm cipher, std::array<std::uint8_t, 4> iv, std::uint16_t write_epoch) noexcept
        : gcm(std::move(cipher)), implicit_iv(iv), epoch(write_epoch) {}
    RecordCipher(RecordCipher&&) noexcept = default;
    RecordCipher& operator=(RecordCipher&&) noexcept = default;
    ~RecordCipher() { secure_wipe(implicit_iv.data(), implicit_iv.size()); }

    crypto::AesGcm gcm;
    std::array<std::uint8_t, 4> implicit_iv{};
    std::uint16_t epoch = 0;
    std::uint64_t next_sequence = 0;
};

struct ReplayWindow {
    std::uint64_t highest = 0;
    std::uint64_t bitmap = 0;
};

// The record at the front of bytes, within the walk's bounds (whole header, length
// at most 18432, fragment present); none otherwise.
std::optional<DtlsRecord> read_record(ByteView bytes) noexcept;

// Appends the plaintext; on failure out is unchanged. Too short or a tag mismatch
// gives code 8, a plaintext above 16384 bytes code 5 (inner codes, never alerts).
Result<void, DtlsErrorCode> open_record(RecordCipher& cipher, const DtlsRecord& record, std::vector<std::uint8_t>& out);

Result<void, DtlsErrorCode> seal_record(RecordCipher& cipher, std::uint8_t content_type,
                                        std::array<std::uint8_t, 2> version, std::uint16_t epoch,
                                        std::uint64_t sequence, ByteView plaintext, std::vector<std::uint8_t>& out);

// Refuses a sequence number above 2^48 - 1 with BadSignature (inner code 10).
Result<void, DtlsErrorCode> write_record_header(std::uint8_t content_type, std::array<std::uint8_t, 2> version,
                                                std::uint16_t epoch, std::uint64_t sequence, std::uint16_t length,
                                                std::vector<std::uint8_t>& out);

void replay_update(std::optional<ReplayWindow>& window, std::uint64_t sequence) noexcept;
// True when the number was seen or lies too far below the highest.
bool replay_rejects(const std::optional<ReplayWindow>& window, std::uint64_t sequence) noexcept;

bool alert_is_fatal(std::uint8_t level, std::uint8_t description) noexcept;
// The fatal alert description dtls::fail sends; none for PeerAlert and Timeout.
std::optional<std::uint8_t> alert_for(DtlsErrorCode code) noexcept;

}  // namespace brenvo::dtls
