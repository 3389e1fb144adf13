// Records built from outside bytes are written and read back: a presence or a
// recording metadata record that the writer accepts must read back as itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "ua/presence.h"
#include "ua/recording_metadata.h"

namespace {

// Names the failed line, so a finding says which comparison it broke.
void check(bool ok, int line = __builtin_LINE()) {
    // The default argument is evaluated where check is called, so line holds the caller's line.
    // The abort ends the process, which is how libFuzzer notices a failed comparison.
    if (!ok) {
        std::fprintf(stderr, "check failed at line %d\n", line);
        std::abort();
    }
}

// Cuts the input into texts at NUL bytes.
struct Texts {
    std::string_view rest;
    std::string next() {
        // Without a NUL, nul is npos: substr takes the whole remainder and rest becomes empty.
        // "ab\0c" gives "ab", then "c", then empty texts for as long as the caller asks, so short
        // input still builds a record.
        const std::size_t nul = rest.find('\0');
        std::string out(rest.substr(0, nul));
        rest = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);
        return out;
    }
    // Uses up a whole text but keeps only its first byte, reduced to 0 to 3: "7xyz" starts with 55
    // and gives 3. An empty text gives 0, since c_str() ends in NUL.
    unsigned small() { return rest.empty() ? 0 : static_cast<unsigned char>(next().c_str()[0]) % 4; }
    bool done() const { return rest.empty(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace brenvo;
    Texts in{std::string_view(reinterpret_cast<const char*>(data), size)};

    Presence p;
    p.entity = in.next();
    // The count is drawn once, before the tuples' own texts, and allows at most three.
    for (unsigned i = 0, n = in.small(); i < n; ++i) {
        Tuple t = presence::new_tuple(in.next(), in.small() % 2 ? Basic::Open : Basic::Closed);
        // Texts trimmed here hold no outer white space, so the comparison does not depend on it
        // surviving the round trip. The number is 0, 250, 500 or 750.
        if (in.small() % 2) t.contact = Contact{std::string(xml::trim(in.next())), static_cast<std::uint16_t>(in.small() * 250)};
        if (in.small() % 2) t.notes.push_back(Note{std::string(xml::trim(in.next())), std::nullopt});
        if (in.small() % 2) t.timestamp = std::string(xml::trim(in.next()));
        p.tuples.push_back(std::move(t));
    }
    if (in.small() % 2) p.notes.push_back(Note{std::string(xml::trim(in.next())), std::string(xml::trim(in.next()))});
    if (in.small() % 2) {
        Person person{in.next(), {}};
        for (unsigned i = 0, n = in.small(); i < n; ++i) {
            const unsigned k = in.small();
            if (k == 0) person.activities.push_back(Activity{Activity::Kind::Busy, ""});
            if (k == 1) person.activities.push_back(Activity{Activity::Kind::Unlisted, in.next()});
            // Both 2 and 3 land here, so k always adds exactly one activity.
            if (k >= 2) person.activities.push_back(Activity{Activity::Kind::Other, std::string(xml::trim(in.next()))});
        }
        p.person = std::move(person);
    }
    if (auto w = presence::write(p)) {
        auto back = presence::read(*w);
        // An unlisted activity under the name of a listed one reads back as that one.
        if (p.person) {
            // Adjusts the expected record, and only after write has seen the original: Unlisted
            // "busy" becomes Busy with empty text.
            for (Activity& a : p.person->activities) {
                for (const auto& [name, kind] : {std::pair{"away", Activity::Kind::Away}, std::pair{"busy", Activity::Kind::Busy},
                                                 std::pair{"on-the-phone", Activity::Kind::OnThePhone},
                                                 std::pair{"meeting", Activity::Kind::Meeting}, std::pair{"vacation", Activity::Kind::Vacation}}) {
                    if (a.kind == Activity::Kind::Unlisted && a.text == name) a = Activity{kind, ""};
                }
            }
        }
        // A failed read leaves back empty and fails the check before it is dereferenced.
        check(back && *back == p);
    }

    RecordingMetadata m;
    m.partial = in.small() % 2;
    for (unsigned i = 0, n = in.small(); i < n; ++i) {
        RecordingSession s{in.next(), {std::string(xml::trim(in.next()))}, std::nullopt, std::nullopt, std::nullopt};
        if (in.small() % 2) s.stop_time = std::string(xml::trim(in.next()));
        m.sessions.push_back(std::move(s));
    }
    for (unsigned i = 0, n = in.small(); i < n; ++i) {
        m.streams.push_back(RecordingStream{in.next(), in.next(), std::string(xml::trim(in.next()))});
    }
    for (unsigned i = 0, n = in.small(); i < n; ++i) {
        m.participants.push_back(
            RecordingParticipant{in.next(), {{in.next(), {{std::string(xml::trim(in.next())), std::string(xml::trim(in.next()))}}}}});
    }
    // A record the writer refuses is skipped; an accepted one is compared unchanged.
    if (auto w = recording_metadata::write(m)) {
        auto back = recording_metadata::read(*w);
        check(back && *back == m);
    }
    return 0;
}
