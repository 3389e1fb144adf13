/*
 * Turns the text of a conference-info body into plain records. read_document parses the XML into a
 * tree, checks the root and then hands each section element to its own reader, which works down
 * through users, endpoints and media. The first error ends the whole read and is passed up
 * unchanged, so a caller gets a full document or none. Missing identifiers, bad states and
 * overlong lists are errors, while unknown status words, counts and flags that cannot be read are
 * tolerated. The readers share no state, only the helpers at the top.
 */
#include "ua/conference/document.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "ua/xml/document_error.h"

namespace brenvo {

// NotConference is handled first because it has no counterpart among the XML reader's kinds. The
// cast of the others relies on both enumerations giving the same kind the same number.
std::string ConferenceError::message() const {
    if (kind == Kind::NotConference) return "not a conference-info document";
    return xml::shared_kind_message(static_cast<xml::XmlError::Kind>(kind), "malformed conference-info document", text);
}

// Same split as in message: the cast must not be reached with NotConference.
std::string ConferenceError::debug() const {
    if (kind == Kind::NotConference) return "NotConference";
    return xml::shared_kind_debug(static_cast<xml::XmlError::Kind>(kind), text);
}

namespace conference {

namespace {

using xml::XmlElement;

// Changes only the error type, from the XML reader's to this module's, and moves the value
// through. The XML calls here that can fail go through it, so the readers deal with one error
// type.
template <typename T>
Result<T, ConferenceError> lift(Result<T, xml::XmlError> r) {
    if (!r) return fail(xml::document_error<ConferenceError>(r.error()));
    return std::move(*r);
}

// Reads the named child texts into their slots, in order; the first failure ends it.
Result<void, ConferenceError> read_texts(const XmlElement& element,
                                         std::initializer_list<std::pair<std::string_view, std::optional<std::string>*>> slots) {
    // A child that is absent leaves its slot empty and is no error. On a failure the earlier slots
    // are already filled, which does no harm because the callers drop the whole record.
    for (const auto& [name, slot] : slots) {
        auto t = lift(xml::child_text(element.children, name));
        if (!t) return fail(t.error());
        *slot = std::move(*t);
    }
    return {};
}

// The position of the matching word becomes the enumerator, so each word table must follow the
// order of its enumeration, starting at zero. "On-Hold" matches the fifth endpoint word, index 4,
// and gives OnHold with an empty other; "parked" matches none and gives Other with "parked" kept.
template <typename Kind, std::size_t N>
Enumerated<Kind> enumerated(std::string text, const std::string_view (&words)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (ascii::iequals(text, words[i])) return {static_cast<Kind>(i), {}};
    }
    // The text is moved only here, after the last comparison that reads it.
    return {Kind::Other, std::move(text)};
}

// Child text read into an enumeration, when the child is there.
template <typename T>
Result<std::optional<T>, ConferenceError> read_enumerated(const XmlElement& element, std::string_view name,
                                                          T (*parse)(std::string)) {
    auto t = lift(xml::child_text(element.children, name));
    if (!t) return fail(t.error());
    // An absent child gives an empty optional, which stays distinct from Other, the result for a
    // word that is there but unknown.
    if (!*t) return std::optional<T>{};
    return std::optional<T>(parse(std::move(**t)));
}

// The text for a missing attribute ends up in the error as a view, not a copy, so callers pass
// string literals.
Result<std::string, ConferenceError> required_attribute(const XmlElement& element, std::string_view name,
                                                        std::string_view missing) {
    auto v = lift(xml::attribute(element.attributes, name));
    if (!v) return fail(v.error());
    // The attribute could be read but is not there; the line before deals with a failure of the
    // lookup itself.
    if (!*v) return fail(ConferenceError::malformed(missing));
    return std::move(**v);
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    // The bound is 4294967295, the largest value the result type can hold.
    return xml::parse_plus_decimal<std::uint32_t>(text, 0xFFFFFFFFu);
}

}  // namespace

EndpointStatus parse_endpoint_status(std::string text) {
    // Nine words for the enumerators Pending to Disconnected, in that order. Other has no word, as
    // it stands for everything else.
    static constexpr std::string_view kWords[] = {"pending",   "dialing-out",     "dialing-in",
                                                  "alerting",  "on-hold",         "connected",
                                                  "muted-via-focus", "disconnecting", "disconnected"};
    return enumerated<EndpointStatusKind>(std::move(text), kWords);
}

JoiningMethod parse_joining_method(std::string text) {
    // Order as in JoiningMethodKind: index 2, "focus-owner", becomes FocusOwner.
    static constexpr std::string_view kWords[] = {"dialed-in", "dialed-out", "focus-owner"};
    return enumerated<JoiningMethodKind>(std::move(text), kWords);
}

DisconnectionMethod parse_disconnection_method(std::string text) {
    // Order as in DisconnectionMethodKind, without Other.
    static constexpr std::string_view kWords[] = {"departed", "booted", "failed", "busy"};
    return enumerated<DisconnectionMethodKind>(std::move(text), kWords);
}

MediaStatus media_status_from_owned(std::string text) {
    // Shared by the media of an endpoint and the available media of the description, which both
    // read a status child through it.
    static constexpr std::string_view kWords[] = {"recvonly", "sendonly", "sendrecv", "inactive"};
    return enumerated<MediaStatusKind>(std::move(text), kWords);
}

// Stricter than the status words: a missing attribute means Full, but an unknown value is an error
// and not kept as text. Case is ignored, so "Partial" gives Partial.
Result<ElementState, ConferenceError> read_element_state(const XmlElement& element) {
    auto v = lift(xml::find_attribute(element.attributes, "state"));
    if (!v) return fail(v.error());
    if (!*v) return ElementState::Full;
    if (ascii::iequals(**v, "full")) return ElementState::Full;
    if (ascii::iequals(**v, "partial")) return ElementState::Partial;
    if (ascii::iequals(**v, "deleted")) return ElementState::Deleted;
    return fail(ConferenceError::malformed("state is not full, partial or deleted"));
}

// An absent child and a text that is not a number both give no value, so the caller cannot tell
// them apart and a bad count does not fail the document.
std::optional<std::uint32_t> read_count(const std::vector<XmlElement>& children, std::string_view name) {
    const XmlElement* c = xml::child(children, name);
    if (c == nullptr) return std::nullopt;
    return parse_u32(xml::trim(c->text));
}

// Compares exactly after trimming: " true " gives Yes, while "TRUE" gives NotSaid, the same as an
// absent child.
TriState read_flag(const std::vector<XmlElement>& children, std::string_view name) {
    const XmlElement* c = xml::child(children, name);
    if (c == nullptr) return TriState::NotSaid;
    const std::string_view t = xml::trim(c->text);
    if (t == "1" || t == "true") return TriState::Yes;
    if (t == "0" || t == "false") return TriState::No;
    return TriState::NotSaid;
}

Result<std::vector<UriEntry>, ConferenceError> read_uri_list(const XmlElement* list) {
    std::vector<UriEntry> out;
    // A missing list element is the same as an empty list, so callers can pass the result of
    // xml::child without a test.
    if (list == nullptr) return out;
    for (const XmlElement& e : list->children) {
        if (e.name != "entry") continue;
        // Tested before the entry is read, so 32 entries pass and the 33rd fails the list.
        // Children with other names are skipped above and do not count.
        if (out.size() == kMaxUriEntries) return fail(ConferenceError::too_large("URI entries"));
        UriEntry entry;
        auto uri = lift(xml::child_text(e.children, "uri"));
        if (!uri) return fail(uri.error());
        // The uri is the one required child; the two texts read below may be absent.
        if (!*uri) return fail(ConferenceError::malformed("a URI entry with no uri"));
        entry.uri = std::move(**uri);
        if (auto r = read_texts(e, {{"display-text", &entry.display_text}, {"purpose", &entry.purpose}}); !r) {
            return fail(r.error());
        }
        out.push_back(std::move(entry));
    }
    return out;
}

Result<std::optional<ExecutionInfo>, ConferenceError> read_execution(const XmlElement* element) {
    // No element gives an empty optional. An element without any of the three children gives an
    // ExecutionInfo whose fields are all empty, so its presence is still visible.
    if (element == nullptr) return std::optional<ExecutionInfo>{};
    ExecutionInfo info;
    if (auto r = read_texts(*element, {{"when", &info.when}, {"reason", &info.reason}, {"by", &info.by}}); !r) {
        return fail(r.error());
    }
    return std::optional<ExecutionInfo>(std::move(info));
}

// Takes the endpoint element itself, not a list element, and picks the media children out from
// among the endpoint's other children.
Result<std::vector<ConferenceMedia>, ConferenceError> read_media_element(const XmlElement& endpoint) {
    std::vector<ConferenceMedia> out;
    for (const XmlElement& m : endpoint.children) {
        if (m.name != "media") continue;
        // The 17th media element of one endpoint fails the read; the count starts anew for the
        // next endpoint.
        if (out.size() == kMaxMedia) return fail(ConferenceError::too_large("media"));
        ConferenceMedia media;
        auto id = required_attribute(m, "id", "a media element with no id");
        if (!id) return fail(id.error());
        media.id = std::move(*id);
        if (auto r = read_texts(m, {{"display-text", &media.display_text},
                                    {"type", &media.type},
                                    {"label", &media.label},
                                    {"src-id", &media.src_id}});
            !r) {
            return fail(r.error());
        }
        // An unknown status word becomes Other and passes; only a failure to read the child's text
        // ends the read here.
        auto status = read_enumerated(m, "status", &media_status_from_owned);
        if (!status) return fail(status.error());
        media.status = std::move(*status);
        out.push_back(std::move(media));
    }
    return out;
}

namespace {

// Checks the state and the required entity first, then the optional children. The order decides
// which error is reported when an endpoint has several.
Result<ConferenceEndpoint, ConferenceError> read_endpoint(const XmlElement& e) {
    ConferenceEndpoint ep;
    auto state = read_element_state(e);
    if (!state) return fail(state.error());
    ep.state = *state;
    auto entity = required_attribute(e, "entity", "an endpoint with no entity");
    if (!entity) return fail(entity.error());
    ep.entity = std::move(*entity);
    if (auto r = read_texts(e, {{"display-text", &ep.display_text}}); !r) return fail(r.error());
    auto status = read_enumerated(e, "status", &parse_endpoint_status);
    if (!status) return fail(status.error());
    ep.status = std::move(*status);
    auto joining = read_enumerated(e, "joining-method", &parse_joining_method);
    if (!joining) return fail(joining.error());
    ep.joining_method = std::move(*joining);
    // xml::child gives null when the element is absent, and read_execution turns that into an
    // empty optional.
    auto joining_info = read_execution(xml::child(e.children, "joining-info"));
    if (!joining_info) return fail(joining_info.error());
    ep.joining_info = std::move(*joining_info);
    auto disconnection = read_enumerated(e, "disconnection-method", &parse_disconnection_method);
    if (!disconnection) return fail(disconnection.error());
    ep.disconnection_method = std::move(*disconnection);
    auto disconnection_info = read_execution(xml::child(e.children, "disconnection-info"));
    if (!disconnection_info) return fail(disconnection_info.error());
    ep.disconnection_info = std::move(*disconnection_info);
    // Passes the endpoint on, since its media are direct children next to the status and joining
    // elements read above.
    auto media = read_media_element(e);
    if (!media) return fail(media.error());
    ep.media = std::move(*media);
    return ep;
}

// Roles are read before state and entity, so a user with both a bad role and no entity is reported
// for the role.
Result<ConferenceUser, ConferenceError> read_user(const XmlElement& u) {
    ConferenceUser user;
    if (const XmlElement* roles = xml::child(u.children, "roles")) {
        for (const XmlElement& r : roles->children) {
            if (r.name != "entry") continue;
            // Counts only the entry children of roles: 32 are kept and the 33rd fails the user.
            if (user.roles.size() == kMaxRoles) return fail(ConferenceError::too_large("roles"));
            auto text = lift(xml::trimmed_text(r));
            if (!text) return fail(text.error());
            user.roles.push_back(std::move(*text));
        }
    }
    auto state = read_element_state(u);
    if (!state) return fail(state.error());
    user.state = *state;
    auto entity = required_attribute(u, "entity", "a user with no entity");
    if (!entity) return fail(entity.error());
    user.entity = std::move(*entity);
    if (auto r = read_texts(u, {{"display-text", &user.display_text}}); !r) return fail(r.error());
    for (const XmlElement& e : u.children) {
        // Endpoints are direct children of the user, mixed with roles and display-text, so other
        // names are passed over.
        if (e.name != "endpoint") continue;
        if (user.endpoints.size() == kMaxEndpoints) return fail(ConferenceError::too_large("endpoints"));
        auto ep = read_endpoint(e);
        if (!ep) return fail(ep.error());
        user.endpoints.push_back(std::move(*ep));
    }
    return user;
}

}  // namespace

// One bad user fails the whole list instead of being left out, so a result that comes back has no
// silent gaps. Users keep their order, and repeated entities are not merged.
Result<ConferenceUsers, ConferenceError> read_users(const XmlElement& element) {
    ConferenceUsers out;
    auto state = read_element_state(element);
    if (!state) return fail(state.error());
    out.state = *state;
    for (const XmlElement& u : element.children) {
        if (u.name != "user") continue;
        // Checked before the user is read, so the work on the 1025th user and its endpoints is not
        // begun.
        if (out.users.size() == kMaxUsers) return fail(ConferenceError::too_large("users"));
        auto user = read_user(u);
        if (!user) return fail(user.error());
        out.users.push_back(std::move(*user));
    }
    return out;
}

// Unlike users, the lists here sit in wrapper elements of their own; a wrapper that is absent
// leaves its list empty.
Result<ConferenceDescription, ConferenceError> read_description(const XmlElement& element) {
    ConferenceDescription d;
    if (const XmlElement* list = xml::child(element.children, "available-media")) {
        for (const XmlElement& e : list->children) {
            if (e.name != "entry") continue;
            if (d.available_media.size() == kMaxAvailableMedia) return fail(ConferenceError::too_large("available media"));
            AvailableMedia m;
            auto label = required_attribute(e, "label", "an available-media entry with no label");
            // The label is what an entry must have; type, status and display text may be missing.
            if (!label) return fail(label.error());
            m.label = std::move(*label);
            if (auto r = read_texts(e, {{"display-text", &m.display_text}, {"type", &m.type}}); !r) return fail(r.error());
            auto status = read_enumerated(e, "status", &media_status_from_owned);
            if (!status) return fail(status.error());
            m.status = std::move(*status);
            d.available_media.push_back(std::move(m));
        }
    }
    auto state = read_element_state(element);
    if (!state) return fail(state.error());
    d.state = *state;
    if (auto r = read_texts(element, {{"display-text", &d.display_text},
                                      {"subject", &d.subject},
                                      {"free-text", &d.free_text},
                                      {"keywords", &d.keywords}});
        !r) {
        return fail(r.error());
    }
    // The two URI lists are bounded separately, so 32 entries in each of them still pass.
    auto conf = read_uri_list(xml::child(element.children, "conf-uris"));
    if (!conf) return fail(conf.error());
    d.conf_uris = std::move(*conf);
    auto service = read_uri_list(xml::child(element.children, "service-uris"));
    if (!service) return fail(service.error());
    d.service_uris = std::move(*service);
    // Needs no error check: an unreadable number just leaves the field empty.
    d.maximum_user_count = read_count(element.children, "maximum-user-count");
    return d;
}

Result<HostInfo, ConferenceError> read_host_info(const XmlElement& element) {
    HostInfo h;
    auto state = read_element_state(element);
    if (!state) return fail(state.error());
    h.state = *state;
    if (auto r = read_texts(element, {{"display-text", &h.display_text}, {"web-page", &h.web_page}}); !r) {
        return fail(r.error());
    }
    // Uses the same entry reader and bound as the URI lists of the description.
    auto uris = read_uri_list(xml::child(element.children, "uris"));
    if (!uris) return fail(uris.error());
    h.uris = std::move(*uris);
    return h;
}

// Only the state attribute can make this fail. A user-count of "many" leaves the count empty, and
// an odd flag text gives NotSaid.
Result<ConferenceStateInfo, ConferenceError> read_conference_state(const XmlElement& element) {
    ConferenceStateInfo s;
    auto state = read_element_state(element);
    if (!state) return fail(state.error());
    s.state = *state;
    s.user_count = read_count(element.children, "user-count");
    s.active = read_flag(element.children, "active");
    s.locked = read_flag(element.children, "locked");
    return s;
}

Result<ConferenceDocument, ConferenceError> read_document(std::string_view body) {
    // The limits apply while the tree is being built, before any of the list bounds in the readers
    // come into play.
    auto root = lift(xml::parse_document(body, kLimits));
    if (!root) return fail(root.error());
    // Checked before any attribute, so another well-formed XML document is reported as
    // NotConference and not as lacking an entity.
    if (root->name != "conference-info") return fail(ConferenceError{ConferenceError::Kind::NotConference, {}});
    ConferenceDocument doc;
    auto entity = required_attribute(*root, "entity", "no entity");
    if (!entity) return fail(entity.error());
    doc.entity = std::move(*entity);
    auto version = lift(xml::attribute(root->attributes, "version"));
    if (!version) return fail(version.error());
    // A missing version and one that does not parse both end in the same "no version" error, as
    // the document is not returned without a number.
    const auto v = *version ? parse_u32(**version) : std::nullopt;
    if (!v) return fail(ConferenceError::malformed("no version"));
    doc.version = *v;
    auto state = read_element_state(*root);
    if (!state) return fail(state.error());
    doc.state = *state;
    // Each section is optional. When its element is absent the field stays empty, which differs
    // from a section that is there with nothing in it.
    if (const XmlElement* e = xml::child(root->children, "conference-description")) {
        auto d = read_description(*e);
        if (!d) return fail(d.error());
        doc.description = std::move(*d);
    }
    if (const XmlElement* e = xml::child(root->children, "host-info")) {
        auto h = read_host_info(*e);
        if (!h) return fail(h.error());
        doc.host_info = std::move(*h);
    }
    if (const XmlElement* e = xml::child(root->children, "conference-state")) {
        auto s = read_conference_state(*e);
        if (!s) return fail(s.error());
        doc.conference_state = std::move(*s);
    }
    // Read last of the sections, so an error in one of the others is reported before the users are
    // gone through.
    if (const XmlElement* e = xml::child(root->children, "users")) {
        auto u = read_users(*e);
        if (!u) return fail(u.error());
        doc.users = std::move(*u);
    }
    return doc;
}

}  // namespace conference
}  // namespace brenvo
