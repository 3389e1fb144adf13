/*
 * Vets the header fields an application wants added to outgoing messages and stores the accepted
 * list on a call. A field's name is classified first, then its value is scanned byte by byte, then
 * known names are looked up in the tables of fields the stack writes. The list check runs this on
 * the fields in order and stops at the first refusal. The setter changes the call record only once
 * the whole list has passed.
 */
#include "ua/call/custom_headers.h"

#include "ua/agent.h"
#include "ua/call/record.h"

namespace brenvo::custom_headers {
namespace {

using message::HeaderName;
using Tag = HeaderName::Tag;

// Written by the stack on everything it sends.
constexpr Tag kAlways[] = {Tag::Via,     Tag::From,  Tag::To,          Tag::CallId,      Tag::CSeq,         Tag::MaxForwards,
                           Tag::Contact, Tag::Route, Tag::RecordRoute, Tag::ContentType, Tag::ContentLength};
// Written on a call's requests and responses, and an application's own on a REGISTER.
constexpr Tag kOutsideRegister[] = {Tag::Allow,         Tag::Supported, Tag::Require,       Tag::RSeq,
                                    Tag::SessionExpires, Tag::MinSe,    Tag::Authorization, Tag::ProxyAuthorization};
// Written on every REGISTER: Expires comes from the account's expiry.
constexpr Tag kRegister[] = {Tag::Expires, Tag::Authorization, Tag::ProxyAuthorization};

// Hands back the tag rather than a bool, so that the caller can name the field in its refusal.
std::optional<Tag> first_match(Tag tag, std::span<const Tag> table) {
    for (Tag t : table) {
        if (t == tag) return t;
    }
    return std::nullopt;
}

}  // namespace

Result<HeaderName, agent::HeaderRefusal> check(Context context, std::string_view name, ByteView value) {
    const auto classified = message::header::classify_name(name);
    if (!classified) return fail(agent::HeaderRefusal{agent::HeaderRefusal::NotAName{}});
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto b = static_cast<std::uint8_t>(value[i]);
        // Tab (9) is the one byte below 32 let through; bytes from 128 up pass, so UTF-8 text is
        // accepted. The refusal carries the offset of the first bad byte: 1 for "a\r\nb".
        if (b == 127 || (b < 32 && b != 9)) return fail(agent::HeaderRefusal{agent::HeaderRefusal::ControlByte{i}});
    }
    // Extension names have no entry in the tables. For known names the second table depends on the
    // context: Expires is refused on a REGISTER but passes elsewhere, and Allow is the other way
    // round.
    if (!classified->is_extension()) {
        auto matched = first_match(classified->tag, kAlways);
        if (!matched) matched = first_match(classified->tag, context == Context::Register ? std::span<const Tag>(kRegister)
                                                                                           : std::span<const Tag>(kOutsideRegister));
        if (matched) {
            return fail(agent::HeaderRefusal{
                agent::HeaderRefusal::WrittenByTheStack{std::string(message::header::canonical_text(*matched))}});
        }
    }
    return *classified;
}

Result<std::vector<Field>, agent::HeaderRefusal> checked_list(std::span<const Field> fields) {
    std::vector<Field> kept;
    kept.reserve(fields.size());
    for (const auto& [name, value] : fields) {
        auto classified = check(Context::Other, name, as_bytes(value));
        if (!classified) return fail(std::move(classified).error());
        // The name is copied into its own string because an extension name only borrows the
        // caller's text.
        kept.emplace_back(std::string(classified->text()), value);
    }
    return kept;
}

}  // namespace brenvo::custom_headers

namespace brenvo::call {

Result<void, agent::UaError> set_headers(agent::Agent& agent, std::uint32_t call,
                                         std::span<const custom_headers::Field> fields) {
    agent::CallRecord* record = find(agent, call);
    if (record == nullptr) return fail(agent::UaError{agent::UaError::NoSuchCall{}});
    auto kept = custom_headers::checked_list(fields);
    if (!kept) return fail(agent::UaError{agent::UaError::Header{std::move(kept).error()}});
    record->headers = std::move(*kept);
    return {};
}

}  // namespace brenvo::call
