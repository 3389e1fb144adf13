/*
 * Converts between PIDF presence documents and the Presence structure, in both directions. read
 * parses a body within kLimits, takes the root's entity, its tuples, notes and person, and gives
 * up at the first error it meets. write builds the text piece by piece, checking ids and escaping
 * free text on the way, and then runs read over its own result, so a document the reader refuses
 * is never returned. XML errors are turned into PresenceError by lift, and failures of the writer
 * are reported as unwritable.
 */
#include "ua/presence.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "ua/xml/document_error.h"

namespace brenvo {

std::string PresenceError::message() const {
    switch (kind) {
        case Kind::NotPresence: return "not a presence document";
        case Kind::Unwritable: return fmt::format("cannot be written: {}", text);
        case Kind::Malformed:
        case Kind::Refused:
        case Kind::TooLarge:
        case Kind::NotUtf8:
            // The cast carries the number over unchanged, so these four kinds must have the same
            // values in both enums. Reordering either one would silently produce the wrong
            // message; debug below depends on the same match.
            return xml::shared_kind_message(static_cast<xml::XmlError::Kind>(kind), "malformed presence document", text);
    }
    // Reached only if kind holds a value outside the enumerators, since each case above returns.
    return {};
}

std::string PresenceError::debug() const {
    switch (kind) {
        case Kind::NotPresence: return "NotPresence";
        case Kind::Unwritable: return fmt::format("Unwritable(\"{}\")", text);
        case Kind::Malformed:
        case Kind::Refused:
        case Kind::TooLarge:
        case Kind::NotUtf8: return xml::shared_kind_debug(static_cast<xml::XmlError::Kind>(kind), text);
    }
    return {};
}

namespace presence {

namespace {

PresenceError from_xml(const xml::XmlError& e) { return xml::document_error<PresenceError>(e); }

// Passes a value through and converts only the error, so that the readers below can return XML
// failures as their own error type.
template <typename T>
Result<T, PresenceError> lift(Result<T, xml::XmlError> r) {
    if (!r) return fail(from_xml(r.error()));
    return std::move(*r);
}

struct NamedActivity {
    std::string_view name;
    Activity::Kind kind;
};
// Activities recognised by element name when reading. write_person spells the same names out in
// its own switch, so a new entry here needs a case there as well.
constexpr NamedActivity kNamedActivities[] = {
    {"away", Activity::Kind::Away},       {"busy", Activity::Kind::Busy},       {"on-the-phone", Activity::Kind::OnThePhone},
    {"meeting", Activity::Kind::Meeting}, {"vacation", Activity::Kind::Vacation},
};

}  // namespace

// Returns the priority in thousandths, 0 to 1000, so no floating point is involved. For "0.75" the
// digits add 7 * 100 and 5 * 10, giving 750. A bare "0." is accepted as 0, while ".5" is refused
// because the part before the dot is empty.
Result<std::uint16_t, PresenceError> parse_qvalue(std::string_view text) {
    const auto bad = [] { return fail(PresenceError::malformed("priority is not a qvalue")); };
    const std::size_t dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    // Without a dot the position is npos, and npos + 1 wraps to 0, which would take the whole text
    // as the fraction; hence the separate case.
    const std::string_view frac = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    if (whole != "0" && whole != "1") return bad();
    // Three digits are all that thousandths can hold: after the third one scale reaches 0, and
    // further digits would be silently ignored.
    if (frac.size() > 3) return bad();
    unsigned thousandths = 0;
    unsigned scale = 100;
    for (char c : frac) {
        if (!ascii::is_digit(c)) return bad();
        thousandths += static_cast<unsigned>(c - '0') * scale;
        scale /= 10;
    }
    if (whole == "1") {
        // Nothing above 1 is allowed, so "1.000" gives 1000 and "1.001" is refused.
        if (thousandths != 0) return bad();
        return static_cast<std::uint16_t>(1000);
    }
    return static_cast<std::uint16_t>(thousandths);
}

Result<std::vector<Note>, PresenceError> read_notes(const std::vector<xml::XmlElement>& children) {
    std::vector<Note> notes;
    for (const xml::XmlElement& c : children) {
        if (c.name != "note") continue;
        // Checked before adding, so exactly kMaxNotes notes are accepted and the next one fails
        // the whole document. The limit applies to each list separately: every tuple has its own,
        // and so has the document.
        if (notes.size() == kMaxNotes) return fail(PresenceError::too_large("notes"));
        auto text = lift(xml::trimmed_text(c));
        if (!text) return fail(text.error());
        auto lang = lift(xml::attribute(c.attributes, "lang"));
        if (!lang) return fail(lang.error());
        notes.push_back(Note{std::move(*text), std::move(*lang)});
    }
    return notes;
}

Result<std::optional<Person>, PresenceError> read_person(const xml::XmlElement& element) {
    auto id = lift(xml::attribute(element.attributes, "id"));
    if (!id) return fail(id.error());
    // A person without an id is dropped and the document is still read, unlike a tuple, whose
    // missing id is an error in read.
    if (!*id) return std::optional<Person>{};
    Person person;
    person.id = std::move(**id);
    if (const xml::XmlElement* activities = xml::child(element.children, "activities")) {
        for (const xml::XmlElement& a : activities->children) {
            // Notes among the activities are skipped before the limit is checked, so they do not
            // count towards it.
            if (a.name == "note") continue;
            if (person.activities.size() == kMaxActivities) return fail(PresenceError::too_large("activities"));
            Activity activity;
            const auto named = std::find_if(std::begin(kNamedActivities), std::end(kNamedActivities),
                                            [&](const NamedActivity& n) { return n.name == a.name; });
            if (named != std::end(kNamedActivities)) {
                activity.kind = named->kind;
            } else if (a.name == "other") {
                auto text = lift(xml::trimmed_text(a));
                if (!text) return fail(text.error());
                activity.kind = Activity::Kind::Other;
                activity.text = std::move(*text);
            } else {
                // An unknown activity is kept under its element name instead of being refused. The
                // name becomes ordinary text in the result, so it has to be valid UTF-8.
                if (!utf8::is_valid(a.name)) return fail(PresenceError{PresenceError::Kind::NotUtf8, {}});
                activity.kind = Activity::Kind::Unlisted;
                activity.text = std::string(a.name);
            }
            person.activities.push_back(std::move(activity));
        }
    }
    return std::optional<Person>(std::move(person));
}

Result<Presence, PresenceError> read(std::string_view body) {
    auto root = lift(xml::parse_document(body, kLimits));
    if (!root) return fail(root.error());
    if (root->name != "presence") return fail(PresenceError{PresenceError::Kind::NotPresence, {}});
    Presence out;
    auto entity = lift(xml::attribute(root->attributes, "entity"));
    if (!entity) return fail(entity.error());
    if (!*entity) return fail(PresenceError::malformed("no entity"));
    out.entity = std::move(**entity);
    for (const xml::XmlElement& t : root->children) {
        if (t.name != "tuple") continue;
        if (out.tuples.size() == kMaxTuples) return fail(PresenceError::too_large("tuples"));
        Tuple tuple;
        auto id = lift(xml::attribute(t.attributes, "id"));
        if (!id) return fail(id.error());
        if (!*id) return fail(PresenceError::malformed("a tuple with no id"));
        tuple.id = std::move(**id);
        const xml::XmlElement* status = xml::child(t.children, "status");
        if (status == nullptr) return fail(PresenceError::malformed("a tuple with no status"));
        // A status without a basic element is accepted and leaves tuple.basic unset. write refuses
        // such a tuple, so not every presence that can be read can be written again.
        if (const xml::XmlElement* basic = xml::child(status->children, "basic")) {
            auto text = lift(xml::trimmed_text(*basic));
            if (!text) return fail(text.error());
            if (*text == "open") {
                tuple.basic = Basic::Open;
            } else if (*text == "closed") {
                tuple.basic = Basic::Closed;
            } else {
                return fail(PresenceError::malformed("basic is neither open nor closed"));
            }
        }
        if (const xml::XmlElement* contact = xml::child(t.children, "contact")) {
            auto uri = lift(xml::trimmed_text(*contact));
            if (!uri) return fail(uri.error());
            Contact c{std::move(*uri), std::nullopt};
            auto priority = lift(xml::attribute(contact->attributes, "priority"));
            if (!priority) return fail(priority.error());
            // The attribute is optional, but one that is present must be a valid qvalue; a bad
            // priority fails the document instead of being ignored.
            if (*priority) {
                auto q = parse_qvalue(**priority);
                if (!q) return fail(q.error());
                c.priority = *q;
            }
            tuple.contact = std::move(c);
        }
        auto notes = read_notes(t.children);
        if (!notes) return fail(notes.error());
        tuple.notes = std::move(*notes);
        auto timestamp = lift(xml::child_text(t.children, "timestamp"));
        if (!timestamp) return fail(timestamp.error());
        tuple.timestamp = std::move(*timestamp);
        out.tuples.push_back(std::move(tuple));
    }
    auto notes = read_notes(root->children);
    if (!notes) return fail(notes.error());
    out.notes = std::move(*notes);
    if (const xml::XmlElement* person = xml::child(root->children, "person")) {
        auto p = read_person(*person);
        if (!p) return fail(p.error());
        out.person = std::move(*p);
    }
    return out;
}

Tuple new_tuple(std::string id, Basic basic) { return Tuple{std::move(id), basic, std::nullopt, {}, std::nullopt}; }
Note new_note(std::string text) { return Note{std::move(text), std::nullopt}; }

// A tuple whose basic status is unset does not count as open, and a presence without tuples gives
// false.
bool any_open(const Presence& presence) noexcept {
    return std::any_of(presence.tuples.begin(), presence.tuples.end(),
                       [](const Tuple& t) { return t.basic == Basic::Open; });
}

// Narrower than XML itself: only ASCII, a letter or underscore first, and no colon. What passes
// contains nothing that needs escaping, which is why the writers append tuple ids and unlisted
// activity names as they are.
bool is_xml_name(std::string_view text) noexcept {
    if (text.empty() || !(ascii::is_alpha(text[0]) || text[0] == '_')) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return ascii::is_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

// Appends text escaped for use both as element content and inside a quoted attribute, which is why
// quotes and apostrophes are replaced too. On failure, out keeps what was appended so far, so the
// caller has to discard it. Bytes from 0x80 up pass through without a check of their encoding;
// write leaves that to its final read.
Result<void, PresenceError> escape(std::string_view text, std::string& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '&': out.append("&amp;"); continue;
            case '<': out.append("&lt;"); continue;
            case '>': out.append("&gt;"); continue;
            case '"': out.append("&quot;"); continue;
            case '\'': out.append("&apos;"); continue;
            // The only characters below 0x20 that XML 1.0 permits, so they have to be let through
            // before the range check below.
            case '\t':
            case '\n':
            case '\r': out.push_back(static_cast<char>(c)); continue;
            default: break;
        }
        if (c < 0x20) return fail(PresenceError::unwritable("a character XML cannot carry"));
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
        if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
            // The mask 0xFE clears the lowest bit, so BE and BF both compare equal to BE and one
            // test covers both characters.
            return fail(PresenceError::unwritable("a character XML cannot carry"));
        }
        out.push_back(static_cast<char>(c));
    }
    return {};
}

namespace {

void indent(std::string& out, unsigned level) { out.append(level, ' '); }

// The inverse of parse_qvalue: 750 becomes "750", then "75", then "0.75". The padding to three
// digits matters for small values, as 5 has to give "0.005"; 0 loses all its digits and is written
// "0". Values above 1000 must be refused beforehand, as write does.
std::string priority_text(std::uint16_t p) {
    if (p == 1000) return "1";
    std::string digits = fmt::format("{:03}", p);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return digits.empty() ? "0" : "0." + digits;
}

}  // namespace

Result<void, PresenceError> write_notes(const std::vector<Note>& notes, std::string& out, unsigned level) {
    for (const Note& n : notes) {
        indent(out, level);
        out.append("<note");
        if (n.lang) {
            out.append(" xml:lang=\"");
            if (auto r = escape(*n.lang, out); !r) return r;
            out.push_back('"');
        }
        out.push_back('>');
        if (auto r = escape(n.text, out); !r) return r;
        out.append("</note>\n");
    }
    return {};
}

// Ids must be unique across the document, so the person's id is compared with those of the tuples
// collected by write.
Result<void, PresenceError> check_person_id(std::string_view id, const std::vector<std::string_view>& tuple_ids) {
    if (!is_xml_name(id)) return fail(PresenceError::unwritable("an id that is not an XML name"));
    if (std::find(tuple_ids.begin(), tuple_ids.end(), id) != tuple_ids.end()) {
        return fail(PresenceError::unwritable("an id used twice"));
    }
    return {};
}

// Uses the dm and rpid prefixes, which write declares on the root only when there is a person;
// called otherwise, it would produce undeclared prefixes.
Result<void, PresenceError> write_person(const Person& person, std::string& out) {
    indent(out, 1);
    out.append("<dm:person id=\"");
    if (auto r = escape(person.id, out); !r) return r;
    out.append("\">\n");
    if (!person.activities.empty()) {
        indent(out, 2);
        out.append("<rpid:activities>");
        for (const Activity& a : person.activities) {
            switch (a.kind) {
                case Activity::Kind::Away: out.append("<rpid:away/>"); break;
                case Activity::Kind::Busy: out.append("<rpid:busy/>"); break;
                case Activity::Kind::OnThePhone: out.append("<rpid:on-the-phone/>"); break;
                case Activity::Kind::Meeting: out.append("<rpid:meeting/>"); break;
                case Activity::Kind::Vacation: out.append("<rpid:vacation/>"); break;
                case Activity::Kind::Unlisted:
                    // "note" and "other" are valid names, but read_person would skip the first and
                    // take the second for an Other activity, so neither would come back as
                    // Unlisted.
                    if (!is_xml_name(a.text) || a.text == "note" || a.text == "other") {
                        return fail(PresenceError::unwritable("an activity name that is not an XML name"));
                    }
                    out.append("<rpid:").append(a.text).append("/>");
                    break;
                case Activity::Kind::Other:
                    out.append("<rpid:other>");
                    if (auto r = escape(a.text, out); !r) return r;
                    out.append("</rpid:other>");
                    break;
            }
        }
        out.append("</rpid:activities>\n");
    }
    indent(out, 1);
    out.append("</dm:person>\n");
    return {};
}

Result<std::string, PresenceError> write(const Presence& presence) {
    if (presence.entity.empty()) return fail(PresenceError::unwritable("an empty entity"));
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<presence xmlns=\"urn:ietf:params:xml:ns:pidf\"";
    if (presence.person) {
        out.append(
            " xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\" xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\"");
    }
    out.append(" entity=\"");
    if (auto r = escape(presence.entity, out); !r) return fail(r.error());
    out.append("\">\n");
    // Views into the tuples of presence, which outlive this list; they serve the check for
    // duplicates here and the one for the person's id.
    std::vector<std::string_view> ids;
    for (const Tuple& t : presence.tuples) {
        if (!is_xml_name(t.id)) return fail(PresenceError::unwritable("an id that is not an XML name"));
        if (std::find(ids.begin(), ids.end(), t.id) != ids.end()) {
            return fail(PresenceError::unwritable("an id used twice"));
        }
        ids.push_back(t.id);
        out.append(" <tuple id=\"").append(t.id).append("\">\n");
        // A missing basic status is an error here, because the switch below dereferences the
        // optional and has no form for an empty status.
        if (!t.basic) return fail(PresenceError::unwritable("a status with nothing in it"));
        switch (*t.basic) {
            case Basic::Open: out.append("  <status><basic>open</basic></status>\n"); break;
            case Basic::Closed: out.append("  <status><basic>closed</basic></status>\n"); break;
        }
        if (t.contact) {
            out.append("  <contact");
            if (t.contact->priority) {
                // Must come before priority_text, which would turn 1500 into "0.15".
                if (*t.contact->priority > 1000) return fail(PresenceError::unwritable("a priority above 1"));
                out.append(" priority=\"").append(priority_text(*t.contact->priority)).append("\"");
            }
            out.push_back('>');
            if (auto r = escape(t.contact->uri, out); !r) return fail(r.error());
            out.append("</contact>\n");
        }
        if (auto r = write_notes(t.notes, out, 2); !r) return fail(r.error());
        if (t.timestamp) {
            out.append("  <timestamp>");
            if (auto r = escape(*t.timestamp, out); !r) return fail(r.error());
            out.append("</timestamp>\n");
        }
        out.append(" </tuple>\n");
    }
    if (auto r = write_notes(presence.notes, out, 1); !r) return fail(r.error());
    if (presence.person) {
        if (auto r = check_person_id(presence.person->id, ids); !r) return fail(r.error());
        if (auto r = write_person(*presence.person, out); !r) return fail(r.error());
    }
    out.append("</presence>\n");
    // What the reader would refuse is not sent: its failure becomes the refusal.
    if (auto back = read(out); !back) {
        const PresenceError& e = back.error();
        // The NotUtf8 errors made here carry an empty text, so that kind gets words of its own;
        // for the others the reader's text becomes the reason. This is also where limits such as
        // kMaxTuples, which the writer does not check itself, take effect on outgoing documents.
        return fail(PresenceError::unwritable(e.kind == PresenceError::Kind::NotUtf8 ? "not UTF-8" : e.text));
    }
    return out;
}

}  // namespace presence
}  // namespace brenvo
