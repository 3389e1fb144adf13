/*
 * Reads and builds STUN messages. On the reading side check_header validates the header, walks the
 * attributes to find which integrity attribute comes first, and then checks the shape of the
 * visible ones; the StunView it returns refers to the caller's bytes, which must outlive it. The
 * typed readers go through find_attribute, which hides what follows the integrity attribute unless
 * is_visible lets it through. On the writing side new_message lays down the header,
 * append_attribute grows the buffer and keeps the header length in step, and BuildState decides
 * what may still be added.
 */
#include "nat/stun/message.h"

#include <algorithm>

#include <fmt/format.h>

#include "nat/stun/integrity.h"

namespace brenvo::stun {
namespace {

// The load and store helpers use network byte order and check no bounds, so callers must have
// established the size first.
std::uint16_t load16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t load32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void store16(std::uint8_t* p, std::uint16_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// Rounds up to the 4-byte boundary on which the next attribute starts: 5 becomes 8, and 8 stays 8.
constexpr std::size_t padded(std::size_t n) noexcept { return (n + 3) & ~std::size_t{3}; }

// Only Exact and AtLeast use RuleEntry::length; the other rules have their limits written out in
// check_one or address_shape_ok.
enum class Rule : std::uint8_t { None, Exact, AtLeast, Even, Address, ErrorCode, Sha256Mac };

struct RuleEntry {
    std::uint16_t type;
    Rule rule;
    std::uint16_t length;
};

// The shape each known attribute must have; unknown types are carried unchecked.
constexpr RuleEntry kRules[] = {
    {0x0001, Rule::Address, 0},   {0x0006, Rule::None, 0},      {0x0008, Rule::Exact, 20},
    {0x0009, Rule::ErrorCode, 0}, {0x000A, Rule::Even, 0},      {0x000C, Rule::Exact, 4},
    {0x000D, Rule::Exact, 4},     {0x0012, Rule::Address, 0},   {0x0013, Rule::None, 0},
    {0x0014, Rule::None, 0},      {0x0015, Rule::None, 0},      {0x0016, Rule::Address, 0},
    {0x0017, Rule::Exact, 4},     {0x0018, Rule::Exact, 1},     {0x0019, Rule::Exact, 4},
    {0x001A, Rule::Exact, 0},     {0x001C, Rule::Sha256Mac, 0}, {0x001D, Rule::AtLeast, 4},
    {0x0020, Rule::Address, 0},   {0x0022, Rule::Exact, 8},     {0x0024, Rule::Exact, 4},
    {0x0025, Rule::Exact, 0},     {0x8000, Rule::Exact, 4},     {0x8001, Rule::AtLeast, 4},
    {0x8002, Rule::None, 0},      {0x8004, Rule::Exact, 8},     {0x8022, Rule::None, 0},
    {0x8023, Rule::Address, 0},   {0x8028, Rule::Exact, 4},     {0x8029, Rule::Exact, 8},
    {0x802A, Rule::Exact, 8},
};

// Presence in kRules also feeds is_understood, so adding an entry for a type below 0x8000 stops
// that type from being reported as unknown.
const RuleEntry* rule_of(std::uint16_t type) noexcept {
    for (const auto& r : kRules) {
        if (r.type == type) return &r;
    }
    return nullptr;
}

bool address_shape_ok(ByteView v) noexcept {
    if (v.size() < 2) return false;
    // Byte 1 is the family. IPv4 takes 4 bytes of family and port plus 4 of address, 8 in all;
    // IPv6 takes 4 + 16 = 20.
    return (v[1] == 1 && v.size() == 8) || (v[1] == 2 && v.size() == 20);
}

Result<void, StunError> check_one(const StunAttribute& a) noexcept {
    const RuleEntry* r = rule_of(a.type);
    if (r == nullptr) return {};
    const auto len = static_cast<std::uint16_t>(a.value.size());
    const StunError bad = StunError::BadAttributeLength{a.type, len};
    switch (r->rule) {
        case Rule::None:
            return {};
        case Rule::Exact:
            if (len != r->length) return fail(bad);
            return {};
        case Rule::AtLeast:
            if (len < r->length) return fail(bad);
            return {};
        case Rule::Even:
            if (len % 2 != 0) return fail(bad);
            return {};
        case Rule::Sha256Mac:
            // Accepts truncated MACs in whole 4-byte steps: 20 bytes pass, 18 do not. Whether the
            // MAC is correct is left to verify_integrity_sha256.
            if (len < 16 || len > 32 || len % 4 != 0) return fail(bad);
            return {};
        case Rule::Address:
            if (!address_shape_ok(a.value)) return fail(StunError::BadAddress{a.type});
            return {};
        case Rule::ErrorCode: {
            if (len < 4) return fail(bad);
            // The low three bits of byte 2 hold the hundreds and byte 3 the rest, so 401 arrives
            // as 4 and 1. The other bits are ignored.
            const auto cls = static_cast<std::uint8_t>(a.value[2] & 7);
            const std::uint8_t number = a.value[3];
            if (number > 99 || cls < 3 || cls > 6) return fail(StunError::BadErrorCode{cls, number});
            return {};
        }
    }
    return {};
}

// The writing counterpart of is_visible: what may be added after an integrity attribute is what a
// reader will still see there. Change one only together with the other.
bool position_allows(BuildState state, std::uint16_t type) noexcept {
    switch (state) {
        case BuildState::Open:
            return true;
        case BuildState::AfterIntegrity:
            return type == to_u16(StunAttributeType::MessageIntegritySha256) ||
                   type == to_u16(StunAttributeType::Fingerprint);
        case BuildState::AfterIntegritySha256:
            return type == to_u16(StunAttributeType::Fingerprint);
        case BuildState::Finished:
            return false;
    }
    return false;
}

std::optional<SocketAddress> address_attribute(const StunView& view, StunAttributeType type) noexcept {
    const auto a = find_attribute(view, type);
    if (!a) return std::nullopt;
    return decode_address(a->value);
}

}  // namespace

// The length field sits at byte 2 and does not count the header, so the buffer must already hold
// the header and callers subtract its 20 bytes.
void MessageAccess::set_length(StunMessage& m, std::uint16_t length) noexcept { store16(m.bytes_.data() + 2, length); }

// --- errors ---

std::string StunError::describe() const {
    // std::visit needs an overload for every alternative, so a new kind of error fails to compile
    // until it is given a text here.
    struct Visitor {
        std::string operator()(const TooShort& e) const { return fmt::format("stun: {} bytes, under 20", e.byte_count); }
        std::string operator()(const TopBitsSet&) const { return "stun: top bits of the message type set"; }
        std::string operator()(const BadCookie& e) const { return fmt::format("stun: bad magic cookie {:#010x}", e.found); }
        std::string operator()(const UnalignedLength& e) const {
            return fmt::format("stun: length {} not a multiple of 4", e.length);
        }
        std::string operator()(const Truncated& e) const {
            return fmt::format("stun: message of {} bytes in {} bytes", e.expected, e.actual);
        }
        std::string operator()(const AttributeOverrun& e) const {
            return fmt::format("stun: attribute at {} needs {} bytes, {} remain", e.offset, e.needed, e.remaining);
        }
        std::string operator()(const BadAttributeLength& e) const {
            return fmt::format("stun: attribute {:#06x} with bad length {}", e.type, e.length);
        }
        std::string operator()(const BadAddress& e) const {
            return fmt::format("stun: malformed address attribute {:#06x}", e.type);
        }
        std::string operator()(const BadErrorCode& e) const {
            return fmt::format("stun: bad ERROR-CODE class {} number {}", e.error_class, e.number);
        }
    };
    return std::visit(Visitor{}, value);
}

std::string StunBuildError::describe() const {
    struct Visitor {
        std::string operator()(const NotAllowedHere& e) const {
            return fmt::format("stun: attribute {:#06x} not allowed at this position", e.type);
        }
        std::string operator()(const ValueTooLong& e) const {
            return fmt::format("stun: attribute {:#06x} value of {} bytes is too long", e.type, e.length);
        }
        std::string operator()(const MessageTooLong& e) const {
            return fmt::format("stun: message length {} exceeds 65535", e.length);
        }
        std::string operator()(const BadErrorCode& e) const { return fmt::format("stun: bad error code {}", e.code); }
    };
    return std::visit(Visitor{}, value);
}

// --- reading ---

Result<StunView, StunError> check_header(ByteView bytes) noexcept {
    // This test comes first because the fixed reads below reach up to byte 19.
    if (bytes.size() < kHeaderSize) return fail(StunError::TooShort{bytes.size()});
    const std::uint8_t* p = bytes.data();
    const std::uint16_t type = load16(p);
    // STUN requires the two top bits of the type to be zero; a value of 0x4000 or more has at
    // least one of them set.
    if (type >= 0x4000) return fail(StunError::TopBitsSet{});
    const std::uint32_t cookie = load32(p + 4);
    if (cookie != kMagicCookie) return fail(StunError::BadCookie{cookie});
    const std::uint16_t length = load16(p + 2);
    // Attributes are padded to 4 bytes, so a valid sum of them is a multiple of 4.
    if (length % 4 != 0) return fail(StunError::UnalignedLength{length});
    const std::size_t total = kHeaderSize + length;
    // Bytes beyond total are accepted here; parse is the stricter entry that refuses them.
    if (total > bytes.size()) return fail(StunError::Truncated{total, bytes.size()});

    StunView view;
    view.bytes = bytes;
    // Unlike the field on the wire, message_length includes the header: a field of 8 gives 28.
    view.message_length = total;
    std::copy_n(p + 8, 12, view.transaction_id.begin());
    view.stun_class = class_of(type);
    view.method = method_of(type);

    std::optional<std::size_t> mi_end;
    std::optional<std::size_t> mi256_end;
    std::size_t off = kHeaderSize;
    while (off < total) {
        const std::size_t remaining = total - off;
        if (remaining < 4) return fail(StunError::AttributeOverrun{off, 4, remaining});
        const std::uint16_t at = load16(p + off);
        // The length field gives the unpadded size, so a 5-byte value takes 4 + 8 = 12 bytes. The
        // result is never below 4, so the walk always advances.
        const std::size_t size = 4 + padded(load16(p + off + 2));
        if (size > remaining) return fail(StunError::AttributeOverrun{off, size, remaining});
        // Only the first attribute of each integrity type counts, and the recorded end lies just
        // past its value.
        if (at == to_u16(StunAttributeType::MessageIntegrity) && !mi_end) mi_end = off + size;
        if (at == to_u16(StunAttributeType::MessageIntegritySha256) && !mi256_end) mi256_end = off + size;
        off += size;
    }
    // Attributes do not overlap, so the one that ends first also starts first. If neither type
    // occurs, first_integrity is left unset and is_visible hides nothing.
    if (mi_end && (!mi256_end || *mi_end < *mi256_end)) {
        view.first_integrity = IntegrityKind::Sha1;
        view.integrity_end = *mi_end;
    } else if (mi256_end) {
        view.first_integrity = IntegrityKind::Sha256;
        view.integrity_end = *mi256_end;
    }

    // Must run after the integrity fields are set, because is_visible reads them. A badly shaped
    // attribute that is hidden behind the integrity attribute therefore does not reject the
    // message.
    if (auto r = check_attributes(view); !r) return fail(std::move(r).error());
    return view;
}

Result<StunView, StunError> parse(ByteView datagram) noexcept {
    auto view = check_header(datagram);
    if (!view) return view;
    // check_header has already refused datagrams that are too short, so a difference here means
    // extra bytes after the message. They are reported as Truncated too, with expected below
    // actual.
    if (view->message_length != datagram.size()) {
        return fail(StunError::Truncated{view->message_length, datagram.size()});
    }
    return view;
}

bool is_visible(const StunView& view, std::uint16_t type, std::size_t offset) noexcept {
    // Attributes up to and including the first integrity attribute are visible. With a SHA1
    // attribute at offset 40 the end is 40 + 24 = 64, so a USERNAME at 64 is hidden while a
    // FINGERPRINT there is still seen.
    if (!view.first_integrity || offset < view.integrity_end) return true;
    if (type == to_u16(StunAttributeType::Fingerprint)) return true;
    // SHA256 integrity may follow SHA1, but SHA1 integrity that follows SHA256 is hidden.
    return type == to_u16(StunAttributeType::MessageIntegritySha256) && view.first_integrity == IntegrityKind::Sha1;
}

Result<void, StunError> check_attributes(const StunView& view) noexcept {
    std::optional<StunError> first;
    for_each_attribute(view, [&](const StunAttribute& a) {
        // Once an error is stored the remaining attributes are passed over, so the caller gets the
        // earliest one.
        if (first || !is_visible(view, a.type, a.offset)) return;
        if (auto r = check_one(a); !r) first = std::move(r).error();
    });
    if (first) return fail(std::move(*first));
    return {};
}

std::optional<StunAttribute> find_attribute(const StunView& view, std::uint16_t type) noexcept {
    std::optional<StunAttribute> found;
    for_each_attribute(view, [&](const StunAttribute& a) {
        // The first visible occurrence wins and later duplicates are ignored.
        if (!found && a.type == type && is_visible(view, a.type, a.offset)) found = a;
    });
    return found;
}

std::optional<ByteView> username(const StunView& view) noexcept {
    const auto a = find_attribute(view, StunAttributeType::Username);
    if (!a) return std::nullopt;
    // An empty USERNAME gives an empty view, which differs from nullopt for a missing one.
    return a->value;
}

std::optional<ErrorCodeValue> error_code(const StunView& view) noexcept {
    const auto a = find_attribute(view, StunAttributeType::ErrorCode);
    if (!a || a->value.size() < 4) return std::nullopt;
    // Rebuilds the code as hundreds plus rest, so bytes 4 and 1 give 401. The reason phrase
    // follows from byte 4 and may be empty.
    return ErrorCodeValue{static_cast<std::uint16_t>((a->value[2] & 7) * 100 + a->value[3]), a->value.subspan(4)};
}

std::optional<SocketAddress> xor_mapped_address(const StunView& view) noexcept {
    const auto a = find_attribute(view, StunAttributeType::XorMappedAddress);
    if (!a) return std::nullopt;
    return decode_xor_address(a->value, view.transaction_id);
}

std::optional<SocketAddress> mapped_address(const StunView& view) noexcept {
    return address_attribute(view, StunAttributeType::MappedAddress);
}

std::optional<SocketAddress> alternate_server(const StunView& view) noexcept {
    return address_attribute(view, StunAttributeType::AlternateServer);
}

// Reports presence only; checking the MAC takes a key and one of the verify functions.
bool has_integrity(const StunView& view) noexcept {
    return find_attribute(view, StunAttributeType::MessageIntegrity).has_value() ||
           find_attribute(view, StunAttributeType::MessageIntegritySha256).has_value();
}

bool has_use_candidate(const StunView& view) noexcept {
    return find_attribute(view, StunAttributeType::UseCandidate).has_value();
}

// Types from 0x8000 up are comprehension-optional, so this is false for them even when kRules has
// an entry, as for 0x8022.
bool is_understood(std::uint16_t type) noexcept { return type < 0x8000 && rule_of(type) != nullptr; }

std::optional<UnknownAttributeList> unknown_comprehension_required(const StunView& view) noexcept {
    UnknownAttributeList list;
    for_each_attribute(view, [&](const StunAttribute& a) {
        // Unknown attributes hidden behind the integrity attribute are not reported.
        if (a.type >= 0x8000 || is_understood(a.type) || !is_visible(view, a.type, a.offset)) return;
        // The list has a fixed capacity; once it is full, further finds only set more. A type that
        // occurs twice is listed twice.
        if (list.count < list.types.size()) {
            list.types[list.count++] = a.type;
        } else {
            list.more = true;
        }
    });
    if (list.count == 0) return std::nullopt;
    return list;
}

std::optional<SocketAddress> decode_address(ByteView value) noexcept {
    if (!address_shape_ok(value)) return std::nullopt;
    const std::uint16_t port = load16(value.data() + 2);
    const auto ip = IpAddress::from_bytes(value.subspan(4));
    if (!ip) return std::nullopt;
    return SocketAddress(*ip, port);
}

std::optional<SocketAddress> decode_xor_address(ByteView value, const TransactionId& transaction_id) noexcept {
    if (!address_shape_ok(value)) return std::nullopt;
    // 20 bytes is the largest size that address_shape_ok lets through, so the copy fits.
    std::array<std::uint8_t, 20> plain{};
    std::copy(value.begin(), value.end(), plain.begin());
    // The mask is the magic cookie followed by the transaction ID. IPv4 uses only the four cookie
    // bytes, IPv6 all sixteen.
    const std::uint8_t mask[16] = {0x21, 0x12, 0xA4, 0x42, transaction_id[0], transaction_id[1],
                                   transaction_id[2], transaction_id[3], transaction_id[4], transaction_id[5],
                                   transaction_id[6], transaction_id[7], transaction_id[8], transaction_id[9],
                                   transaction_id[10], transaction_id[11]};
    // The port is masked with the top half of the cookie: 0x2C84 on the wire becomes 0x0D96, port
    // 3478. The family byte is not masked, so the shape check works on the raw value.
    plain[2] ^= 0x21;
    plain[3] ^= 0x12;
    for (std::size_t i = 4; i < value.size(); ++i) plain[i] ^= mask[i - 4];
    return decode_address(ByteView(plain.data(), value.size()));
}

// --- writing ---

StunMessage new_message(StunClass stun_class, std::uint16_t method, const TransactionId& transaction_id) {
    StunMessage m;
    auto& b = MessageAccess::bytes(m);
    b.reserve(84);
    b.resize(kHeaderSize);
    store16(b.data(), message_type(stun_class, method));
    // The length starts at zero and append_attribute raises it with each attribute.
    store16(b.data() + 2, 0);
    // The magic cookie 0x2112A442 in network byte order, which check_header demands on the way in.
    b[4] = 0x21;
    b[5] = 0x12;
    b[6] = 0xA4;
    b[7] = 0x42;
    std::copy(transaction_id.begin(), transaction_id.end(), b.begin() + 8);
    // The ID is also kept beside the bytes, where add_xor_address reads it to mask IPv6 addresses.
    MessageAccess::set_transaction_id(m, transaction_id);
    return m;
}

// Does not look at the BuildState, so callers check the position first. Both refusals come before
// the buffer is touched, so a failure leaves the message as it was.
Result<void, StunBuildError> append_attribute(StunMessage& message, std::uint16_t type, ByteView value) {
    if (value.size() >= 65536) return fail(StunBuildError::ValueTooLong{type, value.size()});
    auto& b = MessageAccess::bytes(message);
    const std::size_t pad = padded(value.size());
    // A 5-byte value in a message without attributes gives 0 + 4 + 8 = 12.
    const std::size_t length = b.size() - kHeaderSize + 4 + pad;
    if (length > 65535) return fail(StunBuildError::MessageTooLong{length});
    const std::size_t at = b.size();
    // The zero fill supplies the padding bytes. Growing may move the buffer, so value must not
    // point into this same message.
    b.resize(at + 4 + pad, 0);
    store16(b.data() + at, type);
    // Stores the size without padding, so that a reader can tell the value from the fill.
    store16(b.data() + at + 2, static_cast<std::uint16_t>(value.size()));
    std::copy(value.begin(), value.end(), b.begin() + static_cast<std::ptrdiff_t>(at + 4));
    MessageAccess::set_length(message, static_cast<std::uint16_t>(length));
    return {};
}

Result<void, StunBuildError> add_attribute(StunMessage& message, std::uint16_t type, ByteView value) {
    // Checks the position but does not advance the state; only the integrity and fingerprint
    // writers do that.
    if (!position_allows(message.state(), type)) return fail(StunBuildError::NotAllowedHere{type});
    return append_attribute(message, type, value);
}

Result<void, StunBuildError> add_xor_address(StunMessage& message, std::uint16_t type, const SocketAddress& address) {
    AddressValue v = encode_address(address);
    // Applies the same XOR as decode_xor_address: the port with the first two cookie bytes, then
    // the address with all four.
    v.bytes[2] ^= 0x21;
    v.bytes[3] ^= 0x12;
    v.bytes[4] ^= 0x21;
    v.bytes[5] ^= 0x12;
    v.bytes[6] ^= 0xA4;
    v.bytes[7] ^= 0x42;
    // Only IPv6 has address bytes beyond the cookie's four, and those are masked with the
    // transaction ID.
    if (v.size == 20) {
        for (std::size_t i = 0; i < 12; ++i) v.bytes[8 + i] ^= message.transaction_id()[i];
    }
    return add_attribute(message, type, v.view());
}

Result<void, StunBuildError> add_error_code(StunMessage& message, std::uint16_t code, std::string_view reason) {
    // Accepts 300 to 699, the range that check_one allows on reading.
    if (code / 100 < 3 || code / 100 > 6) return fail(StunBuildError::BadErrorCode{code});
    constexpr auto kType = to_u16(StunAttributeType::ErrorCode);
    if (message.state() != BuildState::Open) return fail(StunBuildError::NotAllowedHere{kType});
    // Two zero bytes, then hundreds and rest: 401 is stored as 0, 0, 4, 1, with the reason text
    // after it.
    std::vector<std::uint8_t> value{0, 0, static_cast<std::uint8_t>(code / 100), static_cast<std::uint8_t>(code % 100)};
    const ByteView r = as_bytes(reason);
    value.insert(value.end(), r.begin(), r.end());
    return append_attribute(message, kType, value);
}

Result<void, StunBuildError> add_unknown_attributes(StunMessage& message, std::span<const std::uint16_t> types) {
    constexpr auto kType = to_u16(StunAttributeType::UnknownAttributes);
    if (message.state() != BuildState::Open) return fail(StunBuildError::NotAllowedHere{kType});
    // Each type takes two bytes, so an odd count leaves two bytes of padding to append_attribute.
    // An empty list yields an attribute without a value.
    std::vector<std::uint8_t> value(types.size() * 2);
    for (std::size_t i = 0; i < types.size(); ++i) store16(value.data() + 2 * i, types[i]);
    return append_attribute(message, kType, value);
}

std::array<std::uint8_t, 2> u16_value(std::uint16_t n) noexcept {
    return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

AddressValue encode_address(const SocketAddress& address) noexcept {
    AddressValue v;
    const ByteView ip = address.ip().bytes();
    v.bytes[1] = address.is_v4() ? 1 : 2;
    store16(v.bytes.data() + 2, address.port());
    std::copy(ip.begin(), ip.end(), v.bytes.begin() + 4);
    // Comes to 8 for IPv4 and 20 for IPv6, the two sizes that address_shape_ok accepts.
    v.size = static_cast<std::uint8_t>(4 + ip.size());
    return v;
}

std::optional<std::vector<std::uint8_t>> missing_username_response(const StunView& request) {
    // Repeats the request's transaction ID, by which the sender matches the answer to its request.
    StunMessage m = new_message(StunClass::Error, kBindingMethod, request.transaction_id);
    if (!add_error_code(m, 401, "missing username")) return std::nullopt;
    // The fingerprint must come last, since it covers the bytes before it and ends the message.
    // The response carries no integrity attribute.
    if (!add_fingerprint(m)) return std::nullopt;
    return std::move(m).take_bytes();
}

}  // namespace brenvo::stun
