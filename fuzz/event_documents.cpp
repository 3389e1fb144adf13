// Every event-document reader over the same outside bytes: presence,
// dialog-info (merged into a held list twice), conference-info, recording
// metadata, the message summary, and the recording INVITE splitter (the first
// line is taken as the Content-Type).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/message/parser.h"
#include "ua/conference/document.h"
#include "ua/dialog_info.h"
#include "ua/message_summary.h"
#include "ua/presence.h"
#include "ua/recording_body.h"
#include "ua/recording_metadata.h"

namespace {

// Names the failed line, so a finding says which comparison it broke.
void check(bool ok, int line = __builtin_LINE()) {
    if (!ok) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto p = presence::read(input)) {
        check(p->tuples.size() <= presence::kMaxTuples && p->notes.size() <= presence::kMaxNotes);
        // What was read and is writable reads back the same.
        if (auto w = presence::write(*p)) check(presence::read(*w).value() == *p);
    } else {
        check(!p.error().message().empty());
    }

    WatchedDialogs held;
    if (auto d = dialog_info::parse(input)) {
        check(d->dialogs.size() <= dialog_info::kMaxDialogs);
        check(dialog_info::merge(held, *d).accepted);
        (void)dialog_info::merge(held, *d);
        check(held.dialogs().size() <= dialog_info::kMaxDialogs);
        for (const auto& w : held.dialogs()) check(w.phase != DialogPhase::Terminated);
    }

    if (auto c = conference::read_document(input)) {
        if (c->users) check(c->users->users.size() <= conference::kMaxUsers);
    }

    if (auto m = recording_metadata::read(input)) {
        // A partial document is written without the reference check; what it
        // holds then reads back unless a value is one the writer refuses.
        RecordingMetadata partial = *m;
        partial.partial = true;
        if (auto w = recording_metadata::write(partial)) {
            auto back = recording_metadata::read(*w);
            check(back && *back == partial);
        }
    }

    if (auto s = message_summary::parse(input)) check(s->classes.size() <= message_summary::kMaxClasses);

    const std::size_t eol = input.find('\n');
    if (eol != std::string_view::npos) {
        const std::string_view type = input.substr(0, eol);
        const std::string_view body = input.substr(eol + 1);
        std::string message = "INVITE sip:a@example.com SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKx\r\n"
                              "To: <sip:a@example.com>\r\nFrom: <sip:b@example.com>;tag=1\r\nCall-ID: c\r\n"
                              "CSeq: 1 INVITE\r\nMax-Forwards: 70\r\nContent-Type: ";
        message.append(type);
        message.append("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        message.append(body);
        std::vector<message::HeaderSpan> spans;
        if (auto raw = message::parse(as_bytes(message), spans)) {
            if (auto split = recording_metadata::split_body(*raw)) {
                check(split->sdp_start <= split->sdp_end && split->sdp_end <= message.size());
            }
        }
    }
    return 0;
}
