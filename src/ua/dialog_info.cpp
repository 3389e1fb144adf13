/*
 * Turns a dialog-info XML body into a DialogInfo and folds such documents into a subscription's
 * list of dialogs. The token loop in parse hands elements and text to a Pass, which holds the
 * document so far, the dialog being built and what the next text means. A dialog moves from the
 * Pass into the document when its element closes, and a failure on the way discards the whole
 * document. Merging is a separate step: it compares versions, replaces or adds dialogs by id, then
 * drops terminated ones. The held list and its id index must change together, because the index
 * stores positions.
 */
#include "ua/dialog_info.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "ua/xml/document_error.h"
#include "ua/xml/reader.h"

namespace brenvo {

// NotDialogInfo is answered before the cast. The other kinds go to the XML helper by number, so
// their values have to line up with those of XmlError::Kind.
std::string DialogInfoError::message() const {
    if (kind == Kind::NotDialogInfo) return "not a dialog-info document";
    return xml::shared_kind_message(static_cast<xml::XmlError::Kind>(kind), "malformed dialog-info document", text);
}

std::string DialogInfoError::debug() const {
    if (kind == Kind::NotDialogInfo) return "NotDialogInfo";
    return xml::shared_kind_debug(static_cast<xml::XmlError::Kind>(kind), text);
}

// The version goes too, so that the next document is accepted whatever its number. With version 9
// still held, a new series starting at 0 would be dropped as old.
void WatchedDialogs::clear() noexcept {
    dialogs_.clear();
    index_.clear();
    version_.reset();
}

namespace dialog_info {

std::string_view phase_name(DialogPhase phase) noexcept {
    switch (phase) {
        case DialogPhase::Trying: return "trying";
        case DialogPhase::Proceeding: return "proceeding";
        case DialogPhase::Early: return "early";
        case DialogPhase::Confirmed: return "confirmed";
        case DialogPhase::Terminated: return "terminated";
        case DialogPhase::Unknown: return "unknown";
    }
    return "unknown";
}

namespace {

using xml::XmlError;
using xml::XmlToken;

DialogInfoError from_xml(const XmlError& e) { return xml::document_error<DialogInfoError>(e); }
// The error keeps a view of `what`, not a copy, so the text must outlive it; the callers here pass
// string literals.
DialogInfoError too_large(std::string_view what) { return {DialogInfoError::Kind::TooLarge, what}; }
DialogInfoError malformed(std::string_view what) { return {DialogInfoError::Kind::Malformed, what}; }

enum class Scope : std::uint8_t { None, Local, Remote };
enum class Wanted : std::uint8_t { None, State, Duration, Identity };

// One attribute as UTF-8 text.
Result<std::optional<std::string>, DialogInfoError> text_attribute(std::string_view attrs, std::string_view name) {
    auto v = xml::attribute(attrs, name);
    if (!v) return fail(from_xml(v.error()));
    return std::move(*v);
}

struct Pass {
    std::optional<DialogInfo> document;
    // Filled by a dialog's opening tag and emptied at its close. Writes into it test it first,
    // since the same element names can turn up outside a dialog.
    std::optional<WatchedDialog> current;
    Scope scope = Scope::None;
    Wanted wanted = Wanted::None;
    // Local names of the elements still open, outermost first. They are views, so the characters
    // they point to must stay in place until parsing ends.
    std::vector<std::string_view> open;

    // Gives the side that identity, display and target belong to, or null outside a dialog or
    // outside local and remote. The pointer leads into `current`, so it is used at once and not
    // kept.
    DialogParty* party() {
        if (!current) return nullptr;
        switch (scope) {
            case Scope::Local: return &current->local;
            case Scope::Remote: return &current->remote;
            case Scope::None: return nullptr;
        }
        return nullptr;
    }

    Result<void, DialogInfoError> read_root(std::string_view attrs) {
        DialogInfo doc;
        auto version = xml::find_attribute(attrs, "version");
        if (!version) return fail(from_xml(version.error()));
        // A missing version, or one that yields no number, becomes 0; the merge then treats the
        // document as old if a higher version is held.
        if (*version) doc.version = xml::parse_plus_decimal<std::uint32_t>(**version, 0xFFFFFFFFu).value_or(0);
        auto state = xml::find_attribute(attrs, "state");
        if (!state) return fail(from_xml(state.error()));
        // Only "partial", in any letter case, gives a partial document. An absent or unfamiliar
        // state reads as full, which makes the merge replace the whole list.
        doc.full = !(*state && ascii::iequals(**state, "partial"));
        auto entity = text_attribute(attrs, "entity");
        if (!entity) return fail(entity.error());
        doc.entity = std::move(*entity);
        document = std::move(doc);
        return {};
    }

    Result<void, DialogInfoError> read_dialog(std::string_view attrs) {
        WatchedDialog d;
        auto id = text_attribute(attrs, "id");
        if (!id) return fail(id.error());
        // The id is the key the merge matches on, so one dialog without it fails the whole
        // document.
        if (!*id) return fail(malformed("a dialog with no id"));
        d.id = std::move(**id);
        const std::pair<std::string_view, std::optional<std::string>*> texts[] = {
            {"call-id", &d.call_id}, {"local-tag", &d.local_tag}, {"remote-tag", &d.remote_tag}};
        for (const auto& [name, slot] : texts) {
            auto v = text_attribute(attrs, name);
            if (!v) return fail(v.error());
            *slot = std::move(*v);
        }
        auto direction = xml::find_attribute(attrs, "direction");
        if (!direction) return fail(from_xml(direction.error()));
        // Any other word leaves NotSaid and does not fail the document.
        if (*direction) {
            if (ascii::iequals(**direction, "recipient")) d.direction = DialogDirection::Recipient;
            if (ascii::iequals(**direction, "initiator")) d.direction = DialogDirection::Initiator;
        }
        current = std::move(d);
        return {};
    }

    Result<void, DialogInfoError> read_state_attributes(std::string_view attrs) {
        auto event = xml::find_attribute(attrs, "event");
        if (!event) return fail(from_xml(event.error()));
        auto code = xml::find_attribute(attrs, "code");
        if (!code) return fail(from_xml(code.error()));
        // Both attributes were read before this test, so an error in either fails the document
        // even when there is no dialog to store them in.
        if (!current) return {};
        if (*event) {
            static constexpr std::pair<std::string_view, DialogEndEvent> kEvents[] = {
                {"cancelled", DialogEndEvent::Cancelled}, {"rejected", DialogEndEvent::Rejected},
                {"replaced", DialogEndEvent::Replaced},   {"local-bye", DialogEndEvent::LocalBye},
                {"remote-bye", DialogEndEvent::RemoteBye}, {"error", DialogEndEvent::Error},
                {"timeout", DialogEndEvent::Timeout},
            };
            for (const auto& [name, value] : kEvents) {
                if (ascii::iequals(**event, name)) current->ended = value;
            }
        }
        if (*code) {
            const auto v = xml::parse_plus_decimal<std::uint16_t>(**code, 0xFFFF);
            // Only SIP's status range is kept: 180 and 603 pass, while 99 and 700 are ignored and
            // leave the code unset.
            if (v && *v >= 100 && *v <= 699) current->code = *v;
        }
        return {};
    }

    Result<void, DialogInfoError> close_element(std::string_view name) {
        if (name == "local" || name == "remote") scope = Scope::None;
        if (name == "dialog" && current) {
            // Tested before the push, so 512 dialogs fit and closing the 513th fails the document.
            // The document exists whenever `current` does, because read_dialog runs only after the
            // root was read.
            if (document->dialogs.size() >= kMaxDialogs) return fail(too_large("dialog count"));
            document->dialogs.push_back(std::move(*current));
            current.reset();
        }
        // Any closing element ends the wait for text, so characters after an identity's end tag
        // are not stored.
        wanted = Wanted::None;
        return {};
    }

    Result<void, DialogInfoError> open_element(const XmlToken& token) {
        // Eight elements may be open at once; a ninth is refused, even an empty one that would
        // never be pushed.
        if (open.size() >= kMaxDepth) return fail(too_large("nesting"));
        const std::string_view name = xml::local_name(token.name);
        if (!document) {
            if (name != "dialog-info") return fail(DialogInfoError{DialogInfoError::Kind::NotDialogInfo, {}});
            auto r = read_root(token.attributes);
            if (!r) return r;
        } else if (name == "state" && !open.empty() && open.back() == "dialog") {
            auto r = read_state_attributes(token.attributes);
            if (!r) return r;
            wanted = Wanted::State;
        } else if (name == "local") {
            scope = Scope::Local;
        } else if (name == "remote") {
            scope = Scope::Remote;
        } else if (name == "duration") {
            wanted = Wanted::Duration;
        } else if (name == "identity" && scope != Scope::None) {
            auto display = text_attribute(token.attributes, "display");
            if (!display) return fail(display.error());
            // The party can still be null here: a local or remote element outside a dialog sets
            // the scope too.
            if (DialogParty* p = party(); p != nullptr && *display) p->display = std::move(*display);
            wanted = Wanted::Identity;
        } else if (name == "target" && scope != Scope::None) {
            auto uri = text_attribute(token.attributes, "uri");
            if (!uri) return fail(uri.error());
            if (DialogParty* p = party(); p != nullptr && *uri) p->target = std::move(*uri);
        } else if (name == "dialog") {
            auto r = read_dialog(token.attributes);
            if (!r) return r;
        }
        // A start tag waits on the stack for its end tag. An empty element gets no end token, so
        // it is closed here; otherwise a dialog written as one empty tag would never reach the
        // list.
        if (token.kind == XmlToken::Kind::Start) {
            open.push_back(name);
            return {};
        }
        return close_element(name);
    }

    Result<void, DialogInfoError> text(std::string_view raw) {
        if (wanted == Wanted::None) return {};
        auto resolved = xml::unescape(raw);
        if (!resolved) return fail(from_xml(resolved.error()));
        const std::string_view t = xml::trim(*resolved);
        switch (wanted) {
            case Wanted::None: break;
            case Wanted::State: {
                static constexpr std::pair<std::string_view, DialogPhase> kPhases[] = {
                    {"trying", DialogPhase::Trying},       {"proceeding", DialogPhase::Proceeding},
                    {"early", DialogPhase::Early},         {"confirmed", DialogPhase::Confirmed},
                    {"terminated", DialogPhase::Terminated},
                };
                if (!current) break;
                // Reset first, so that a word missing from the table gives Unknown instead of
                // keeping an earlier phase.
                current->phase = DialogPhase::Unknown;
                for (const auto& [word, phase] : kPhases) {
                    if (ascii::iequals(t, word)) current->phase = phase;
                }
                break;
            }
            case Wanted::Duration: {
                // Duration and identity text must be valid UTF-8. State text needs no such test,
                // as it is only compared with ASCII words and never stored.
                if (!utf8::is_valid(t)) return fail(DialogInfoError{DialogInfoError::Kind::NotUtf8, {}});
                const auto v = xml::parse_plus_decimal<std::uint64_t>(t, ~std::uint64_t{0});
                if (v && current) current->duration = *v;
                break;
            }
            case Wanted::Identity: {
                if (!utf8::is_valid(t)) return fail(DialogInfoError{DialogInfoError::Kind::NotUtf8, {}});
                if (DialogParty* p = party()) p->identity = std::string(t);
                break;
            }
        }
        return {};
    }
};

}  // namespace

Result<DialogInfo, DialogInfoError> parse(std::string_view body) {
    if (body.size() > kMaxBody) return fail(too_large("document"));
    Pass pass;
    std::size_t tokens = 0;
    for (;;) {
        // End tags, text and the end-of-input token count as well, so at most 8191 tokens can come
        // before the end.
        if (tokens >= kMaxTokens) return fail(too_large("element count"));
        auto token = xml::next_token(body);
        if (!token) return fail(from_xml(token.error()));
        ++tokens;
        switch (token->kind) {
            case XmlToken::Kind::EndOfInput:
                if (!pass.document) return fail(DialogInfoError{DialogInfoError::Kind::NotDialogInfo, {}});
                if (!pass.open.empty()) return fail(malformed("an element never closed"));
                return std::move(*pass.document);
            case XmlToken::Kind::Start:
            case XmlToken::Kind::Empty: {
                auto r = pass.open_element(*token);
                if (!r) return fail(r.error());
                break;
            }
            case XmlToken::Kind::End: {
                const std::string_view name = xml::local_name(token->name);
                if (pass.open.empty() || pass.open.back() != name) return fail(malformed("closing tag does not match"));
                pass.open.pop_back();
                auto r = pass.close_element(name);
                if (!r) return fail(r.error());
                break;
            }
            case XmlToken::Kind::Text: {
                auto r = pass.text(token->text);
                if (!r) return fail(r.error());
                break;
            }
        }
    }
}

DialogMerge merge(WatchedDialogs& held, const DialogInfo& document) { return DialogMerge::run(held, document); }

}  // namespace dialog_info

DialogMerge DialogMerge::run(WatchedDialogs& held, const DialogInfo& document) {
    // Only a lower version is stale, and it leaves the held list untouched. An equal one is
    // applied again.
    if (held.version_ && document.version < *held.version_) return {};
    // Worked out before version_ is overwritten. With 4 held, 5 is in sequence and 7 leaves a gap.
    // The largest value is tested on its own because adding 1 would wrap it to 0.
    const bool in_sequence =
        !held.version_ || *held.version_ == 0xFFFFFFFFu || document.version <= *held.version_ + 1;
    held.version_ = document.version;
    if (document.full) {
        held.dialogs_.clear();
        held.index_.clear();
    }
    bool any_terminated = false;
    for (const WatchedDialog& d : document.dialogs) {
        if (auto it = held.index_.find(d.id); it != held.index_.end()) {
            // The whole record is replaced, so fields absent from the new one are not carried
            // over. The position stays the same and the index remains right.
            held.dialogs_[it->second] = d;
        } else if (held.dialogs_.size() < dialog_info::kMaxDialogs) {
            // The size before the push is the position the dialog is about to take, so these two
            // steps keep their order.
            held.index_.emplace(d.id, static_cast<std::uint32_t>(held.dialogs_.size()));
            held.dialogs_.push_back(d);
        } else {
            // With the list full, new ids are skipped while held ones are still updated.
            continue;
        }
        any_terminated = any_terminated || d.phase == DialogPhase::Terminated;
    }
    if (any_terminated) {
        // Erasing shifts later entries: when b leaves a, b, c, the position of c falls from 2 to
        // 1. The index is therefore rebuilt from the list.
        std::erase_if(held.dialogs_, [](const WatchedDialog& d) { return d.phase == DialogPhase::Terminated; });
        held.index_.clear();
        for (std::uint32_t i = 0; i < held.dialogs_.size(); ++i) held.index_.emplace(held.dialogs_[i].id, i);
    }
    // A gap matters only for a partial document, whose changes have been applied all the same; a
    // full one has already replaced everything.
    return {true, !document.full && !in_sequence};
}

}  // namespace brenvo
