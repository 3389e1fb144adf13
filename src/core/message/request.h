#pragma once
// Requests derived from something the endpoint already holds: the CANCEL of a
// client INVITE, a stored request sent again in a new form, and a request
// inside a dialog built from the dialog's template.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/ip.h"
#include "base/result.h"
#include "base/time.h"
#include "core/message/address.h"
#include "core/message/builder.h"
#include "core/message/raw_message.h"
#include "core/message/serialize.h"

namespace brenvo::builder {

// What the dialog layer hands over for one request inside its dialog.
struct DialogRequestTemplate {
    std::string method;
    std::string request_uri;  // the remote target
    std::string from;         // local URI with the local tag
    std::string to;           // remote URI with the remote tag, if any
    SharedText call_id;
    std::uint32_t cseq = 0;  // already chosen
    std::vector<std::string> route_set;
    std::vector<ExtraHeader> headers;  // name texts as for the specs
};

// The template alone: From, To, Call-ID, CSeq, the routes and the template's
// headers. Borrows the template.
Result<OutgoingRequest, BuildError> request_from_template(const DialogRequestTemplate& dialog);
// Adds the Via (with its fresh branch) and Max-Forwards, then the request
// record's Contact and headers; the body goes with its content type, or without
// a record as application/sdp.
Result<RawMessage, BuildError> write_dialog_request(std::string_view via, const DialogRequestTemplate& dialog,
                                                    const DialogRequestSpec* spec, std::optional<ByteView> body);

// A stored request sent again: new Via and CSeq number, old credentials
// dropped, `extra` appended; `body` goes out under the stored Content-Type.
Result<RawMessage, BuildError> request_from_message(const RawMessage& stored, std::string_view via, std::uint32_t cseq,
                                                    std::span<const ExtraHeader> extra, std::optional<ByteView> body);
// The same with the stored request's own body.
Result<RawMessage, BuildError> rebuild_with_body(const RawMessage& stored, std::string_view via, std::uint32_t cseq,
                                                 std::span<const ExtraHeader> extra);

// The CANCEL of a stored INVITE (RFC 3261 section 9.1): its first Via, From,
// To, Call-ID, its Request-URI, the CSeq number with CANCEL, its Max-Forwards
// (or 70), one Route per Route element, and Reason when given.
Result<RawMessage, BuildError> cancel_from_invite(const RawMessage& invite, std::optional<std::string_view> reason);

// A client transaction as the endpoint's tables name it.
struct TransactionRef {
    std::uint32_t slot = 0;
    std::uint32_t generation = 0;
    friend bool operator==(const TransactionRef&, const TransactionRef&) = default;
};

// The key client transactions are matched under.
struct ClientTransactionKey {
    std::string method;
    std::string branch;
    std::string sent_by;  // host[:port] of the top Via as written
    friend bool operator==(const ClientTransactionKey&, const ClientTransactionKey&) = default;
};
// Method, top Via branch and sent-by of a written request.
Result<ClientTransactionKey, message::FieldError> client_transaction_key(const RawMessage& request);

// The INVITE client transaction a CANCEL is built for.
struct InviteClientView {
    RawMessage request;  // the stored INVITE
    TransportId transport = 0;
    SocketAddress destination;
    std::optional<std::string_view> reason;  // pending Reason text
};

// What sending a CANCEL needs of the endpoint, which implements it.
class CancelEndpoint {
public:
    virtual ~CancelEndpoint() = default;
    // None for an empty slot or another generation.
    virtual std::optional<InviteClientView> invite_client(TransactionRef invite) = 0;
    // Shortens a written message bound for a datagram transport over its limit.
    virtual RawMessage compact_for_datagram(RawMessage message, TransportId transport) = 0;
    virtual bool has_client_transaction(const ClientTransactionKey& key) = 0;
    // None when the transaction cannot be started.
    virtual std::optional<TransactionRef> start_non_invite_client(const RawMessage& message, TransportId transport,
                                                                  const SocketAddress& destination,
                                                                  const ClientTransactionKey& key, Instant now) = 0;
    virtual void queue_outgoing(RawMessage message, TransportId transport, const SocketAddress& destination) = 0;
    virtual void mark_cancelled(TransactionRef invite) = 0;
    // The CancelSent event.
    virtual void cancel_sent(TransactionRef invite, TransactionRef cancel) = 0;
};

struct CancelError {
    enum class Kind : std::uint8_t { NoSuchTransaction, Build };
    Kind kind = Kind::NoSuchTransaction;
    BuildError build = {};

    // "no such transaction", or the build error's text.
    std::string message() const;
    friend bool operator==(const CancelError&, const CancelError&) = default;
};

// Builds, writes and sends the CANCEL of an INVITE client transaction; a second
// call for the same INVITE finds the CANCEL's transaction and sends nothing.
Result<void, CancelError> cancel_request(CancelEndpoint& endpoint, TransactionRef invite, Instant now);

}  // namespace brenvo::builder
