/*
 * Keeps the held picture of a conference up to date from NOTIFY bodies. apply_notify checks and
 * parses the body, and apply_document decides by version and state whether to ignore the document,
 * merge it or start over. merge_document then works down through sections, users, endpoints and
 * media, matching list entries by their key and overwriting the values the update carries. A
 * partial document is merged into a copy that must pass within_limits before it becomes the
 * picture; if it fails, awaiting_full_state turns away further partial documents until a newer one
 * that is not partial arrives.
 */
#include "ua/conference/state.h"

#include <algorithm>
#include <limits>

#include "core/message/typed.h"

namespace brenvo::conference {
namespace {

// A value absent from an update means unchanged, not cleared, so nothing merged through this
// helper can blank a field.
template <typename T>
void replace_if(std::optional<T>& held, const std::optional<T>& update) {
    if (update) held = update;
}

// Additions that stop at the largest value.
struct Size {
    std::uint64_t total = 0;
    void add(std::uint64_t n) noexcept {
        // Compares with the room left, since the sum itself would wrap: with total 10 below the
        // maximum, adding 25 would give 14, which would then pass the size cap. Here it gives the
        // maximum.
        total = n > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                      : total + n;
    }
    // An absent text costs nothing, while a present but empty one still costs 4.
    void text(const std::optional<std::string>& t) noexcept {
        if (t) add(t->size() + 4);
    }
    void text(const std::string& t) noexcept { add(t.size() + 4); }
    template <typename E>
    void enumerated(const std::optional<E>& e) noexcept {
        if (e && e->kind == decltype(e->kind)::Other) add(e->other.size() + 4);
    }
};

// With a uri of 20 characters, a display text of 5 and no purpose this adds 4 + 24 + 9 = 37.
void count(Size& s, const UriEntry& e) {
    s.add(4);
    s.text(e.uri);
    s.text(e.display_text);
    s.text(e.purpose);
}
// The list costs 4 even when empty, unlike an absent ExecutionInfo, which costs nothing.
void count(Size& s, const std::vector<UriEntry>& list) {
    s.add(4);
    for (const auto& e : list) count(s, e);
}
void count(Size& s, const std::optional<ExecutionInfo>& e) {
    if (!e) return;
    s.add(4);
    s.text(e->when);
    s.text(e->reason);
    s.text(e->by);
}
void count(Size& s, const ConferenceMedia& m) {
    s.add(4);
    s.text(m.id);
    s.text(m.display_text);
    s.text(m.type);
    s.text(m.label);
    s.text(m.src_id);
    s.enumerated(m.status);
}
// The second flat 4 stands for the media list, so an endpoint costs at least 8 whatever it holds.
void count(Size& s, const ConferenceEndpoint& e) {
    s.add(4);
    s.text(e.entity);
    s.text(e.display_text);
    count(s, e.joining_info);
    count(s, e.disconnection_info);
    s.enumerated(e.status);
    s.enumerated(e.joining_method);
    s.enumerated(e.disconnection_method);
    s.add(4);
    for (const auto& m : e.media) count(s, m);
}
void count(Size& s, const ConferenceUser& u) {
    s.add(4);
    s.text(u.entity);
    s.text(u.display_text);
    s.add(4);
    for (const auto& r : u.roles) s.text(r);
    s.add(4);
    for (const auto& e : u.endpoints) count(s, e);
}

// Entries match by label, and the ones the update leaves out stay. The search covers entries
// appended in this same loop, so a label repeated in one update is merged into a single entry.
void merge_available_media(std::vector<AvailableMedia>& held, const std::vector<AvailableMedia>& update) {
    for (const auto& m : update) {
        auto found = std::find_if(held.begin(), held.end(), [&](const AvailableMedia& h) { return h.label == m.label; });
        if (found == held.end()) {
            held.push_back(m);
            continue;
        }
        replace_if(found->display_text, m.display_text);
        replace_if(found->type, m.type);
        replace_if(found->status, m.status);
    }
}

// The lists only grow or change here: a partial description can add or amend entries, but removing
// one takes a full or deleted description. The held state field is left as it was.
void merge_description(ConferenceDescription& held, const ConferenceDescription& d) {
    replace_if(held.display_text, d.display_text);
    replace_if(held.subject, d.subject);
    replace_if(held.free_text, d.free_text);
    replace_if(held.keywords, d.keywords);
    replace_if(held.maximum_user_count, d.maximum_user_count);
    merge_uri_entries(held.conf_uris, d.conf_uris);
    merge_uri_entries(held.service_uris, d.service_uris);
    merge_available_media(held.available_media, d.available_media);
}

void merge_host(HostInfo& held, const HostInfo& h) {
    replace_if(held.display_text, h.display_text);
    replace_if(held.web_page, h.web_page);
    merge_uri_entries(held.uris, h.uris);
}

void merge_state(ConferenceStateInfo& held, const ConferenceStateInfo& c) {
    replace_if(held.user_count, c.user_count);
    // NotSaid plays the part an empty optional plays elsewhere: it leaves the held value alone.
    if (c.active != TriState::NotSaid) held.active = c.active;
    if (c.locked != TriState::NotSaid) held.locked = c.locked;
}

// A section by its own state: full replaces, partial merges, deleted removes.
template <typename T, typename Merge>
void merge_section(std::optional<T>& held, const std::optional<T>& update, Merge merge) {
    // A section left out is unchanged, which is not the same as one marked deleted.
    if (!update) return;
    switch (update->state) {
        case ElementState::Full: held = update; break;
        case ElementState::Partial:
            if (held) {
                merge(*held, *update);
            } else {
                // With nothing to merge into, the partial section becomes the starting point as it
                // stands, its state field included.
                held = update;
            }
            break;
        case ElementState::Deleted: held.reset(); break;
    }
}

void merge_endpoint(ConferenceEndpoint& held, const ConferenceEndpoint& e) {
    replace_if(held.display_text, e.display_text);
    replace_if(held.status, e.status);
    replace_if(held.joining_method, e.joining_method);
    replace_if(held.disconnection_method, e.disconnection_method);
    // Replaced whole, not field by field: a new joining_info that gives just a reason also drops
    // the earlier when and by.
    if (e.joining_info) held.joining_info = e.joining_info;
    if (e.disconnection_info) held.disconnection_info = e.disconnection_info;
    // Media match by id and are never removed here, so dropping one takes a full endpoint.
    for (const auto& m : e.media) {
        auto found = std::find_if(held.media.begin(), held.media.end(), [&](const ConferenceMedia& h) { return h.id == m.id; });
        if (found == held.media.end()) {
            held.media.push_back(m);
            continue;
        }
        replace_if(found->display_text, m.display_text);
        replace_if(found->type, m.type);
        replace_if(found->label, m.label);
        replace_if(found->src_id, m.src_id);
        replace_if(found->status, m.status);
    }
}

}  // namespace

// Entries match by exact uri. If the held entry has a purpose and the update brings just a display
// text, the purpose stays.
void merge_uri_entries(std::vector<UriEntry>& held, const std::vector<UriEntry>& update) {
    for (const auto& e : update) {
        auto found = std::find_if(held.begin(), held.end(), [&](const UriEntry& h) { return h.uri == e.uri; });
        if (found == held.end()) {
            held.push_back(e);
            continue;
        }
        replace_if(found->display_text, e.display_text);
        replace_if(found->purpose, e.purpose);
    }
}

// A user taken whole has no earlier endpoints that a deletion could refer to, so endpoints marked
// deleted are dropped here and not stored as if present.
ConferenceUser adopt_user(const ConferenceUser& user) {
    ConferenceUser out = user;
    std::erase_if(out.endpoints, [](const ConferenceEndpoint& e) { return e.state == ElementState::Deleted; });
    return out;
}

void merge_user(ConferenceUser& held, const ConferenceUser& u) {
    replace_if(held.display_text, u.display_text);
    // An empty role list is read as not mentioned. A list with entries replaces the held roles and
    // is not joined to them.
    if (!u.roles.empty()) held.roles = u.roles;
    for (const auto& e : u.endpoints) {
        auto found = std::find_if(held.endpoints.begin(), held.endpoints.end(),
                                  [&](const ConferenceEndpoint& h) { return h.entity == e.entity; });
        if (found == held.endpoints.end()) {
            // Deleting an endpoint that is not held does nothing; a full or partial one is added
            // as it stands.
            if (e.state != ElementState::Deleted) held.endpoints.push_back(e);
            continue;
        }
        switch (e.state) {
            case ElementState::Full: *found = e; break;
            case ElementState::Partial: merge_endpoint(*found, e); break;
            // The loop walks the update's list, not the one being shortened, and found is not used
            // after the erase.
            case ElementState::Deleted: held.endpoints.erase(found); break;
        }
    }
}

// Sections go first and do not depend on the users. A document without a users element leaves the
// held users alone, while one with an empty full list clears them.
void merge_document(ConferenceInfo& info, const ConferenceDocument& d) {
    merge_section(info.description, d.description, merge_description);
    merge_section(info.host_info, d.host_info, merge_host);
    merge_section(info.conference_state, d.conference_state, merge_state);
    if (!d.users) return;
    switch (d.users->state) {
        case ElementState::Full:
            info.users.clear();
            for (const auto& u : d.users->users) {
                if (u.state != ElementState::Deleted) info.users.push_back(adopt_user(u));
            }
            break;
        case ElementState::Deleted: info.users.clear(); break;
        // With A and B held, an update that deletes A and brings a partial C leaves B and C.
        case ElementState::Partial:
            for (const auto& u : d.users->users) {
                auto found = std::find_if(info.users.begin(), info.users.end(),
                                          [&](const ConferenceUser& h) { return h.entity == u.entity; });
                if (found == info.users.end()) {
                    if (u.state != ElementState::Deleted) info.users.push_back(adopt_user(u));
                    continue;
                }
                switch (u.state) {
                    // A full user replaces the held one, so endpoints it does not list are gone.
                    case ElementState::Full: *found = adopt_user(u); break;
                    case ElementState::Partial: merge_user(*found, u); break;
                    case ElementState::Deleted: info.users.erase(found); break;
                }
            }
            break;
    }
}

// A rough measure, not a byte count: texts cost their length plus 4, structures and lists a flat
// 4, and numbers nothing of their own. A picture with no entity, sections or users comes to 8, for
// itself and its users list.
std::uint64_t size_estimate(const ConferenceInfo& info) {
    Size s;
    s.add(4);
    s.text(info.entity);
    if (info.description) {
        const auto& d = *info.description;
        s.add(4);
        s.text(d.display_text);
        s.text(d.subject);
        s.text(d.free_text);
        s.text(d.keywords);
        count(s, d.conf_uris);
        count(s, d.service_uris);
        s.add(4);
        for (const auto& m : d.available_media) {
            s.add(4);
            s.text(m.label);
            s.text(m.display_text);
            s.text(m.type);
            s.enumerated(m.status);
        }
    }
    if (info.host_info) {
        s.add(4);
        s.text(info.host_info->display_text);
        s.text(info.host_info->web_page);
        count(s, info.host_info->uris);
    }
    if (info.conference_state) s.add(4);
    s.add(4);
    for (const auto& u : info.users) count(s, u);
    return s.total;
}

// Limits are inclusive: a count equal to its limit passes, and so does an estimate of exactly
// 262144. The counts come first because the estimate has to walk every entry.
bool within_limits(const ConferenceInfo& info) {
    if (info.description) {
        const auto& d = *info.description;
        if (d.conf_uris.size() > kMaxUriEntries || d.service_uris.size() > kMaxUriEntries ||
            d.available_media.size() > kMaxAvailableMedia) {
            return false;
        }
    }
    if (info.host_info && info.host_info->uris.size() > kMaxUriEntries) return false;
    if (info.users.size() > kMaxUsers) return false;
    for (const auto& u : info.users) {
        if (u.endpoints.size() > kMaxEndpoints) return false;
        for (const auto& e : u.endpoints) {
            if (e.media.size() > kMaxMedia) return false;
        }
    }
    return size_estimate(info) <= kSizeCap;
}

ConferenceUpdate apply_document(ConferenceInfo& info, const ConferenceDocument& d) {
    // Full and partial documents alike must be newer than the held version. With 5 held, 5 and
    // below are stale; before the first document there is no version and nothing is stale.
    if (info.version && d.version <= *info.version) return ConferenceUpdate::Stale;
    if (d.state == ElementState::Partial) {
        // Tested before the version gap, so one loss yields one Resubscribe and later partial
        // documents do not ask again.
        if (info.awaiting_full_state) return ConferenceUpdate::AwaitingFullState;
        // A partial document describes changes to the version just before it. With 5 held, 6 is
        // merged, while 8 means 6 and 7 were missed and the picture can no longer be trusted to be
        // complete.
        if (!info.version || d.version != *info.version + 1) {
            info.awaiting_full_state = true;
            return ConferenceUpdate::Resubscribe;
        }
        // The merge cannot be undone, so it runs on a copy. When the limits fail, info keeps its
        // old content and version and just the flag changes.
        ConferenceInfo copy = info;
        copy.version = d.version;
        merge_document(copy, d);
        if (!within_limits(copy)) {
            info.awaiting_full_state = true;
            return ConferenceUpdate::Resubscribe;
        }
        info = std::move(copy);
        return ConferenceUpdate::Applied;
    }
    // Emptied first so that a section the new document leaves out does not survive from the old
    // picture, and merge_section finds nothing held to merge with.
    info.users.clear();
    info.description.reset();
    info.host_info.reset();
    info.conference_state.reset();
    info.version = d.version;
    info.entity = d.entity;
    info.awaiting_full_state = false;
    // The version has been stored by now, so an older document arriving late is stale and does not
    // bring the conference back.
    if (d.state == ElementState::Deleted) return ConferenceUpdate::Ended;
    merge_document(info, d);
    return ConferenceUpdate::Applied;
}

Result<std::optional<ConferenceUpdate>, ConferenceError> apply_notify(ConferenceInfo& info,
                                                                      const message::RawMessage& notify) {
    // Settled before the type is looked at, so an empty NOTIFY needs no Content-Type. This return
    // and both failures below leave info untouched.
    if (notify.body_length() == 0) return std::optional<ConferenceUpdate>{};
    const auto type = message::content_type(notify);
    if (!type || !message::header::media_type_eq(*type, "application", "conference-info+xml")) {
        return fail(ConferenceError{ConferenceError::Kind::NotConference});
    }
    auto document = read_document(notify.body());
    if (!document) return fail(document.error());
    return std::optional<ConferenceUpdate>(apply_document(info, *document));
}

}  // namespace brenvo::conference
