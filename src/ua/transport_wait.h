#pragma once
// Requests that could not leave because they are too large for a datagram and
// no stream transport is open (RFC 3261 section 18.1.1). Each waits as one
// entry naming what to send again; the list is replayed when a transport may
// have come up and emptied with failures when the stream fails. An entry that
// arrives while an equal one waits is dropped, except a request kept whole,
// which takes the older one's place: the newer NOTIFY says more.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/endpoint/types.h"
#include "core/message/builder.h"
#include "ua/records.h"

namespace brenvo::agent {
struct Agent;
}

namespace brenvo::transport_wait {

using agent::CallHandle;
using agent::DialogId;
using agent::SubscriptionHandle;
using endpoint::ProvisionalId;
using endpoint::SlotHandle;

// The ACK of a dialog's 2xx to this end's INVITE.
struct AckDialog {
    DialogId dialog;
};
// The ACK of a 2xx to an INVITE client transaction inside a dialog.
struct AckInvite {
    SlotHandle invite;
    DialogId dialog;
};
// The PRACK of a reliable provisional response.
struct Prack {
    CallHandle call = 0;
    ProvisionalId provisional;
};
// A request inside a dialog, kept whole; its Event value tells one subscription's NOTIFYs from another's.
struct InDialog {
    std::string event;
    builder::DialogRequestSpec request;
    DialogId dialog;
    CallHandle call = 0;
};
struct Bye {
    DialogId dialog;
};
// A hang-up of the agent's own whose BYE could not leave.
struct HangUp {
    DialogId dialog;
    CallHandle call = 0;
};
struct SessionChange {
    CallHandle call = 0;
};
struct SubscriptionRefresh {
    SubscriptionHandle subscription = 0;
};

// The variant order is the entry's kind number.
using Entry = std::variant<AckDialog, AckInvite, Prack, InDialog, Bye, HangUp, SessionChange, SubscriptionRefresh>;

// The dialog an entry belongs to; none for the kinds that name only a call or a subscription.
std::optional<DialogId> dialog_of(const Entry& entry) noexcept;

// Appends the entry unless an entry of its kind with the same identity waits:
// then the waiting one stays, or, for a request kept whole, the new one takes its place.
void enqueue(agent::Agent& agent, Entry entry);

// Removes every entry that belongs to the dialog (all but a waiting hang-up, which names
// its call), keeping the order of the rest.
void drop_dialog(agent::Agent& agent, DialogId dialog);

bool waits_ack_for(const agent::Agent& agent, DialogId dialog);

// Takes the whole list, leaving it empty.
std::vector<Entry> take_all(agent::Agent& agent);

}  // namespace brenvo::transport_wait
