// Received STUN datagrams: the codec, the integrity and fingerprint checks and the
// request validation run over arbitrary bytes. Beyond not crashing, whatever parses
// must keep its lookups inside the message, and a validation answer must parse.
#include <cstdint>
#include <cstdlib>

#include "nat/stun/integrity.h"
#include "nat/stun/message.h"
#include "nat/stun/responder.h"
#include "nat/stun/validate.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// An empty part passes before its pointer is looked at, since an empty view need not point into
// the message. Any other part must end by message_length, not by the datagram's end: with a length
// of 40 in 60 bytes, 8 bytes at offset 36 end at 44 and fail.
bool inside(const brenvo::stun::StunView& v, brenvo::ByteView part) {
    return part.empty() || (part.data() >= v.bytes.data() && part.data() + part.size() <= v.bytes.data() + v.message_length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo;
    const ByteView bytes(data, size);
    const auto view = stun::check_header(bytes);
    if (!view) return 0;
    // This comes before the lookups because inside() takes its upper end from message_length; a
    // length beyond the input would let a stray view pass.
    check(view->message_length <= size);
    if (const auto u = stun::username(*view)) check(inside(*view, *u));
    if (const auto e = stun::error_code(*view)) check(inside(*view, e->reason));
    (void)stun::xor_mapped_address(*view);
    (void)stun::mapped_address(*view);
    (void)stun::alternate_server(*view);
    (void)stun::unknown_comprehension_required(*view);
    (void)stun::check_fingerprint(*view);
    (void)stun::verify_integrity_sha1(*view, as_bytes("VOgYmcXo6WrTqBz/QlBxDz"));
    (void)stun::verify_integrity_sha256(*view, as_bytes("VOgYmcXo6WrTqBz/QlBxDz"));
    (void)stun::is_unauthenticated_bad_request(*view);

    const auto verdict = stun::validate_request(*view, as_bytes("evtj"), as_bytes("VOgYmcXo6WrTqBz/QlBxDz"));
    if (verdict.kind == stun::RequestVerdict::Kind::Refuse) check(stun::parse(verdict.response).has_value());
    // The accepted remote_ufrag must be a view into the message, so it holds only as long as the
    // input does.
    if (verdict.kind == stun::RequestVerdict::Kind::Accept) check(inside(*view, verdict.remote_ufrag));

    ice::LiteResponder lite;
    lite.current = {"evtj", SecretBytes(as_bytes("VOgYmcXo6WrTqBz/QlBxDz"))};
    // The responder gets the raw datagram, not the view, with the same fragment and password as
    // the validation above.
    const auto answer = ice::lite_handle_request(lite, 1, SocketAddress(), SocketAddress(), bytes);
    if (answer.kind != ice::LiteAnswer::Kind::Nothing) check(stun::parse(answer.bytes).has_value());
    return 0;
}
