#pragma once
// Handshake wire formats of DTLS 1.2: message headers and fragments, the message
// bodies and hello extensions, the reassembly of fragments into messages within
// fixed memory limits, the transcript, and the stateless HelloVerifyRequest cookie.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/digest.h"
#include "dtls/handshake/types.h"

namespace brenvo::dtls {

inline constexpr std::size_t kHandshakeHeaderSize = 12;

// Why a reader refused its input (the DecodeError detail).
enum class ParseFailure : std::uint8_t { Truncated = 0, TrailingBytes = 1, BadValue = 2, NotHandled = 3, Duplicate = 4 };

inline constexpr std::uint16_t kExtSupportedGroups = 10;
inline constexpr std::uint16_t kExtEcPointFormats = 11;
inline constexpr std::uint16_t kExtSignatureAlgorithms = 13;
inline constexpr std::uint16_t kExtUseSrtp = 14;
inline constexpr std::uint16_t kExtExtendedMasterSecret = 23;
inline constexpr std::uint16_t kExtRenegotiationInfo = 0xFF01;

using SignatureScheme = std::array<std::uint8_t, 2>;  // (hash, signature)

struct Extension {
    enum class Kind : std::uint8_t {
        SupportedGroups,
        EcPointFormats,
        SignatureAlgorithms,
        UseSrtp,
        ExtendedMasterSecret,
        RenegotiationInfo,
        Opaque,
    };
    Kind kind = Kind::Opaque;
    std::uint16_t type = 0;
    std::vector<std::uint16_t> values;    // named groups, or SRTP profiles
    std::vector<std::uint8_t> bytes;      // point formats, renegotiation info, the MKI, or an Opaque body
    std::vector<SignatureScheme> pairs;   // signature algorithms

    static Extension supported_groups(std::vector<std::uint16_t> groups);
    static Extension ec_point_formats(std::vector<std::uint8_t> formats);
    static Extension signature_algorithms(std::vector<SignatureScheme> schemes);
    static Extension use_srtp(std::vector<std::uint16_t> profiles, std::vector<std::uint8_t> mki = {});
    static Extension extended_master_secret();
    static Extension renegotiation_info(std::vector<std::uint8_t> body = {});
    static Extension opaque(std::uint16_t type, std::vector<std::uint8_t> body);
};
using ExtensionList = std::vector<Extension>;

// An Opaque carrying a known code: MissingExtension (3); a repeated code: NoSrtpProfile (4).
Result<void, DtlsErrorCode> add_extension(ExtensionList& list, Extension extension);
Result<ExtensionList, DtlsErrorCode> client_hello_extensions(std::span<const std::uint16_t> profiles);
// The first extension of that code when it is the parsed variant; null when absent or Opaque.
const Extension* find_extension(const ExtensionList& list, std::uint16_t type) noexcept;
Result<void, DtlsErrorCode> encode_extensions(const std::optional<ExtensionList>& list, std::vector<std::uint8_t>& out);
// Reads one block at the front of input (none when input is empty), leaving what follows.
Result<std::optional<ExtensionList>, ParseFailure> parse_extensions(ByteView& input);

// Vector writers; a length out of [min, max] is NoCertificate (inner code 2) with out unchanged.
Result<void, DtlsErrorCode> write_u8_vector(std::vector<std::uint8_t>& out, ByteView bytes, std::size_t min,
                                            std::size_t max);
Result<void, DtlsErrorCode> write_u16_vector(std::vector<std::uint8_t>& out, ByteView bytes, std::size_t min,
                                             std::size_t max);
// Never empty, at most 32767 values.
Result<void, DtlsErrorCode> write_u16_list(std::vector<std::uint8_t>& out, std::span<const std::uint16_t> values);
// Lengths of 2^24 or more: NoCommonParameters (inner code 5).
Result<void, DtlsErrorCode> write_handshake_header(std::vector<std::uint8_t>& out, std::uint8_t type,
                                                   std::size_t length, std::uint16_t message_seq,
                                                   std::size_t offset, std::size_t fragment_length);

struct ClientHello {
    std::array<std::uint8_t, 2> version{0xFE, 0xFD};
    std::array<std::uint8_t, 32> random{};
    std::vector<std::uint8_t> session_id;
    std::vector<std::uint8_t> cookie;
    std::vector<std::uint16_t> cipher_suites;
    std::vector<std::uint8_t> compression_methods;
    std::optional<ExtensionList> extensions;
};
Result<void, DtlsErrorCode> encode_client_hello(const ClientHello& hello, std::vector<std::uint8_t>& out);
Result<ClientHello, ParseFailure> parse_client_hello(ByteView body);

struct ServerHello {
    std::array<std::uint8_t, 2> version{0xFE, 0xFD};
    std::array<std::uint8_t, 32> random{};
    std::vector<std::uint8_t> session_id;
    std::uint16_t cipher_suite = 0;
    std::uint8_t compression_method = 0;
    std::optional<ExtensionList> extensions;
};
Result<void, DtlsErrorCode> encode_server_hello(const ServerHello& hello, std::vector<std::uint8_t>& out);
Result<ServerHello, ParseFailure> parse_server_hello(ByteView body);

Result<void, DtlsErrorCode> encode_certificate(std::span<const ByteView> certificates, std::vector<std::uint8_t>& out);
Result<std::vector<std::vector<std::uint8_t>>, ParseFailure> parse_certificate(ByteView body);

struct ServerKeyExchange {
    std::uint16_t named_curve = 23;
    std::vector<std::uint8_t> point;
    std::uint8_t hash = 4;
    std::uint8_t signature_algorithm = 3;
    std::vector<std::uint8_t> signature;
};
Result<void, DtlsErrorCode> encode_server_key_exchange(const ServerKeyExchange& message, std::vector<std::uint8_t>& out);
Result<ServerKeyExchange, ParseFailure> parse_server_key_exchange(ByteView body);
// client_random + server_random + 3 + curve + point as a short vector.
std::vector<std::uint8_t> server_key_exchange_params(ByteView client_random, ByteView server_random,
                                                     std::uint16_t named_curve, ByteView point);

struct CertificateRequest {
    std::vector<std::uint8_t> certificate_types;
    std::vector<SignatureScheme> signature_algorithms;
    std::vector<std::vector<std::uint8_t>> authorities;
};
Result<void, DtlsErrorCode> encode_certificate_request(const CertificateRequest& message, std::vector<std::uint8_t>& out);
Result<CertificateRequest, ParseFailure> parse_certificate_request(ByteView body);

struct DigitallySigned {
    std::uint8_t hash = 4;
    std::uint8_t signature_algorithm = 3;
    std::vector<std::uint8_t> signature;
};
Result<void, DtlsErrorCode> encode_digitally_signed(const DigitallySigned& message, std::vector<std::uint8_t>& out);
Result<DigitallySigned, ParseFailure> parse_certificate_verify(ByteView body);

Result<std::vector<std::uint8_t>, ParseFailure> parse_client_key_exchange(ByteView body);
Result<std::vector<std::uint8_t>, ParseFailure> parse_hello_verify_request(ByteView body);
Result<void, ParseFailure> parse_empty(ByteView body);
Result<std::array<std::uint8_t, 12>, ParseFailure> parse_finished(ByteView body);
void write_verify_data(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, 12>& verify_data);

// 04 || X || Y of the P-256 public key of a 32-byte secret; none for an invalid scalar.
std::optional<std::array<std::uint8_t, 65>> ecdhe_public_point(ByteView secret32);

// ---- fragments and reassembly ----

struct HandshakeFragment {
    std::uint8_t type = 0;
    std::uint32_t length = 0;
    std::uint16_t message_seq = 0;
    std::uint32_t offset = 0;
    std::uint32_t fragment_length = 0;
    ByteView data;
};

// The fragment at the front of rest, advancing past it; none (walk ends) when the
// header is short, the range lies outside the message, a non-empty message gets an
// empty fragment, or the bytes are missing.
std::optional<HandshakeFragment> read_fragment(ByteView& rest) noexcept;

struct PendingMessage {
    std::vector<std::uint8_t> body;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    std::uint16_t message_seq = 0;
    std::uint8_t type = 0;
};

struct HandshakeReassembly {
    std::vector<PendingMessage> pending;
    std::uint64_t max_message = 16384;
    std::uint64_t max_ranges = 32;
    std::uint64_t budget = 32768;
    std::uint16_t window = 8;
    std::uint64_t buffered = 0;
    std::uint32_t next_expected = 0;
};

enum class InsertOutcome : std::uint8_t { Stored, Replaced, Old, Ahead };
struct ReassemblyError {};

Result<InsertOutcome, ReassemblyError> reassembly_insert(HandshakeReassembly& reassembly,
                                                         const HandshakeFragment& fragment);

struct CompleteMessage {
    std::uint8_t type = 0;
    std::uint16_t message_seq = 0;
    std::vector<std::uint8_t> body;
};
std::optional<CompleteMessage> next_complete_message(HandshakeReassembly& reassembly);

// Each fragment with its 12-byte header; a body of 2^24 bytes or more is code 5, a
// room of 12 or less code 7.
Result<std::vector<std::vector<std::uint8_t>>, DtlsErrorCode> fragment_message(std::uint8_t type,
                                                                               std::uint16_t message_seq,
                                                                               ByteView body, std::size_t room);

// The message in unfragmented form; a body of 2^24 bytes or more is code 5.
Result<void, DtlsErrorCode> transcript_add(digest::Sha256& transcript, std::uint8_t type, std::uint16_t message_seq,
                                           ByteView body);

std::array<std::uint8_t, 32> make_cookie(ByteView cookie_key, ByteView context, const ClientHello& hello);
bool check_cookie(ByteView cookie_key, ByteView context, const ClientHello& hello);

}  // namespace brenvo::dtls
