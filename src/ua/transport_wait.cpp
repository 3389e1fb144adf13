/*
 * Keeps the agent's list of sends that wait for a transport, in order of arrival and without
 * repeats. enqueue uses same_identity to decide whether an entry is already represented,
 * drop_dialog prunes by the dialog that dialog_of reports, and take_all hands the list over. All
 * of them work on agent.transport_waits.
 */
#include "ua/transport_wait.h"

#include <algorithm>

#include "ua/agent.h"

namespace brenvo::transport_wait {
namespace {

// Whether two entries of the same kind stand for the same waiting send.
bool same_identity(const Entry& a, const Entry& b) {
    // Equal kinds are required first; std::get below would throw on a different one.
    if (a.index() != b.index()) return false;
    return std::visit(
        [&](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            const T& y = std::get<T>(b);
            if constexpr (std::is_same_v<T, AckDialog> || std::is_same_v<T, Bye>) {
                return x.dialog == y.dialog;
            } else if constexpr (std::is_same_v<T, AckInvite>) {
                return x.invite == y.invite;
            } else if constexpr (std::is_same_v<T, Prack>) {
                return x.provisional == y.provisional;
            } else if constexpr (std::is_same_v<T, InDialog>) {
                // NOTIFYs with different Event values in one dialog both wait, while two with the
                // same value count as one.
                return x.dialog == y.dialog && x.event == y.event;
            } else if constexpr (std::is_same_v<T, HangUp> || std::is_same_v<T, SessionChange>) {
                return x.call == y.call;
            } else {
                // Only SubscriptionRefresh reaches this branch; a kind added to the variant needs
                // its own branch above.
                return x.subscription == y.subscription;
            }
        },
        a);
}

}  // namespace

std::optional<DialogId> dialog_of(const Entry& entry) noexcept {
    return std::visit(
        [](const auto& e) -> std::optional<DialogId> {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Prack>) {
                return e.provisional.dialog;
            } else if constexpr (std::is_same_v<T, SessionChange> || std::is_same_v<T, SubscriptionRefresh>) {
                // An empty result never equals a dialog, so drop_dialog leaves these kinds
                // waiting.
                return std::nullopt;
            } else {
                return e.dialog;
            }
        },
        entry);
}

void enqueue(agent::Agent& agent, Entry entry) {
    for (Entry& waiting : agent.transport_waits) {
        if (!same_identity(waiting, entry)) continue;
        // Assigned in place, so the newer request keeps the older one's turn.
        if (std::holds_alternative<InDialog>(entry)) waiting = std::move(entry);
        return;
    }
    agent.transport_waits.push_back(std::move(entry));
}

void drop_dialog(agent::Agent& agent, DialogId dialog) {
    // A waiting hang-up names its call, which the dialog's end ends anyway.
    std::erase_if(agent.transport_waits,
                  [&](const Entry& e) { return !std::holds_alternative<HangUp>(e) && dialog_of(e) == dialog; });
}

bool waits_ack_for(const agent::Agent& agent, DialogId dialog) {
    return std::any_of(agent.transport_waits.begin(), agent.transport_waits.end(), [&](const Entry& e) {
        const auto* ack = std::get_if<AckDialog>(&e);
        return ack != nullptr && ack->dialog == dialog;
    });
}

std::vector<Entry> take_all(agent::Agent& agent) {
    std::vector<Entry> taken = std::move(agent.transport_waits);
    // A moved-from vector has unspecified contents, so clear is what guarantees an empty list.
    agent.transport_waits.clear();
    return taken;
}

}  // namespace brenvo::transport_wait
