/*
 * Turns a RecordingMetadata record into an XML document and back, and words the errors of both
 * directions. Writing checks the references between items, unless the record is partial, and then
 * prints the lists in a fixed order. Reading feeds XML tokens one by one to a Reader, which keeps
 * a stack of open elements, adds an item at its start tag and fills its text fields as the child
 * elements close. Children go to the newest item of their list, so reading relies on document
 * order. The first failure ends the work without a result.
 */
#include "ua/recording_metadata.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "ua/xml/document_error.h"
#include "ua/xml/reader.h"
#include "ua/xml/write.h"

namespace brenvo {

std::string RecordingMetadataError::message() const {
    switch (kind) {
        case Kind::Malformed: return fmt::format("malformed recording metadata: {}", text);
        case Kind::Refused: return fmt::format("refused: {}", text);
        case Kind::TooLarge: return fmt::format("too large: {}", text);
        case Kind::NotUtf8: return "not UTF-8";
        case Kind::NotRecording: return "not a recording metadata document";
        case Kind::MissingAttribute: return fmt::format("missing attribute {}", text);
        case Kind::UnknownReference: return fmt::format("{} refers to nothing", text);
        case Kind::IllegalValue: return fmt::format("illegal value: {}", text);
        case Kind::UnknownLabel: return "a stream label is not in the SDP";
        case Kind::Multipart: return fmt::format("multipart body: {}", multipart ? multipart->message() : "");
        case Kind::MissingPart: return fmt::format("no {} part", text);
    }
    return {};
}

std::string RecordingMetadataError::debug() const {
    // Indexed by the value of Kind, so the order has to match the enum: a kind added or moved
    // there needs the same change here, or a wrong name is printed or the array is read past its
    // end. MissingAttribute is 5 and picks the sixth name, which gives MissingAttribute("aor") for
    // a missing aor.
    static constexpr std::string_view kNames[] = {"Malformed",        "Refused",          "TooLarge",
                                                  "NotUtf8",          "NotRecording",     "MissingAttribute",
                                                  "UnknownReference", "IllegalValue",     "UnknownLabel",
                                                  "Multipart",        "MissingPart"};
    const std::string_view name = kNames[static_cast<std::size_t>(kind)];
    if (kind == Kind::Multipart && multipart) return fmt::format("Multipart({})", multipart->debug());
    if (text.empty()) return std::string(name);
    return fmt::format("{}(\"{}\")", name, text);
}

namespace recording_metadata {

namespace {

using Kind = RecordingMetadataError::Kind;

RecordingMetadataError illegal(const xml_write::IllegalValue& v) { return RecordingMetadataError::of(Kind::IllegalValue, v.text); }
RecordingMetadataError unknown(std::string_view what) { return RecordingMetadataError::of(Kind::UnknownReference, what); }

template <typename T>
bool names(const std::vector<T>& items, std::string_view id) {
    return std::any_of(items.begin(), items.end(), [&](const T& t) { return t.id == id; });
}

// Writes the optional text children of one item at level 2.
Result<void, xml_write::IllegalValue> write_texts(
    std::string& out, std::initializer_list<std::pair<std::string_view, const std::optional<std::string>*>> texts) {
    for (const auto& [name, value] : texts) {
        // An absent field gives no element at all, while a present but empty string is still
        // passed on to be written.
        if (!*value) continue;
        if (auto r = xml_write::element(out, 2, name, {}, **value); !r) return r;
    }
    return {};
}

// Appends to out as it goes and stops at the first value that cannot be written, so after a
// failure out holds the beginning of a document, which write drops. The number passed to open,
// element and close is the nesting level below the root: 1 for items, 2 for their children and 3
// for a participant's names.
Result<void, xml_write::IllegalValue> write_body(std::string& out, const RecordingMetadata& m) {
    using xml_write::close;
    using xml_write::element;
    using xml_write::open;
    if (auto r = element(out, 1, "datamode", {}, m.partial ? "partial" : "complete"); !r) return r;
    for (const auto& g : m.groups) {
        if (auto r = open(out, 1, "group", {{"group_id", g.id}}); !r) return r;
        if (auto r = write_texts(out, {{"associate-time", &g.associate_time}, {"disassociate-time", &g.disassociate_time}}); !r) return r;
        close(out, 1, "group");
    }
    for (const auto& s : m.sessions) {
        if (auto r = open(out, 1, "session", {{"session_id", s.id}}); !r) return r;
        for (const auto& id : s.sip_session_ids) {
            if (auto r = element(out, 2, "sipSessionID", {}, id); !r) return r;
        }
        // The end of a session is stop-time in the schema of RFC 7865 section 9.
        if (auto r = write_texts(out, {{"group-ref", &s.group_ref}, {"start-time", &s.start_time}, {"stop-time", &s.stop_time}}); !r) {
            return r;
        }
        close(out, 1, "session");
    }
    for (const auto& p : m.participants) {
        if (auto r = open(out, 1, "participant", {{"participant_id", p.id}}); !r) return r;
        for (const auto& n : p.name_ids) {
            if (auto r = open(out, 2, "nameID", {{"aor", n.aor}}); !r) return r;
            for (const auto& name : n.names) {
                xml_write::Attributes attrs;
                if (name.lang) attrs.emplace_back("xml:lang", *name.lang);
                if (auto r = element(out, 3, "name", attrs, name.text); !r) return r;
            }
            close(out, 2, "nameID");
        }
        close(out, 1, "participant");
    }
    for (const auto& s : m.streams) {
        if (auto r = open(out, 1, "stream", {{"stream_id", s.id}, {"session_id", s.session_id}}); !r) return r;
        if (auto r = write_texts(out, {{"label", &s.label}}); !r) return r;
        close(out, 1, "stream");
    }
    for (const auto& a : m.session_recordings) {
        if (auto r = open(out, 1, "sessionrecordingassoc", {{"session_id", a.session_id}}); !r) return r;
        if (auto r = write_texts(out, {{"associate-time", &a.associate_time}, {"disassociate-time", &a.disassociate_time}}); !r) return r;
        close(out, 1, "sessionrecordingassoc");
    }
    for (const auto& a : m.participant_sessions) {
        if (auto r = open(out, 1, "participantsessionassoc", {{"participant_id", a.participant_id}, {"session_id", a.session_id}}); !r) {
            return r;
        }
        if (auto r = write_texts(out, {{"associate-time", &a.associate_time}, {"disassociate-time", &a.disassociate_time}}); !r) return r;
        close(out, 1, "participantsessionassoc");
    }
    for (const auto& a : m.participant_streams) {
        if (auto r = open(out, 1, "participantstreamassoc", {{"participant_id", a.participant_id}}); !r) return r;
        for (const auto& id : a.send) {
            if (auto r = element(out, 2, "send", {}, id); !r) return r;
        }
        for (const auto& id : a.recv) {
            if (auto r = element(out, 2, "recv", {}, id); !r) return r;
        }
        close(out, 1, "participantstreamassoc");
    }
    return {};
}

}  // namespace

// Checks that the ids used as references name an item in the same record. The first failure is
// returned, so the order of the loops decides which one is reported. The error tells the kind of
// reference and not the id, because its text has to be fixed. Whether ids are unique is not
// examined.
Result<void, RecordingMetadataError> check_references(const RecordingMetadata& m) {
    for (const auto& s : m.sessions) {
        if (s.group_ref && !names(m.groups, *s.group_ref)) return fail(unknown("group-ref"));
    }
    for (const auto& s : m.streams) {
        if (!names(m.sessions, s.session_id)) return fail(unknown("stream session_id"));
    }
    for (const auto& a : m.session_recordings) {
        if (!names(m.sessions, a.session_id)) return fail(unknown("sessionrecordingassoc"));
    }
    for (const auto& a : m.participant_sessions) {
        if (!names(m.participants, a.participant_id) || !names(m.sessions, a.session_id)) {
            return fail(unknown("participantsessionassoc"));
        }
    }
    for (const auto& a : m.participant_streams) {
        if (!names(m.participants, a.participant_id)) return fail(unknown("participantstreamassoc"));
    }
    // A second pass over the same list, so an unknown participant in the last association is
    // reported ahead of an unknown stream in the first.
    for (const auto& a : m.participant_streams) {
        for (const auto* list : {&a.send, &a.recv}) {
            for (const auto& id : *list) {
                if (!names(m.streams, id)) return fail(unknown("participantstreamassoc stream"));
            }
        }
    }
    return {};
}

Result<std::string, RecordingMetadataError> write(const RecordingMetadata& metadata) {
    // A partial document carries only changes and may name items that it does not contain itself,
    // so an id without an item is no error then.
    if (!metadata.partial) {
        if (auto r = check_references(metadata); !r) return fail(r.error());
    }
    std::string out;
    // The namespace has to stay equal to kNamespace: read refuses an unprefixed root that declares
    // a different one, so it would no longer accept what is written here.
    xml_write::raw(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<recording xmlns=\"urn:ietf:params:xml:ns:recording:1\">\n");
    if (auto r = write_body(out, metadata); !r) return fail(illegal(r.error()));
    xml_write::raw(out, "</recording>\n");
    return out;
}

namespace {

using xml::XmlToken;

// Where a collected text goes, by the element's name and its parent's.
enum class Target : std::uint8_t {
    None,
    Datamode,
    GroupAssociate,
    GroupDisassociate,
    SipSessionId,
    GroupRef,
    StartTime,
    StopTime,
    Name,
    Label,
    RecordingAssociate,
    RecordingDisassociate,
    ParticipantAssociate,
    ParticipantDisassociate,
    Send,
    Recv,
};

struct TextRule {
    std::string_view parent;
    std::string_view name;
    Target target;
};

// Covers the text children one level below an item. The elements datamode and name are not listed
// since they stand at other depths, and open_item sets their targets itself. Each pair of parent
// and name occurs once, so at most one rule matches an element.
constexpr TextRule kTextRules[] = {
    {"group", "associate-time", Target::GroupAssociate},
    {"group", "disassociate-time", Target::GroupDisassociate},
    {"session", "sipSessionID", Target::SipSessionId},
    {"session", "group-ref", Target::GroupRef},
    {"session", "start-time", Target::StartTime},
    {"session", "stop-time", Target::StopTime},
    // Documents written before the end of a session was named stop-time.
    {"session", "end-time", Target::StopTime},
    {"stream", "label", Target::Label},
    {"sessionrecordingassoc", "associate-time", Target::RecordingAssociate},
    {"sessionrecordingassoc", "disassociate-time", Target::RecordingDisassociate},
    {"participantsessionassoc", "associate-time", Target::ParticipantAssociate},
    {"participantsessionassoc", "disassociate-time", Target::ParticipantDisassociate},
    {"participantstreamassoc", "send", Target::Send},
    {"participantstreamassoc", "recv", Target::Recv},
};

RecordingMetadataError from_xml(const xml::XmlError& e) { return xml::document_error<RecordingMetadataError>(e); }

// The newest item of a list, or null when the list is empty. It is looked up again for each use
// and not stored, because a later append may move the items.
template <typename T>
T* last(std::vector<T>& items) {
    return items.empty() ? nullptr : &items.back();
}

// State of one reading run. At most one text is collected at a time: no element nested in a target
// element can match a rule, so the current target is not replaced before it closes. A Reader
// serves one document, since nothing sets its state back.
struct Reader {
    RecordingMetadata doc;
    // Local names of the open elements with the root at index 0, so open[1] is the item and
    // open[2] its child. They are views, so the bytes of the token names have to stay in place
    // while the element is open.
    std::vector<std::string_view> open;
    bool root_seen = false;
    bool root_closed = false;
    std::size_t items = 0;
    Target target = Target::None;
    std::size_t target_depth = 0;  // the target's index in `open`
    std::string text;

    // Three outcomes: the attributes do not parse, the attribute is absent, or its value is moved
    // out to the caller. The error keeps name as a view, so callers pass a literal.
    Result<std::string, RecordingMetadataError> required(std::string_view attrs, std::string_view name) {
        auto v = xml::attribute(attrs, name);
        if (!v) return fail(from_xml(v.error()));
        if (!*v) return fail(RecordingMetadataError::of(Kind::MissingAttribute, name));
        return std::move(**v);
    }

    // One total for all the item lists, with nameID and name elements included. The count goes up
    // before the compare: item 512 passes and item 513 fails.
    Result<void, RecordingMetadataError> count_item() {
        if (++items > kMaxItems) return fail(RecordingMetadataError::of(Kind::TooLarge, "item count"));
        return {};
    }

    // Opens an item when the element is one, at the depth it stands at.
    Result<void, RecordingMetadataError> open_item(std::string_view name, std::string_view attrs) {
        const std::size_t depth = open.size();  // index the element takes
        if (depth == 1) {
            // The pointer is good only until the list grows again, so each branch fills the item
            // at once. The attributes are read beforehand, so an item is added only when its ids
            // are there.
            const auto add = [&]<typename T>(std::vector<T>& list) -> Result<T*, RecordingMetadataError> {
                if (auto r = count_item(); !r) return fail(r.error());
                list.emplace_back();
                return &list.back();
            };
            if (name == "group") {
                auto id = required(attrs, "group_id");
                if (!id) return fail(id.error());
                auto g = add(doc.groups);
                if (!g) return fail(g.error());
                (*g)->id = std::move(*id);
            } else if (name == "session") {
                auto id = required(attrs, "session_id");
                if (!id) return fail(id.error());
                auto s = add(doc.sessions);
                if (!s) return fail(s.error());
                (*s)->id = std::move(*id);
            } else if (name == "participant") {
                auto id = required(attrs, "participant_id");
                if (!id) return fail(id.error());
                auto p = add(doc.participants);
                if (!p) return fail(p.error());
                (*p)->id = std::move(*id);
            } else if (name == "stream") {
                auto id = required(attrs, "stream_id");
                if (!id) return fail(id.error());
                auto session = required(attrs, "session_id");
                if (!session) return fail(session.error());
                auto s = add(doc.streams);
                if (!s) return fail(s.error());
                (*s)->id = std::move(*id);
                (*s)->session_id = std::move(*session);
            } else if (name == "sessionrecordingassoc") {
                auto session = required(attrs, "session_id");
                if (!session) return fail(session.error());
                auto a = add(doc.session_recordings);
                if (!a) return fail(a.error());
                (*a)->session_id = std::move(*session);
            } else if (name == "participantsessionassoc") {
                auto participant = required(attrs, "participant_id");
                if (!participant) return fail(participant.error());
                auto session = required(attrs, "session_id");
                if (!session) return fail(session.error());
                auto a = add(doc.participant_sessions);
                if (!a) return fail(a.error());
                (*a)->participant_id = std::move(*participant);
                (*a)->session_id = std::move(*session);
            } else if (name == "participantstreamassoc") {
                auto participant = required(attrs, "participant_id");
                if (!participant) return fail(participant.error());
                auto a = add(doc.participant_streams);
                if (!a) return fail(a.error());
                (*a)->participant_id = std::move(*participant);
            } else if (name == "datamode") {
                set_target(Target::Datamode, depth);
            }
            // Other children of the root are accepted and ignored. Their name then stands at
            // open[1], where it matches no parent, so the elements inside them are ignored as
            // well.
            return {};
        }
        if (depth == 2 && name == "nameID" && open[1] == "participant") {
            auto aor = required(attrs, "aor");
            if (!aor) return fail(aor.error());
            if (auto r = count_item(); !r) return fail(r.error());
            if (RecordingParticipant* p = last(doc.participants)) p->name_ids.push_back(ParticipantNameId{std::move(*aor), {}});
            return {};
        }
        if (depth == 3 && name == "name" && open[2] == "nameID" && open[1] == "participant") {
            auto lang = xml::attribute(attrs, "lang");
            if (!lang) return fail(from_xml(lang.error()));
            if (auto r = count_item(); !r) return fail(r.error());
            RecordingParticipant* p = last(doc.participants);
            if (ParticipantNameId* n = p != nullptr ? last(p->name_ids) : nullptr) {
                n->names.push_back(ParticipantName{std::move(*lang), {}});
            }
            set_target(Target::Name, depth);
            return {};
        }
        if (depth == 2) {
            for (const TextRule& rule : kTextRules) {
                if (rule.name == name && rule.parent == open[1]) set_target(rule.target, depth);
            }
        }
        return {};
    }

    void set_target(Target t, std::size_t depth) {
        target = t;
        target_depth = depth;
        // finish_value leaves the old text in place, so without this it would be put in front of
        // the new value.
        text.clear();
    }

    // Stores the gathered text, trimmed, in the newest item of the list that the target belongs
    // to. A single field given twice keeps the later value, while sipSessionID, send and recv
    // append. An end-time after a stop-time replaces it, since both rules lead to StopTime.
    Result<void, RecordingMetadataError> finish_value() {
        const std::string_view value = xml::trim(text);
        const auto set = [&]<typename T>(std::vector<T>& list, std::optional<std::string> T::*member) {
            if (T* item = last(list)) item->*member = std::string(value);
        };
        switch (target) {
            case Target::None: break;
            case Target::Datamode:
                // Either word is taken in any letter case; everything else, an empty element
                // included, makes the document malformed. A document without a datamode leaves
                // partial at false and so counts as complete.
                if (ascii::iequals(value, "partial")) {
                    doc.partial = true;
                } else if (ascii::iequals(value, "complete")) {
                    doc.partial = false;
                } else {
                    return fail(RecordingMetadataError::of(Kind::Malformed, "datamode"));
                }
                break;
            case Target::GroupAssociate: set(doc.groups, &RecordingGroup::associate_time); break;
            case Target::GroupDisassociate: set(doc.groups, &RecordingGroup::disassociate_time); break;
            case Target::SipSessionId:
                if (RecordingSession* s = last(doc.sessions)) s->sip_session_ids.emplace_back(value);
                break;
            case Target::GroupRef: set(doc.sessions, &RecordingSession::group_ref); break;
            case Target::StartTime: set(doc.sessions, &RecordingSession::start_time); break;
            case Target::StopTime: set(doc.sessions, &RecordingSession::stop_time); break;
            case Target::Name: {
                RecordingParticipant* p = last(doc.participants);
                ParticipantNameId* n = p != nullptr ? last(p->name_ids) : nullptr;
                if (ParticipantName* name = n != nullptr ? last(n->names) : nullptr) name->text = std::string(value);
                break;
            }
            case Target::Label: set(doc.streams, &RecordingStream::label); break;
            case Target::RecordingAssociate: set(doc.session_recordings, &SessionRecordingAssoc::associate_time); break;
            case Target::RecordingDisassociate: set(doc.session_recordings, &SessionRecordingAssoc::disassociate_time); break;
            case Target::ParticipantAssociate: set(doc.participant_sessions, &ParticipantSessionAssoc::associate_time); break;
            case Target::ParticipantDisassociate:
                set(doc.participant_sessions, &ParticipantSessionAssoc::disassociate_time);
                break;
            case Target::Send:
            case Target::Recv:
                if (ParticipantStreamAssoc* a = last(doc.participant_streams)) {
                    // Send and recv share one limit per association, and these references do not
                    // count as items. With 500 in send and 12 in recv, the next of either kind
                    // fails.
                    if (a->send.size() + a->recv.size() >= kMaxStreamReferences) {
                        return fail(RecordingMetadataError::of(Kind::TooLarge, "stream references"));
                    }
                    (target == Target::Send ? a->send : a->recv).emplace_back(value);
                }
                break;
        }
        // Without this, an unknown element that follows at the same depth would gather its text
        // for the old target and store it again on closing.
        target = Target::None;
        return {};
    }

    // Shared by end tags and empty elements; open must not be empty. With recording, stream and
    // label open, the closing label has index 2, equal to target_depth, so its text is stored. A
    // child closing inside label has index 3 and leaves the target waiting.
    Result<void, RecordingMetadataError> close_element() {
        const std::size_t depth = open.size() - 1;
        open.pop_back();
        if (target != Target::None && depth == target_depth) {
            if (auto r = finish_value(); !r) return r;
        }
        if (open.empty()) root_closed = true;
        return {};
    }

    Result<void, RecordingMetadataError> start(const XmlToken& token) {
        // Checked before the push, so 16 open elements are allowed and a start tag inside the
        // sixteenth fails, even an empty one.
        if (open.size() >= kMaxDepth) return fail(RecordingMetadataError::of(Kind::TooLarge, "nesting"));
        const std::string_view name = xml::local_name(token.name);
        if (!root_seen) {
            if (name != "recording") return fail(RecordingMetadataError::of(Kind::NotRecording));
            // The namespace is compared only when the root has no prefix and declares one; a root
            // without xmlns is taken by its name alone.
            if (token.name.find(':') == std::string_view::npos) {
                auto ns = xml::find_attribute(token.attributes, "xmlns");
                if (!ns) return fail(from_xml(ns.error()));
                if (*ns && **ns != kNamespace) return fail(RecordingMetadataError::of(Kind::NotRecording));
            }
            root_seen = true;
        } else if (root_closed) {
            return fail(RecordingMetadataError::of(Kind::Malformed, "a second root element"));
        } else {
            if (auto r = open_item(name, token.attributes); !r) return r;
        }
        // Pushed after open_item, which takes the size of the stack as the element's depth and its
        // entries as the parents.
        open.push_back(name);
        // An empty element is finished like a closed one, so an empty label stores an empty string
        // instead of leaving the field absent.
        if (token.kind == XmlToken::Kind::Empty) return close_element();
        return {};
    }

    Result<void, RecordingMetadataError> end(std::string_view name) {
        if (open.empty() || open.back() != xml::local_name(name)) {
            return fail(RecordingMetadataError::of(Kind::Malformed, "closing tag does not match"));
        }
        return close_element();
    }

    Result<void, RecordingMetadataError> character_data(std::string_view raw) {
        // Only text directly inside the target counts: for a label at index 2 the stack has 3
        // entries, while text in an element nested in it sees 4 and is dropped.
        if (target == Target::None || open.size() != target_depth + 1) return {};
        const std::size_t before = text.size();
        if (auto r = xml::unescape_into(raw, text); !r) return fail(from_xml(r.error()));
        // Only the new piece is checked, as the pieces before it have passed. This comes after
        // unescaping, so characters written as escapes are covered too.
        if (!utf8::is_valid(std::string_view(text).substr(before))) return fail(RecordingMetadataError::of(Kind::NotUtf8));
        // The limit is on the gathered text before trimming: 1024 bytes pass, 1025 fail, and
        // surrounding whitespace counts.
        if (text.size() > kMaxText) return fail(RecordingMetadataError::of(Kind::TooLarge, "text"));
        return {};
    }
};

}  // namespace

// Pulls tokens until the end of input and hands each to the reader, which decides whether it fits.
// References between the items are not checked; a caller that depends on them has to run
// check_references on the result.
Result<RecordingMetadata, RecordingMetadataError> read(std::string_view document) {
    if (document.size() > kMaxBody) return fail(RecordingMetadataError::of(Kind::TooLarge, "document"));
    Reader reader;
    for (std::size_t tokens = 0;; ++tokens) {
        // Texts and end tags count too, so a label with text costs three tokens. The end of input
        // takes a turn as well, which leaves 4095 for the content.
        if (tokens >= kMaxTokens) return fail(RecordingMetadataError::of(Kind::TooLarge, "element count"));
        auto token = xml::next_token(document);
        if (!token) return fail(from_xml(token.error()));
        Result<void, RecordingMetadataError> r;
        switch (token->kind) {
            case XmlToken::Kind::EndOfInput:
                if (!reader.root_seen) return fail(RecordingMetadataError::of(Kind::NotRecording));
                if (!reader.open.empty()) return fail(RecordingMetadataError::of(Kind::Malformed, "an element never closed"));
                return std::move(reader.doc);
            case XmlToken::Kind::Start:
            case XmlToken::Kind::Empty: r = reader.start(*token); break;
            case XmlToken::Kind::End: r = reader.end(token->name); break;
            case XmlToken::Kind::Text: r = reader.character_data(token->text); break;
        }
        if (!r) return fail(r.error());
    }
}

}  // namespace recording_metadata
}  // namespace brenvo
