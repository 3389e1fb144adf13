/*
 * Converts handshake messages between structs and wire bytes, and between whole messages and the
 * fragments that travel in records. Incoming bytes pass read_fragment and reassembly_insert, wait
 * in HandshakeReassembly, and leave through next_complete_message in message_seq order; a parser
 * then reads the body by means of Reader. Outgoing structs are encoded into a body that
 * fragment_message cuts to size. Parsers fail with a ParseFailure, and the body encoders leave the
 * output buffer as they found it when they fail. transcript_add hashes a message in unfragmented
 * form, so both peers get the same hash however it was split.
 */
#include "dtls/handshake/messages.h"

#include <algorithm>
#include <limits>

#include "base/saturating.h"
#include "base/secret.h"
#include "crypto/ecdh.h"

namespace brenvo::dtls {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Passed as a maximum where the width of the length field is the only limit.
inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// Bounds-checked reading of big-endian fields.
class Reader {
public:
    // Holds a view, not a copy: the bytes must outlive the reader and every view taken from it.
    explicit Reader(ByteView data) noexcept : data_(data) {}
    std::size_t left() const noexcept { return data_.size(); }
    bool empty() const noexcept { return data_.empty(); }
    ByteView rest() const noexcept { return data_; }
    bool u8(std::uint8_t& v) noexcept { return number(1, v); }
    bool u16(std::uint16_t& v) noexcept { return number(2, v); }
    bool u24(std::uint32_t& v) noexcept { return number(3, v); }
    // An unsigned number of width (1 to 3) bytes.
    template <typename T>
    bool number(std::size_t width, T& v) noexcept {
        // A short input consumes nothing and leaves v as it was. T has to be wide enough for width
        // bytes, because the cast drops whatever doesn't fit.
        if (data_.size() < width) return false;
        std::uint32_t x = 0;
        // Big-endian: the bytes 01 2C become 0x012C, which is 300.
        for (std::size_t i = 0; i < width; ++i) x = (x << 8) | data_[i];
        v = static_cast<T>(x);
        data_ = data_.subspan(width);
        return true;
    }
    // v points into the input, so taking a field copies nothing.
    bool take(std::size_t n, ByteView& v) noexcept {
        if (data_.size() < n) return false;
        v = data_.first(n);
        data_ = data_.subspan(n);
        return true;
    }
    // All or nothing: out is written only if enough bytes are left to fill it.
    bool fill(std::span<std::uint8_t> out) noexcept {
        ByteView v;
        if (!take(out.size(), v)) return false;
        std::copy(v.begin(), v.end(), out.begin());
        return true;
    }
    // A vector behind a width-byte length. The length is judged before the body is
    // looked for, so a bad length wins over a short body.
    Result<ByteView, ParseFailure> prefixed(std::size_t width, std::size_t min, std::size_t max,
                                            std::size_t unit = 1) {
        // min, max and unit are all in bytes. On failure the length may already be consumed, so a
        // caller has to give up and not read on.
        std::size_t len = 0;
        if (!number(width, len)) return fail(ParseFailure::Truncated);
        // With unit 2, a length of 3 is a BadValue even if fewer than 3 bytes follow.
        if (len < min || len > max || len % unit != 0) return fail(ParseFailure::BadValue);
        ByteView v;
        if (!take(len, v)) return fail(ParseFailure::Truncated);
        return v;
    }

private:
    ByteView data_;
};

// A prefixed vector (see Reader::prefixed) copied into out.
Result<void, ParseFailure> read_bytes(Reader& r, Bytes& out, std::size_t width, std::size_t min, std::size_t max) {
    auto v = r.prefixed(width, min, max);
    if (!v) return fail(v.error());
    out.assign(v->begin(), v->end());
    return {};
}

// Non-empty vectors with width-byte lengths behind a width-byte total that spans
// the rest of the body.
Result<std::vector<Bytes>, ParseFailure> read_vector_list(Reader& r, std::size_t width) {
    // Suited to the last field of a body only, since the total must match what is left exactly.
    // For width 3, 00 00 05 00 00 02 AA BB is one item of two bytes: 3 for its length plus 2 makes
    // 5. A total of 0 gives an empty list.
    std::size_t total = 0;
    if (!r.number(width, total)) return fail(ParseFailure::Truncated);
    if (r.left() < total) return fail(ParseFailure::Truncated);
    if (r.left() > total) return fail(ParseFailure::TrailingBytes);
    std::vector<Bytes> out;
    while (!r.empty()) {
        // The minimum of 1 refuses empty items and makes sure that each round of the loop consumes
        // body bytes.
        auto item = r.prefixed(width, 1, kUnbounded);
        if (!item) return fail(item.error());
        out.emplace_back(item->begin(), item->end());
    }
    return out;
}

void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
// Drops bits above the 24th without notice, so callers have to check against 1 << 24 first.
void put24(Bytes& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Hash byte first, then signature byte, the order read_schemes expects.
Bytes pairs_bytes(const std::vector<SignatureScheme>& pairs) {
    Bytes b;
    for (const auto& p : pairs) {
        b.push_back(p[0]);
        b.push_back(p[1]);
    }
    return b;
}

// A list of 2-byte items in a body: 2-byte byte length, non-empty, even.
Result<ByteView, ParseFailure> read_pair_bytes(Reader& r) { return r.prefixed(2, 2, kUnbounded, 2); }

Result<std::vector<std::uint16_t>, ParseFailure> read_u16_list(Reader& r) {
    auto bytes = read_pair_bytes(r);
    if (!bytes) return fail(bytes.error());
    std::vector<std::uint16_t> values;
    // read_pair_bytes has refused odd lengths, so i + 1 stays in range. The bytes 00 04 00 17 00
    // 18 give {23, 24}.
    for (std::size_t i = 0; i < bytes->size(); i += 2) {
        values.push_back(static_cast<std::uint16_t>(((*bytes)[i] << 8) | (*bytes)[i + 1]));
    }
    return values;
}

Result<std::vector<SignatureScheme>, ParseFailure> read_schemes(Reader& r) {
    auto bytes = read_pair_bytes(r);
    if (!bytes) return fail(bytes.error());
    std::vector<SignatureScheme> pairs;
    for (std::size_t i = 0; i < bytes->size(); i += 2) pairs.push_back({(*bytes)[i], (*bytes)[i + 1]});
    return pairs;
}

Result<DigitallySigned, ParseFailure> read_digitally_signed(Reader& r) {
    DigitallySigned m;
    if (!r.u8(m.hash) || !r.u8(m.signature_algorithm)) return fail(ParseFailure::Truncated);
    // An empty signature still parses; whether it is any good is decided by verification.
    if (auto ok = read_bytes(r, m.signature, 2, 0, kUnbounded); !ok) return fail(ok.error());
    return m;
}

// Version, random and session id: how both hellos begin.
Result<void, ParseFailure> read_hello_start(Reader& r, std::array<std::uint8_t, 2>& version,
                                            std::array<std::uint8_t, 32>& random, Bytes& session_id) {
    if (!r.fill(version) || !r.fill(random)) return fail(ParseFailure::Truncated);
    // A session id is limited to 32 bytes although its length byte could say 255.
    return read_bytes(r, session_id, 1, 0, 32);
}

// The extensions that end a hello; nothing may follow them.
Result<void, ParseFailure> read_last_extensions(Reader& r, std::optional<ExtensionList>& out) {
    // Works on a copy of the remaining view, so r itself does not advance. The hello parsers call
    // this last and must not read from r afterwards.
    ByteView rest = r.rest();
    auto ext = parse_extensions(rest);
    if (!ext) return fail(ext.error());
    if (!rest.empty()) return fail(ParseFailure::TrailingBytes);
    // Stays empty when the hello ended before the extensions, which differs from a block that is
    // present with length 0.
    out = std::move(*ext);
    return {};
}

Result<Extension, ParseFailure> parse_extension_body(std::uint16_t type, ByteView body) {
    // Known codes are parsed down to their last byte; unknown ones are kept raw as Opaque. r is
    // confined to this extension's body, so a bad inner length can't reach into the next one.
    Reader r(body);
    Extension e;
    e.type = type;
    switch (type) {
        case kExtSupportedGroups:
        case kExtUseSrtp: {
            auto list = read_u16_list(r);
            if (!list) return fail(list.error());
            e.values = std::move(*list);
            e.kind = type == kExtSupportedGroups ? Extension::Kind::SupportedGroups : Extension::Kind::UseSrtp;
            // SRTP carries an MKI behind the profile list. It lands in bytes and is usually empty,
            // but its length byte must be there.
            if (type == kExtUseSrtp) {
                if (auto ok = read_bytes(r, e.bytes, 1, 0, kUnbounded); !ok) return fail(ok.error());
            }
            break;
        }
        case kExtEcPointFormats:
            if (auto ok = read_bytes(r, e.bytes, 1, 1, kUnbounded); !ok) return fail(ok.error());
            e.kind = Extension::Kind::EcPointFormats;
            break;
        case kExtSignatureAlgorithms: {
            auto pairs = read_schemes(r);
            if (!pairs) return fail(pairs.error());
            e.kind = Extension::Kind::SignatureAlgorithms;
            e.pairs = std::move(*pairs);
            break;
        }
        case kExtExtendedMasterSecret:
            // This extension is a bare flag. Content in it counts as BadValue, not as trailing
            // bytes.
            if (!body.empty()) return fail(ParseFailure::BadValue);
            e.kind = Extension::Kind::ExtendedMasterSecret;
            break;
        case kExtRenegotiationInfo:
            if (auto ok = read_bytes(r, e.bytes, 1, 0, kUnbounded); !ok) return fail(ok.error());
            e.kind = Extension::Kind::RenegotiationInfo;
            break;
        // Returns directly because r has read nothing; the check for trailing bytes below would
        // refuse any unknown extension with content.
        default:
            e.kind = Extension::Kind::Opaque;
            e.bytes.assign(body.begin(), body.end());
            return e;
    }
    if (!r.empty()) return fail(ParseFailure::TrailingBytes);
    return e;
}

// Has to name the same codes as the cases of parse_extension_body. add_extension uses it to keep
// raw bodies away from codes that have a typed form.
bool is_known_code(std::uint16_t type) noexcept {
    return type == kExtSupportedGroups || type == kExtEcPointFormats || type == kExtSignatureAlgorithms ||
           type == kExtUseSrtp || type == kExtExtendedMasterSecret || type == kExtRenegotiationInfo;
}

Result<void, DtlsErrorCode> encode_extension_body(const Extension& e, Bytes& out) {
    // The kind picks the layout and the type is never looked at, so the two must agree in the
    // Extension.
    switch (e.kind) {
        case Extension::Kind::SupportedGroups: return write_u16_list(out, e.values);
        case Extension::Kind::EcPointFormats: return write_u8_vector(out, e.bytes, 1, 255);
        // 0xFFFE is the largest even length that two bytes can express; the list consists of
        // 2-byte pairs.
        case Extension::Kind::SignatureAlgorithms: return write_u16_vector(out, pairs_bytes(e.pairs), 2, 0xFFFE);
        case Extension::Kind::UseSrtp: {
            // The profile list may already be written when the MKI turns out too long, so the
            // output is cut back to this mark.
            const std::size_t mark = out.size();
            if (auto r = write_u16_list(out, e.values); !r) return r;
            if (auto r = write_u8_vector(out, e.bytes, 0, 255); !r) {
                out.resize(mark);
                return r;
            }
            return {};
        }
        case Extension::Kind::ExtendedMasterSecret: return {};
        case Extension::Kind::RenegotiationInfo: return write_u8_vector(out, e.bytes, 0, 255);
        case Extension::Kind::Opaque: out.insert(out.end(), e.bytes.begin(), e.bytes.end()); return {};
    }
    return {};
}

}  // namespace

// The factories below keep kind and type in step: encode_extensions writes the type, while the
// body's layout follows the kind. An Extension put together by hand has to do the same.
Extension Extension::supported_groups(std::vector<std::uint16_t> groups) {
    Extension e;
    e.kind = Kind::SupportedGroups;
    e.type = kExtSupportedGroups;
    e.values = std::move(groups);
    return e;
}
Extension Extension::ec_point_formats(std::vector<std::uint8_t> formats) {
    Extension e;
    e.kind = Kind::EcPointFormats;
    e.type = kExtEcPointFormats;
    e.bytes = std::move(formats);
    return e;
}
Extension Extension::signature_algorithms(std::vector<SignatureScheme> schemes) {
    Extension e;
    e.kind = Kind::SignatureAlgorithms;
    e.type = kExtSignatureAlgorithms;
    e.pairs = std::move(schemes);
    return e;
}
// The MKI shares the bytes field, the place where parse_extension_body puts it and the client's
// ServerHello check looks for it.
Extension Extension::use_srtp(std::vector<std::uint16_t> profiles, std::vector<std::uint8_t> mki) {
    Extension e;
    e.kind = Kind::UseSrtp;
    e.type = kExtUseSrtp;
    e.values = std::move(profiles);
    e.bytes = std::move(mki);
    return e;
}
Extension Extension::extended_master_secret() {
    Extension e;
    e.kind = Kind::ExtendedMasterSecret;
    e.type = kExtExtendedMasterSecret;
    return e;
}
Extension Extension::renegotiation_info(std::vector<std::uint8_t> body) {
    Extension e;
    e.kind = Kind::RenegotiationInfo;
    e.type = kExtRenegotiationInfo;
    e.bytes = std::move(body);
    return e;
}
// Accepts any code, even one with a typed form; add_extension is where such a mix is refused.
Extension Extension::opaque(std::uint16_t type, std::vector<std::uint8_t> body) {
    Extension e;
    e.kind = Kind::Opaque;
    e.type = type;
    e.bytes = std::move(body);
    return e;
}

Result<void, DtlsErrorCode> add_extension(ExtensionList& list, Extension extension) {
    // A raw body under a known code would be invisible to find_extension, while a receiver would
    // still parse it as the typed extension.
    if (extension.kind == Extension::Kind::Opaque && is_known_code(extension.type)) {
        return fail(DtlsErrorCode::MissingExtension);
    }
    // Codes must be unique, since parse_extensions answers a repeated one with Duplicate. The list
    // is unchanged on failure.
    for (const Extension& e : list) {
        if (e.type == extension.type) return fail(DtlsErrorCode::NoSrtpProfile);
    }
    list.push_back(std::move(extension));
    return {};
}

Result<ExtensionList, DtlsErrorCode> client_hello_extensions(std::span<const std::uint16_t> profiles) {
    ExtensionList list;
    // The order here is the order on the wire. An empty profile list isn't caught at this point;
    // it fails later, when write_u16_list encodes it.
    for (Extension e : {Extension::supported_groups({23}), Extension::ec_point_formats({0}),
                        Extension::signature_algorithms({{4, 3}, {4, 1}}),
                        Extension::use_srtp(std::vector<std::uint16_t>(profiles.begin(), profiles.end())),
                        Extension::extended_master_secret(), Extension::renegotiation_info()}) {
        if (auto r = add_extension(list, std::move(e)); !r) return fail(r.error());
    }
    return list;
}

const Extension* find_extension(const ExtensionList& list, std::uint16_t type) noexcept {
    for (const Extension& e : list) {
        // An Opaque entry counts as not found, so callers can rely on the typed fields of what
        // they get. The pointer goes into list and is valid only until the list changes.
        if (e.type == type) return e.kind == Extension::Kind::Opaque ? nullptr : &e;
    }
    return nullptr;
}

Result<void, DtlsErrorCode> encode_extensions(const std::optional<ExtensionList>& list, Bytes& out) {
    // An absent list writes nothing at all, while an empty one writes the length 00 00.
    // parse_extensions keeps the same distinction.
    if (!list) return {};
    Bytes block;
    for (const Extension& e : *list) {
        Bytes body;
        if (auto r = encode_extension_body(e, body); !r) return r;
        // Each body is built on its own because its length goes in front of it. The test has to
        // come before the cast, which would otherwise cut the length to 16 bits.
        if (body.size() > 0xFFFF) return fail(DtlsErrorCode::NoCertificate);
        put16(block, e.type);
        put16(block, static_cast<std::uint16_t>(body.size()));
        block.insert(block.end(), body.begin(), body.end());
    }
    return write_u16_vector(out, block, 0, 0xFFFF);
}

Result<std::optional<ExtensionList>, ParseFailure> parse_extensions(ByteView& input) {
    // A hello may end without extensions, so no input at all is valid and gives nullopt. input
    // moves forward only when the whole block has parsed.
    if (input.empty()) return std::optional<ExtensionList>();
    Reader r(input);
    auto block = r.prefixed(2, 0, kUnbounded);
    if (!block) return fail(block.error());
    ExtensionList list;
    Reader b(*block);
    while (!b.empty()) {
        std::uint16_t type = 0;
        if (!b.u16(type)) return fail(ParseFailure::Truncated);
        auto body = b.prefixed(2, 0, kUnbounded);
        if (!body) return fail(body.error());
        // Runs before the body is parsed, so a repeated code is reported as Duplicate even if its
        // body is malformed.
        for (const Extension& e : list) {
            if (e.type == type) return fail(ParseFailure::Duplicate);
        }
        auto e = parse_extension_body(type, *body);
        if (!e) return fail(e.error());
        list.push_back(std::move(*e));
    }
    input = r.rest();
    return std::optional<ExtensionList>(std::move(list));
}

Result<void, DtlsErrorCode> write_u8_vector(Bytes& out, ByteView bytes, std::size_t min, std::size_t max) {
    // The fixed 255 holds even if a caller passes a larger max, because the length has one byte.
    // Nothing is written before this check, so a refusal needs no rollback.
    if (bytes.size() < min || bytes.size() > max || bytes.size() > 255) return fail(DtlsErrorCode::NoCertificate);
    out.push_back(static_cast<std::uint8_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
}

Result<void, DtlsErrorCode> write_u16_vector(Bytes& out, ByteView bytes, std::size_t min, std::size_t max) {
    if (bytes.size() < min || bytes.size() > max || bytes.size() > 0xFFFF) return fail(DtlsErrorCode::NoCertificate);
    put16(out, static_cast<std::uint16_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
}

Result<void, DtlsErrorCode> write_u16_list(Bytes& out, std::span<const std::uint16_t> values) {
    // 32767 items make 65534 bytes; one more would make 65536, which no longer fits the 2-byte
    // length.
    if (values.empty() || values.size() > 32767) return fail(DtlsErrorCode::NoCertificate);
    put16(out, static_cast<std::uint16_t>(values.size() * 2));
    for (std::uint16_t v : values) put16(out, v);
    return {};
}

Result<void, DtlsErrorCode> write_handshake_header(Bytes& out, std::uint8_t type, std::size_t length,
                                                   std::uint16_t message_seq, std::size_t offset,
                                                   std::size_t fragment_length) {
    // The three length fields have 24 bits each, and put24 would truncate larger values. The
    // header takes 1 + 3 + 2 + 3 + 3 = 12 bytes. Whether offset and fragment fit into length is
    // left to the caller.
    constexpr std::size_t kLimit = std::size_t{1} << 24;
    if (length >= kLimit || offset >= kLimit || fragment_length >= kLimit) {
        return fail(DtlsErrorCode::NoCommonParameters);
    }
    out.push_back(type);
    put24(out, length);
    put16(out, message_seq);
    put24(out, offset);
    put24(out, fragment_length);
    return {};
}

// ---- message bodies ----

Result<void, DtlsErrorCode> encode_client_hello(const ClientHello& hello, Bytes& out) {
    // Remembers where the message starts, so that a failure in a later field can cut off the
    // fields already written.
    const std::size_t mark = out.size();
    out.insert(out.end(), hello.version.begin(), hello.version.end());
    out.insert(out.end(), hello.random.begin(), hello.random.end());
    // From here each field is written only if the one before succeeded, so r ends up with the
    // first failure.
    Result<void, DtlsErrorCode> r = write_u8_vector(out, hello.session_id, 0, 32);
    if (r) r = write_u8_vector(out, hello.cookie, 0, 255);
    if (r) r = write_u16_list(out, hello.cipher_suites);
    if (r) r = write_u8_vector(out, hello.compression_methods, 1, 255);
    if (r) r = encode_extensions(hello.extensions, out);
    if (!r) out.resize(mark);
    return r;
}

Result<ClientHello, ParseFailure> parse_client_hello(ByteView body) {
    Reader r(body);
    ClientHello h;
    if (auto ok = read_hello_start(r, h.version, h.random, h.session_id); !ok) return fail(ok.error());
    // Any cookie up to the 255 its length byte allows is accepted here; check_cookie judges size
    // and content.
    if (auto ok = read_bytes(r, h.cookie, 1, 0, kUnbounded); !ok) return fail(ok.error());
    auto suites = read_u16_list(r);
    if (!suites) return fail(suites.error());
    h.cipher_suites = std::move(*suites);
    if (auto ok = read_bytes(r, h.compression_methods, 1, 1, kUnbounded); !ok) return fail(ok.error());
    if (auto ok = read_last_extensions(r, h.extensions); !ok) return fail(ok.error());
    return h;
}

Result<void, DtlsErrorCode> encode_server_hello(const ServerHello& hello, Bytes& out) {
    const std::size_t mark = out.size();
    out.insert(out.end(), hello.version.begin(), hello.version.end());
    out.insert(out.end(), hello.random.begin(), hello.random.end());
    Result<void, DtlsErrorCode> r = write_u8_vector(out, hello.session_id, 0, 32);
    // Suite and compression are fixed-size and can't fail, so they need no check of their own.
    if (r) {
        put16(out, hello.cipher_suite);
        out.push_back(hello.compression_method);
        r = encode_extensions(hello.extensions, out);
    }
    if (!r) out.resize(mark);
    return r;
}

Result<ServerHello, ParseFailure> parse_server_hello(ByteView body) {
    Reader r(body);
    ServerHello h;
    if (auto ok = read_hello_start(r, h.version, h.random, h.session_id); !ok) return fail(ok.error());
    if (!r.u16(h.cipher_suite) || !r.u8(h.compression_method)) return fail(ParseFailure::Truncated);
    if (auto ok = read_last_extensions(r, h.extensions); !ok) return fail(ok.error());
    return h;
}

Result<void, DtlsErrorCode> encode_certificate(std::span<const ByteView> certificates, Bytes& out) {
    constexpr std::size_t kLimit = std::size_t{1} << 24;
    // All sizes are checked before the first byte is written, which is why no rollback is needed.
    // One certificate of 500 bytes gives a total of 503 and a body of 506.
    std::size_t total = 0;
    for (ByteView c : certificates) {
        if (c.empty() || c.size() >= kLimit) return fail(DtlsErrorCode::NoCertificate);
        total += 3 + c.size();
    }
    if (total >= kLimit) return fail(DtlsErrorCode::NoCertificate);
    put24(out, total);
    for (ByteView c : certificates) {
        put24(out, c.size());
        out.insert(out.end(), c.begin(), c.end());
    }
    return {};
}

Result<std::vector<Bytes>, ParseFailure> parse_certificate(ByteView body) {
    // An empty list parses without error. check_peer_certificate turns it into NoCertificate,
    // which says more than a decode error would.
    Reader r(body);
    return read_vector_list(r, 3);
}

Result<void, DtlsErrorCode> encode_server_key_exchange(const ServerKeyExchange& m, Bytes& out) {
    const std::size_t mark = out.size();
    // Curve type 3 means a named curve. parse_server_key_exchange accepts no other, and
    // server_key_exchange_params writes the same byte into the signed content.
    out.push_back(3);
    put16(out, m.named_curve);
    Result<void, DtlsErrorCode> r = write_u8_vector(out, m.point, 1, 255);
    if (r) r = encode_digitally_signed(DigitallySigned{m.hash, m.signature_algorithm, m.signature}, out);
    if (!r) out.resize(mark);
    return r;
}

Result<ServerKeyExchange, ParseFailure> parse_server_key_exchange(ByteView body) {
    Reader r(body);
    ServerKeyExchange m;
    std::uint8_t curve_type = 0;
    if (!r.u8(curve_type)) return fail(ParseFailure::Truncated);
    // Checked before reading on, because the other curve types have a different layout behind this
    // byte.
    if (curve_type != 3) return fail(ParseFailure::NotHandled);
    if (!r.u16(m.named_curve)) return fail(ParseFailure::Truncated);
    if (auto ok = read_bytes(r, m.point, 1, 1, kUnbounded); !ok) return fail(ok.error());
    auto signed_part = read_digitally_signed(r);
    if (!signed_part) return fail(signed_part.error());
    if (!r.empty()) return fail(ParseFailure::TrailingBytes);
    m.hash = signed_part->hash;
    m.signature_algorithm = signed_part->signature_algorithm;
    m.signature = std::move(signed_part->signature);
    return m;
}

Bytes server_key_exchange_params(ByteView client_random, ByteView server_random, std::uint16_t named_curve,
                                 ByteView point) {
    // Builds the bytes that are signed, so they must match what encode_server_key_exchange puts on
    // the wire from the curve type to the end of the point. For a 65-byte point that is 32 + 32 +
    // 1 + 2 + 1 + 65 = 133 bytes.
    Bytes out(client_random.begin(), client_random.end());
    out.insert(out.end(), server_random.begin(), server_random.end());
    out.push_back(3);
    put16(out, named_curve);
    // Keeps just the low byte of the size; the points passed in are 65 bytes long or were parsed
    // behind a 1-byte length.
    out.push_back(static_cast<std::uint8_t>(point.size()));
    out.insert(out.end(), point.begin(), point.end());
    return out;
}

Result<void, DtlsErrorCode> encode_certificate_request(const CertificateRequest& m, Bytes& out) {
    const std::size_t mark = out.size();
    Result<void, DtlsErrorCode> r = write_u8_vector(out, m.certificate_types, 1, 255);
    if (r) r = write_u16_vector(out, pairs_bytes(m.signature_algorithms), 2, 0xFFFE);
    if (r) {
        // The names are collected separately because their total length comes first. Without
        // authorities the field is still written, as 00 00.
        Bytes names;
        for (const Bytes& a : m.authorities) {
            if (r) r = write_u16_vector(names, a, 1, 0xFFFF);
        }
        if (r) r = write_u16_vector(out, names, 0, 0xFFFF);
    }
    if (!r) out.resize(mark);
    return r;
}

Result<CertificateRequest, ParseFailure> parse_certificate_request(ByteView body) {
    Reader r(body);
    CertificateRequest m;
    if (auto ok = read_bytes(r, m.certificate_types, 1, 1, kUnbounded); !ok) return fail(ok.error());
    auto schemes = read_schemes(r);
    if (!schemes) return fail(schemes.error());
    m.signature_algorithms = std::move(*schemes);
    // This also checks the end of the body, as read_vector_list insists that its total spans the
    // rest.
    auto authorities = read_vector_list(r, 2);
    if (!authorities) return fail(authorities.error());
    m.authorities = std::move(*authorities);
    return m;
}

Result<void, DtlsErrorCode> encode_digitally_signed(const DigitallySigned& m, Bytes& out) {
    const std::size_t mark = out.size();
    out.push_back(m.hash);
    out.push_back(m.signature_algorithm);
    auto r = write_u16_vector(out, m.signature, 0, 0xFFFF);
    if (!r) out.resize(mark);
    return r;
}

Result<DigitallySigned, ParseFailure> parse_certificate_verify(ByteView body) {
    Reader r(body);
    auto m = read_digitally_signed(r);
    // A parse error in m takes precedence; the test for trailing bytes applies only to a body that
    // parsed.
    if (m && !r.empty()) return fail(ParseFailure::TrailingBytes);
    return m;
}

Result<Bytes, ParseFailure> parse_client_key_exchange(ByteView body) {
    Reader r(body);
    Bytes point;
    if (auto ok = read_bytes(r, point, 1, 1, kUnbounded); !ok) return fail(ok.error());
    if (!r.empty()) return fail(ParseFailure::TrailingBytes);
    return point;
}

Result<Bytes, ParseFailure> parse_hello_verify_request(ByteView body) {
    Reader r(body);
    ByteView version;
    Bytes cookie;
    // The version has to be there but isn't looked at. The version that counts is settled by the
    // ServerHello.
    if (!r.take(2, version)) return fail(ParseFailure::Truncated);
    if (auto ok = read_bytes(r, cookie, 1, 0, kUnbounded); !ok) return fail(ok.error());
    if (!r.empty()) return fail(ParseFailure::TrailingBytes);
    return cookie;
}

Result<void, ParseFailure> parse_empty(ByteView body) {
    if (!body.empty()) return fail(ParseFailure::TrailingBytes);
    return {};
}

Result<std::array<std::uint8_t, 12>, ParseFailure> parse_finished(ByteView body) {
    // Verify data is exactly 12 bytes in TLS 1.2, so both a shorter and a longer body are errors.
    if (body.size() < 12) return fail(ParseFailure::Truncated);
    if (body.size() > 12) return fail(ParseFailure::TrailingBytes);
    std::array<std::uint8_t, 12> out{};
    std::copy(body.begin(), body.end(), out.begin());
    return out;
}

void write_verify_data(Bytes& out, const std::array<std::uint8_t, 12>& verify_data) {
    out.insert(out.end(), verify_data.begin(), verify_data.end());
}

std::optional<std::array<std::uint8_t, 65>> ecdhe_public_point(ByteView secret32) {
    // Gives nullopt for a scalar that makes no key pair. The 65 bytes are the marker 0x04 followed
    // by X and Y of 32 bytes each.
    auto pair = crypto::P256KeyPair::from_private(secret32);
    if (!pair) return std::nullopt;
    return pair->public_sec1_uncompressed();
}

// ---- fragments and reassembly ----

std::optional<HandshakeFragment> read_fragment(ByteView& rest) noexcept {
    Reader r(rest);
    HandshakeFragment f;
    // Covers the whole fixed header at once, so the five reads below can't run short and their
    // results may be ignored.
    if (r.left() < kHandshakeHeaderSize) return std::nullopt;
    (void)r.u8(f.type);
    (void)r.u24(f.length);
    (void)r.u16(f.message_seq);
    (void)r.u24(f.offset);
    (void)r.u24(f.fragment_length);
    // A fragment must lie inside its message: offset 90 with 20 bytes in a message of 100 ends at
    // 110 and is refused.
    if (std::uint64_t{f.offset} + f.fragment_length > f.length) return std::nullopt;
    // An empty fragment makes sense only for an empty message such as ServerHelloDone; elsewhere
    // it would bring no progress.
    if (f.fragment_length == 0 && f.length != 0) return std::nullopt;
    if (!r.take(f.fragment_length, f.data)) return std::nullopt;
    // Advanced only on success, so a caller can loop over several fragments in one record and
    // still has the bad one in front when it stops.
    rest = r.rest();
    return f;
}

namespace {

bool fragment_consistent(const PendingMessage& m, const HandshakeFragment& f) noexcept {
    // Compares just the bytes that were received before. With [0, 10) stored and a fragment for
    // [6, 15), bytes 6 to 9 must agree; the rest of the body is zero filling and doesn't count.
    // The caller has to make sure that the body has the length the fragment states.
    const std::uint64_t start = f.offset;
    const std::uint64_t end = start + f.data.size();
    for (const auto& [a, b] : m.ranges) {
        const std::uint64_t lo = std::max(a, start);
        const std::uint64_t hi = std::min(b, end);
        for (std::uint64_t i = lo; i < hi; ++i) {
            if (m.body[i] != f.data[i - start]) return false;
        }
    }
    return true;
}

bool merge_fragment(PendingMessage& m, const HandshakeFragment& f, std::uint64_t max_ranges) {
    // Keeps the ranges sorted, half-open and apart from each other. The walk copies ranges that
    // lie clear of the fragment and lets start and end grow over those that don't, so the grown
    // range goes in once, at its place.
    std::uint64_t start = f.offset;
    std::uint64_t end = start + f.data.size();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
    bool placed = false;
    for (const auto& range : m.ranges) {
        // Strictly less, so ranges that merely touch are joined: [0, 10) and a fragment for [10,
        // 20) become [0, 20). next_complete_message depends on this, as it looks for one single
        // range.
        if (range.second < start) {
            merged.push_back(range);
        } else if (range.first > end) {
            if (!placed) {
                merged.emplace_back(start, end);
                placed = true;
            }
            merged.push_back(range);
        } else {
            start = std::min(start, range.first);
            end = std::max(end, range.second);
        }
    }
    if (!placed) merged.emplace_back(start, end);
    // Checked before body and ranges are changed, so a fragment that would split the message too
    // finely leaves it as it was.
    if (merged.size() > max_ranges) return false;
    std::copy(f.data.begin(), f.data.end(), m.body.begin() + f.offset);
    m.ranges = std::move(merged);
    return true;
}

bool make_room(HandshakeReassembly& r, std::uint16_t seq, std::uint64_t old_length, std::uint64_t new_length) {
    // Makes space by dropping messages later than seq, the farthest first. Earlier ones stay,
    // since the handshake needs them sooner and waits for them.
    std::uint64_t ahead = 0;
    for (const auto& m : r.pending) {
        if (m.message_seq > seq) ahead = sat_add_u64(ahead, m.body.size());
    }
    const std::uint64_t rest = sat_sub_u64(r.buffered, old_length);
    if (sat_add_u64(rest, new_length) <= r.budget) return true;
    // Refuses before anything is erased if dropping all later messages wouldn't be enough. With
    // budget 100, 50 bytes for message 3 and 40 for message 5, a new message 4 of 30 needs 120;
    // without message 5 it is 80, so that one is dropped.
    if (sat_add_u64(sat_sub_u64(rest, ahead), new_length) > r.budget) return false;
    std::uint64_t current = rest;
    while (sat_add_u64(current, new_length) > r.budget) {
        auto highest = r.pending.end();
        for (auto it = r.pending.begin(); it != r.pending.end(); ++it) {
            if (it->message_seq > seq && (highest == r.pending.end() || it->message_seq > highest->message_seq)) {
                highest = it;
            }
        }
        if (highest == r.pending.end()) return false;
        current = sat_sub_u64(current, highest->body.size());
        // r.buffered still includes the old copy of seq, while current does not; reassembly_insert
        // subtracts old_length afterwards.
        r.buffered = sat_sub_u64(r.buffered, highest->body.size());
        r.pending.erase(highest);
    }
    return true;
}

}  // namespace

Result<InsertOutcome, ReassemblyError> reassembly_insert(HandshakeReassembly& r, const HandshakeFragment& f) {
    // A repeat of a message that was already handed out; nothing is stored for it.
    if (f.message_seq < r.next_expected) return InsertOutcome::Old;
    // With message 3 expected and a window of 4, messages 3 to 6 are taken and 7 is Ahead. The
    // test above keeps the difference from going negative.
    if (f.message_seq - r.next_expected >= r.window) return InsertOutcome::Ahead;
    // Repeats the checks of read_fragment for fragments that were built in another way, since
    // merge_fragment copies into the body without looking at bounds. The limit on length caps what
    // a single small fragment can make us allocate.
    if (f.data.size() != f.fragment_length || std::uint64_t{f.offset} + f.fragment_length > f.length ||
        (f.fragment_length == 0 && f.length != 0) || f.length > r.max_message) {
        return fail(ReassemblyError{});
    }
    auto existing = std::find_if(r.pending.begin(), r.pending.end(),
                                 [&](const PendingMessage& m) { return m.message_seq == f.message_seq; });
    // Same type, same length and agreeing bytes mean that the fragment belongs to the stored
    // message. If any of these differs, the code below starts afresh with the new fragment and the
    // earlier ones are lost.
    if (existing != r.pending.end() && existing->type == f.type && existing->body.size() == f.length &&
        fragment_consistent(*existing, f)) {
        if (!merge_fragment(*existing, f, r.max_ranges)) return fail(ReassemblyError{});
        return InsertOutcome::Stored;
    }
    PendingMessage fresh;
    fresh.body.assign(f.length, 0);
    fresh.message_seq = f.message_seq;
    fresh.type = f.type;
    if (!merge_fragment(fresh, f, r.max_ranges)) return fail(ReassemblyError{});
    // Read before make_room, whose erasures can leave the iterator invalid.
    const std::uint64_t old_length = existing != r.pending.end() ? existing->body.size() : 0;
    const bool replacing = existing != r.pending.end();
    if (!make_room(r, f.message_seq, old_length, f.length)) return fail(ReassemblyError{});
    // make_room may have erased entries: find the old one again.
    existing = std::find_if(r.pending.begin(), r.pending.end(),
                            [&](const PendingMessage& m) { return m.message_seq == f.message_seq; });
    // A message is charged with its full stated length from the first fragment on, not with the
    // bytes received so far, because the body is allocated in full.
    r.buffered = sat_add_u64(sat_sub_u64(r.buffered, old_length), f.length);
    if (replacing && existing != r.pending.end()) {
        *existing = std::move(fresh);
        return InsertOutcome::Replaced;
    }
    r.pending.push_back(std::move(fresh));
    return InsertOutcome::Stored;
}

std::optional<CompleteMessage> next_complete_message(HandshakeReassembly& r) {
    auto it = std::find_if(r.pending.begin(), r.pending.end(),
                           [&](const PendingMessage& m) { return m.message_seq == r.next_expected; });
    if (it == r.pending.end()) return std::nullopt;
    // Since merging leaves no touching ranges, a complete body has exactly one range from 0 to its
    // size. An empty body is complete as soon as it is stored.
    const bool complete = it->body.empty() ||
                          (it->ranges.size() == 1 && it->ranges[0].first == 0 && it->ranges[0].second == it->body.size());
    if (!complete) return std::nullopt;
    CompleteMessage out{it->type, it->message_seq, std::move(it->body)};
    // The size is taken from out, because the body has just been moved away from the stored entry.
    r.buffered = sat_sub_u64(r.buffered, out.body.size());
    r.pending.erase(it);
    // From now on further copies of this message count as Old.
    ++r.next_expected;
    return out;
}

Result<std::vector<Bytes>, DtlsErrorCode> fragment_message(std::uint8_t type, std::uint16_t message_seq,
                                                           ByteView body, std::size_t room) {
    if (body.size() >= (std::size_t{1} << 24)) return fail(DtlsErrorCode::NoCommonParameters);
    // room includes the header. Without space for at least one body byte, chunk would be 0 and the
    // loop below would never advance.
    if (room <= kHandshakeHeaderSize) return fail(DtlsErrorCode::IllegalParameter);
    std::vector<Bytes> out;
    // The loop would produce nothing for an empty body, yet the message still has to be sent as a
    // lone header.
    if (body.empty()) {
        Bytes f;
        (void)write_handshake_header(f, type, 0, message_seq, 0, 0);
        out.push_back(std::move(f));
        return out;
    }
    // 16372 is 16384 - 12, so header and data together stay within the record limit of 2^14 bytes.
    // With room 1212 the chunk is 1200, and a body of 3000 is cut into 1200, 1200 and 600.
    const std::size_t chunk = room < 16384 ? room - kHandshakeHeaderSize : 16372;
    for (std::size_t offset = 0; offset < body.size(); offset += chunk) {
        const std::size_t n = std::min(chunk, body.size() - offset);
        Bytes f;
        f.reserve(kHandshakeHeaderSize + n);
        (void)write_handshake_header(f, type, body.size(), message_seq, offset, n);
        f.insert(f.end(), body.begin() + static_cast<std::ptrdiff_t>(offset),
                 body.begin() + static_cast<std::ptrdiff_t>(offset + n));
        out.push_back(std::move(f));
    }
    return out;
}

Result<void, DtlsErrorCode> transcript_add(digest::Sha256& transcript, std::uint8_t type, std::uint16_t message_seq,
                                           ByteView body) {
    Bytes header;
    // Offset 0 and a fragment length equal to the full length describe the message as if it had
    // never been split. A body too long for the header fails before the hash is touched.
    if (auto r = write_handshake_header(header, type, body.size(), message_seq, 0, body.size()); !r) return r;
    transcript.update(header);
    transcript.update(body);
    return {};
}

std::array<std::uint8_t, 32> make_cookie(ByteView cookie_key, ByteView context, const ClientHello& hello) {
    // Covers the context and the parts of the hello that a client repeats unchanged. The cookie
    // field is left out, since the second hello carries it and must still give the same value.
    // Because it can be recomputed from the hello, nothing has to be stored per client.
    Bytes input;
    // The length in front marks where the context ends, so bytes can't shift between context and
    // hello and still give the same input.
    put16(input, static_cast<std::uint16_t>(std::min<std::size_t>(context.size(), 0xFFFF)));
    input.insert(input.end(), context.begin(), context.end());
    input.insert(input.end(), hello.version.begin(), hello.version.end());
    input.insert(input.end(), hello.random.begin(), hello.random.end());
    input.push_back(static_cast<std::uint8_t>(hello.session_id.size()));
    input.insert(input.end(), hello.session_id.begin(), hello.session_id.end());
    put16(input, static_cast<std::uint16_t>(hello.cipher_suites.size() * 2));
    for (std::uint16_t s : hello.cipher_suites) put16(input, s);
    input.push_back(static_cast<std::uint8_t>(hello.compression_methods.size()));
    input.insert(input.end(), hello.compression_methods.begin(), hello.compression_methods.end());
    return hmac::sha256(cookie_key, input);
}

bool check_cookie(ByteView cookie_key, ByteView context, const ClientHello& hello) {
    // A first hello with an empty cookie ends here, without computing an HMAC. 32 is the size of
    // the SHA-256 output from make_cookie.
    if (hello.cookie.size() != 32) return false;
    const auto expected = make_cookie(cookie_key, context, hello);
    return ct_equal(expected, hello.cookie);
}

}  // namespace brenvo::dtls
