/*
 * Turns received datagrams into checked views, looks attributes up in them, and builds outgoing
 * messages. On the read side, bytes pass the header and attribute checks as a StunView, and the
 * lookups take that view. Byte values they return point into the caller's buffer, which must
 * outlive them. On the write side, a StunMessage starts from a class, method and transaction id,
 * takes attributes one after another, and carries a state that records how far it has been closed.
 * Failures come back as Result values holding one alternative of a variant.
 */
#pragma once
// STUN (RFC 8489) message codec. Reading borrows the datagram and allocates
// nothing; every lookup walks the attributes again. Building fills an owned
// vector whose header length is always current.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/error_variant.h"
#include "base/ip.h"
#include "base/result.h"

namespace brenvo::stun {

// Fixed value in header bytes 4 to 7. It is also the key, or the start of the key, for the XOR
// address attributes.
inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
// Two bytes of type, two of length, four of cookie and twelve of transaction id. The header's
// length field does not count these 20 bytes.
inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::uint16_t kBindingMethod = 0x001;

using TransactionId = std::array<std::uint8_t, 12>;

// The numbers are the two class bits of the message type, so class_of can cast any two-bit result
// straight to an enumerator.
enum class StunClass : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

enum class StunAttributeType : std::uint16_t {
    MappedAddress = 0x0001,
    Username = 0x0006,
    MessageIntegrity = 0x0008,
    ErrorCode = 0x0009,
    UnknownAttributes = 0x000A,
    ChannelNumber = 0x000C,
    Lifetime = 0x000D,
    XorPeerAddress = 0x0012,
    Data = 0x0013,
    Realm = 0x0014,
    Nonce = 0x0015,
    XorRelayedAddress = 0x0016,
    RequestedAddressFamily = 0x0017,
    EvenPort = 0x0018,
    RequestedTransport = 0x0019,
    DontFragment = 0x001A,
    MessageIntegritySha256 = 0x001C,
    PasswordAlgorithm = 0x001D,
    XorMappedAddress = 0x0020,
    ReservationToken = 0x0022,
    Priority = 0x0024,
    UseCandidate = 0x0025,
    // From 0x8000 up, a receiver may ignore a type it does not know. Below that, an unknown type
    // makes the message unusable.
    AdditionalAddressFamily = 0x8000,
    AddressErrorCode = 0x8001,
    PasswordAlgorithms = 0x8002,
    Icmp = 0x8004,
    Software = 0x8022,
    AlternateServer = 0x8023,
    Fingerprint = 0x8028,
    IceControlled = 0x8029,
    IceControlling = 0x802A,
};

constexpr std::uint16_t to_u16(StunAttributeType t) noexcept { return static_cast<std::uint16_t>(t); }

// The class bits sit inside the method bits: the low one at bit 4, the high one at bit 8, so the
// method is split into three groups around them. Error (3) with method 0x001 gives 0x0001 | 0x0010
// | 0x0100 = 0x0111. Method bits above 0x0FFF are dropped.
constexpr std::uint16_t message_type(StunClass c, std::uint16_t method) noexcept {
    const auto k = static_cast<std::uint16_t>(c);
    return static_cast<std::uint16_t>((method & 0x000F) | ((k & 1) << 4) | ((method & 0x0070) << 1) |
                                      ((k & 2) << 7) | ((method & 0x0F80) << 2));
}
// Undoes message_type for the class: 0x0111 yields 1 from bit 4 and 2 from bit 8, together 3,
// Error.
constexpr StunClass class_of(std::uint16_t type) noexcept {
    return static_cast<StunClass>(((type >> 4) & 1) | ((type >> 7) & 2));
}
// Closes the two gaps left by the class bits. Method 0x010 travels as 0x0020 in a request, and the
// one-bit shift brings it back.
constexpr std::uint16_t method_of(std::uint16_t type) noexcept {
    return static_cast<std::uint16_t>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
}

enum class IntegrityKind : std::uint8_t { Sha1, Sha256 };

// A checked message inside a received datagram (borrowed).
struct StunView {
    ByteView bytes;                  // the datagram
    std::size_t message_length = 0;  // 20 + the header's length field
    TransactionId transaction_id{};
    std::uint16_t method = 0;
    StunClass stun_class = StunClass::Request;
    std::optional<IntegrityKind> first_integrity;
    std::size_t integrity_end = 0;  // just past the first integrity attribute

    // Rebuilt from the two decoded fields, so the raw type is not stored and cannot disagree with
    // them.
    std::uint16_t type() const noexcept { return message_type(stun_class, method); }
};

struct StunErrorKinds {
    struct TooShort { std::size_t byte_count; friend bool operator==(const TooShort&, const TooShort&) = default; };
    struct TopBitsSet { friend bool operator==(const TopBitsSet&, const TopBitsSet&) = default; };
    struct BadCookie { std::uint32_t found; friend bool operator==(const BadCookie&, const BadCookie&) = default; };
    // Attributes are padded to four bytes, so a valid length field is a multiple of four.
    struct UnalignedLength {
        std::uint16_t length;
        friend bool operator==(const UnalignedLength&, const UnalignedLength&) = default;
    };
    struct Truncated {
        std::size_t expected;
        std::size_t actual;
        friend bool operator==(const Truncated&, const Truncated&) = default;
    };
    struct AttributeOverrun {
        std::size_t offset;
        std::size_t needed;
        std::size_t remaining;
        friend bool operator==(const AttributeOverrun&, const AttributeOverrun&) = default;
    };
    struct BadAttributeLength {
        std::uint16_t type;
        std::uint16_t length;
        friend bool operator==(const BadAttributeLength&, const BadAttributeLength&) = default;
    };
    struct BadAddress { std::uint16_t type; friend bool operator==(const BadAddress&, const BadAddress&) = default; };
    // Carries the two parts as they are encoded: 401 travels as class 4 and number 1.
    struct BadErrorCode {
        std::uint8_t error_class;
        std::uint8_t number;
        friend bool operator==(const BadErrorCode&, const BadErrorCode&) = default;
    };

    using Variant = std::variant<TooShort, TopBitsSet, BadCookie, UnalignedLength, Truncated, AttributeOverrun,
                                 BadAttributeLength, BadAddress, BadErrorCode>;
};

struct StunError : ErrorVariant<StunErrorKinds> {
    using ErrorVariant::ErrorVariant;
    std::string describe() const;
};

struct StunBuildErrorKinds {
    struct NotAllowedHere {
        std::uint16_t type;
        friend bool operator==(const NotAllowedHere&, const NotAllowedHere&) = default;
    };
    // The length is a size_t because the rejected value may be longer than the 16-bit attribute
    // length field can express.
    struct ValueTooLong {
        std::uint16_t type;
        std::size_t length;
        friend bool operator==(const ValueTooLong&, const ValueTooLong&) = default;
    };
    struct MessageTooLong {
        std::size_t length;
        friend bool operator==(const MessageTooLong&, const MessageTooLong&) = default;
    };
    // Holds the whole code as the caller gave it, unlike the reading error of the same name, which
    // holds the two encoded parts.
    struct BadErrorCode {
        std::uint16_t code;
        friend bool operator==(const BadErrorCode&, const BadErrorCode&) = default;
    };

    using Variant = std::variant<NotAllowedHere, ValueTooLong, MessageTooLong, BadErrorCode>;
};

struct StunBuildError : ErrorVariant<StunBuildErrorKinds> {
    using ErrorVariant::ErrorVariant;
    std::string describe() const;
};

// Where the builder stands: integrity and fingerprint close the message step by step.
enum class BuildState : std::uint8_t { Open, AfterIntegrity, AfterIntegritySha256, Finished };

class StunMessage {
public:
    const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
    // Borrows the vector. Appending may reallocate it, so take a new view after each change.
    ByteView view() const noexcept { return bytes_; }
    // Callable only on an rvalue, since it moves the buffer out and the message should not be used
    // as a message afterwards.
    std::vector<std::uint8_t> take_bytes() && noexcept { return std::move(bytes_); }
    const TransactionId& transaction_id() const noexcept { return transaction_id_; }
    BuildState state() const noexcept { return state_; }

private:
    friend struct MessageAccess;
    std::vector<std::uint8_t> bytes_;
    TransactionId transaction_id_{};
    BuildState state_ = BuildState::Open;
};

// For the integrity and fingerprint writers, which move the state and set the
// header length before they hash.
struct MessageAccess {
    static std::vector<std::uint8_t>& bytes(StunMessage& m) noexcept { return m.bytes_; }
    static void set_state(StunMessage& m, BuildState s) noexcept { m.state_ = s; }
    static void set_transaction_id(StunMessage& m, const TransactionId& id) noexcept { m.transaction_id_ = id; }
    // Integrity and fingerprint values cover the header too, so the length must already count the
    // attribute being written when its value is computed. Otherwise the receiver, computing over
    // the final length, gets a different result.
    static void set_length(StunMessage& m, std::uint16_t length) noexcept;
};

// One attribute as found in a view.
struct StunAttribute {
    std::uint16_t type = 0;
    std::size_t offset = 0;  // of its header within the message
    ByteView value;
};

// The reason is a view, not a copy, and has no terminating zero.
struct ErrorCodeValue {
    std::uint16_t code = 0;
    ByteView reason;
};

struct UnknownAttributeList {
    std::array<std::uint16_t, 8> types{};
    std::uint8_t count = 0;
    bool more = false;  // further ones were left out
    // Points into this object, so the list must outlive the span. The count must stay within the
    // eight slots.
    std::span<const std::uint16_t> view() const noexcept { return {types.data(), count}; }
};

// A plain address value: 8 bytes (IPv4) or 20 (IPv6).
struct AddressValue {
    // Room for the larger form: one reserved byte, one for the family, two for the port and
    // sixteen for the address. The view covers just the first `size` bytes.
    std::array<std::uint8_t, 20> bytes{};
    std::uint8_t size = 0;
    ByteView view() const noexcept { return {bytes.data(), size}; }
};

// --- reading ---

Result<StunView, StunError> parse(ByteView datagram) noexcept;
// The message is the first 20 + length bytes; anything after it is not looked at.
Result<StunView, StunError> check_header(ByteView bytes) noexcept;
Result<void, StunError> check_attributes(const StunView& view) noexcept;

// Whether the attribute at this offset counts under the visibility rule.
bool is_visible(const StunView& view, std::uint16_t type, std::size_t offset) noexcept;
// First visible attribute of the type.
std::optional<StunAttribute> find_attribute(const StunView& view, std::uint16_t type) noexcept;
inline std::optional<StunAttribute> find_attribute(const StunView& view, StunAttributeType type) noexcept {
    return find_attribute(view, to_u16(type));
}
// Calls f(attribute) for every attribute in message order, visible or not.
template <typename F>
void for_each_attribute(const StunView& view, F&& f) {
    std::size_t off = kHeaderSize;
    // Takes the smaller of the two lengths, so a view whose message_length exceeds its buffer
    // still cannot lead the walk outside it.
    const std::size_t end = view.message_length <= view.bytes.size() ? view.message_length : view.bytes.size();
    while (off + 4 <= end) {
        const auto* p = view.bytes.data() + off;
        const auto type = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
        const std::size_t len = static_cast<std::size_t>((p[2] << 8) | p[3]);
        // Rounds the value up to four bytes and adds the attribute header: length 5 takes 4 + 8 =
        // 12 bytes, length 0 takes 4. The step is never zero, so the loop ends.
        const std::size_t size = 4 + ((len + 3) & ~std::size_t{3});
        // Stops silently at an attribute that does not fit with its padding; earlier ones have
        // already been passed to f. The subtraction cannot wrap, because the loop condition keeps
        // off below end.
        if (size > end - off) return;
        // The value has its exact length, without the padding.
        f(StunAttribute{type, off, view.bytes.subspan(off + 4, len)});
        off += size;
    }
}

std::optional<ByteView> username(const StunView& view) noexcept;
std::optional<ErrorCodeValue> error_code(const StunView& view) noexcept;
std::optional<SocketAddress> xor_mapped_address(const StunView& view) noexcept;
std::optional<SocketAddress> mapped_address(const StunView& view) noexcept;
std::optional<SocketAddress> alternate_server(const StunView& view) noexcept;
bool has_integrity(const StunView& view) noexcept;
bool has_use_candidate(const StunView& view) noexcept;
std::optional<UnknownAttributeList> unknown_comprehension_required(const StunView& view) noexcept;
// Whether a comprehension-required type is one this library understands.
bool is_understood(std::uint16_t type) noexcept;

std::optional<SocketAddress> decode_address(ByteView value) noexcept;
// The port is XORed with the top half of the cookie, so port 80 (0x0050) travels as 0x2142. An
// IPv4 address uses the whole cookie; an IPv6 address also uses the transaction id, so it decodes
// correctly only with the id of its own message.
std::optional<SocketAddress> decode_xor_address(ByteView value, const TransactionId& transaction_id) noexcept;

// --- writing ---

StunMessage new_message(StunClass stun_class, std::uint16_t method, const TransactionId& transaction_id);
// No position rule: the caller controls the order.
Result<void, StunBuildError> append_attribute(StunMessage& message, std::uint16_t type, ByteView value);
Result<void, StunBuildError> add_attribute(StunMessage& message, std::uint16_t type, ByteView value);
inline Result<void, StunBuildError> add_attribute(StunMessage& message, StunAttributeType type, ByteView value) {
    return add_attribute(message, to_u16(type), value);
}
// Takes no separate transaction id: the message already holds the one an IPv6 address is XORed
// with.
Result<void, StunBuildError> add_xor_address(StunMessage& message, std::uint16_t type, const SocketAddress& address);
Result<void, StunBuildError> add_error_code(StunMessage& message, std::uint16_t code, std::string_view reason);
Result<void, StunBuildError> add_unknown_attributes(StunMessage& message, std::span<const std::uint16_t> types);

std::array<std::uint8_t, 2> u16_value(std::uint16_t n) noexcept;
AddressValue encode_address(const SocketAddress& address) noexcept;

// 401 "missing username" with FINGERPRINT and no integrity, for a request that
// carries integrity but no USERNAME.
std::optional<std::vector<std::uint8_t>> missing_username_response(const StunView& request);

}  // namespace brenvo::stun
