// The list of sends waiting for a stream transport: which arrivals count as
// the same waiting send, and what a dialog's end takes off the list.

#include <gtest/gtest.h>

#include "../agent_pair.h"
#include "ua/transport_wait.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using namespace brenvo::agent::test;
namespace tw = brenvo::transport_wait;

// A dialog is named by slot and generation. A slot can be reused, and the generation then tells
// the new dialog from the old one.
DialogId dialog(std::uint32_t slot, std::uint32_t generation = 0) { return DialogId{{slot, generation}}; }

// The middle handle is the same for every result, so two of these differ just by dialog or RSeq.
endpoint::ProvisionalId provisional(DialogId d, std::uint32_t rseq) {
    return endpoint::ProvisionalId{d, endpoint::SlotHandle{7, 0}, rseq};
}

// The marker is no part of what makes two NOTIFYs the same send. It shows which of two equal ones
// is on the list.
tw::InDialog notify(DialogId d, std::string event, std::string marker, CallHandle call = 1) {
    builder::DialogRequestSpec spec;
    spec.method = "NOTIFY";
    spec.extra_headers.push_back({"X-Marker", std::move(marker)});
    return tw::InDialog{std::move(event), std::move(spec), d, call};
}

std::string marker_of(const tw::Entry& e) {
    const auto* n = std::get_if<tw::InDialog>(&e);
    // Empty for an entry of another kind, so a wrong entry fails the comparison instead of the
    // access.
    return n != nullptr && !n->request.extra_headers.empty() ? n->request.extra_headers.front().value : "";
}

// A sequence of arrivals and how many of them are on the list afterwards.
struct Arrivals {
    const char* name;
    std::vector<tw::Entry> entries;
    std::size_t kept;
};

TEST(TransportWait, SecondArrivalOfTheSameSendIsDroppedAndOthersAreKept) {
    // Two arrivals are the same send when both the kind and that kind's own key agree. The three
    // invite ACKs, for example, have transactions 4, 4 and 5: the second is dropped though its
    // dialog differs, and the third stays though it shares a dialog with the first, so two are
    // kept.
    const std::vector<Arrivals> cases = {
        {"ack of one dialog twice", {tw::AckDialog{dialog(1)}, tw::AckDialog{dialog(1)}}, 1},
        {"acks of two dialogs", {tw::AckDialog{dialog(1)}, tw::AckDialog{dialog(2)}}, 2},
        {"same slot, other generation", {tw::Bye{dialog(1, 0)}, tw::Bye{dialog(1, 1)}}, 2},
        {"ack and bye of one dialog", {tw::AckDialog{dialog(1)}, tw::Bye{dialog(1)}}, 2},
        {"invite ack by transaction, not dialog",
         {tw::AckInvite{{4, 0}, dialog(1)}, tw::AckInvite{{4, 0}, dialog(2)}, tw::AckInvite{{5, 0}, dialog(1)}},
         2},
        {"prack by provisional, whatever the call",
         {tw::Prack{1, provisional(dialog(1), 1)}, tw::Prack{2, provisional(dialog(1), 1)},
          tw::Prack{1, provisional(dialog(1), 2)}},
         2},
        {"hang-up by call, whatever the dialog", {tw::HangUp{dialog(1), 3}, tw::HangUp{dialog(2), 3}}, 1},
        {"session changes of two calls", {tw::SessionChange{3}, tw::SessionChange{4}, tw::SessionChange{3}}, 2},
        {"subscription refresh", {tw::SubscriptionRefresh{9}, tw::SubscriptionRefresh{9}}, 1},
        {"notifies of two subscriptions in one dialog",
         {notify(dialog(1), "refer;id=1", "a"), notify(dialog(1), "refer;id=2", "b")},
         2},
        {"event compared byte for byte", {notify(dialog(1), "refer", "a"), notify(dialog(1), "Refer", "b")}, 2},
    };
    for (const auto& c : cases) {
        SoloAgent s;
        for (const auto& e : c.entries) tw::enqueue(s.agent, e);
        EXPECT_EQ(s.agent.transport_waits.size(), c.kept) << c.name;
        // The first arrival is the one kept.
        ASSERT_FALSE(s.agent.transport_waits.empty()) << c.name;
        // index() compares the kind of entry, not its contents; the next test checks which
        // contents stay.
        EXPECT_EQ(s.agent.transport_waits.front().index(), c.entries.front().index()) << c.name;
    }
}

TEST(TransportWait, NewerNotifyTakesTheOlderOnesPlace) {
    SoloAgent s;
    tw::enqueue(s.agent, tw::Bye{dialog(5)});
    tw::enqueue(s.agent, notify(dialog(1), "refer;id=1", "older"));
    tw::enqueue(s.agent, tw::AckDialog{dialog(6)});
    // Same dialog and event as the older NOTIFY, so it replaces that one. The newer contents win
    // here, while its place in the queue remains that of the first arrival.
    tw::enqueue(s.agent, notify(dialog(1), "refer;id=1", "newer"));
    // Three and not four, with the new NOTIFY still between the BYE and the ACK.
    ASSERT_EQ(s.agent.transport_waits.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<tw::Bye>(s.agent.transport_waits[0]));
    EXPECT_EQ(marker_of(s.agent.transport_waits[1]), "newer");
    EXPECT_TRUE(std::holds_alternative<tw::AckDialog>(s.agent.transport_waits[2]));
}

TEST(TransportWait, DialogEndTakesItsSendsAndKeepsTheRestInOrder) {
    SoloAgent s;
    // Of the nine sends below, five belong to this dialog and go: ACK, PRACK, NOTIFY, invite ACK
    // and BYE. Four stay. The PRACK holds its dialog inside the provisional's id, so the drop has
    // to look there too.
    const DialogId ended = dialog(1);
    tw::enqueue(s.agent, tw::AckDialog{ended});
    tw::enqueue(s.agent, tw::Bye{dialog(2)});
    tw::enqueue(s.agent, tw::Prack{4, provisional(ended, 1)});
    tw::enqueue(s.agent, tw::HangUp{ended, 4});
    tw::enqueue(s.agent, notify(ended, "refer", "gone"));
    tw::enqueue(s.agent, tw::SessionChange{4});
    tw::enqueue(s.agent, tw::AckInvite{{3, 0}, ended});
    tw::enqueue(s.agent, tw::Bye{ended});
    tw::enqueue(s.agent, tw::AckDialog{dialog(2)});
    EXPECT_TRUE(tw::waits_ack_for(s.agent, ended));

    tw::drop_dialog(s.agent, ended);
    // The four left are in the order in which they were added, which the checks by position depend
    // on.
    ASSERT_EQ(s.agent.transport_waits.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<tw::Bye>(s.agent.transport_waits[0]));
    // A waiting hang-up names its call, not the dialog's sends.
    EXPECT_TRUE(std::holds_alternative<tw::HangUp>(s.agent.transport_waits[1]));
    EXPECT_TRUE(std::holds_alternative<tw::SessionChange>(s.agent.transport_waits[2]));
    EXPECT_TRUE(std::holds_alternative<tw::AckDialog>(s.agent.transport_waits[3]));
    EXPECT_FALSE(tw::waits_ack_for(s.agent, ended));
    // The other dialog's ACK is untouched, so the question is answered per dialog.
    EXPECT_TRUE(tw::waits_ack_for(s.agent, dialog(2)));

    // Once dropped, the same send may wait again.
    tw::enqueue(s.agent, tw::AckDialog{ended});
    // Dropping leaves no memory of the dialog behind that would make enqueue take this for a
    // second arrival.
    EXPECT_TRUE(tw::waits_ack_for(s.agent, ended));
}

}  // namespace
