#pragma once
// Presence documents (application/pidf+xml, RFC 3863) with the data-model person
// (RFC 4479) and its rich-presence activities (RFC 4480): the record both
// directions share, the reader of NOTIFY bodies and the writer for PUBLISH.
// Elements are found by local name, so any prefix or none is read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ua/xml/reader.h"

namespace brenvo {

enum class Basic : std::uint8_t { Open, Closed };

struct Contact {
    std::string uri;
    std::optional<std::uint16_t> priority;  // thousandths, 0 to 1000
    friend bool operator==(const Contact&, const Contact&) = default;
};

struct Note {
    std::string text;
    std::optional<std::string> lang;
    friend bool operator==(const Note&, const Note&) = default;
};

struct Activity {
    enum class Kind : std::uint8_t { Away, Busy, OnThePhone, Meeting, Vacation, Unlisted, Other };
    Kind kind = Kind::Away;
    std::string text;  // Unlisted: the element's local name; Other: its text
    friend bool operator==(const Activity&, const Activity&) = default;
};

struct Person {
    std::string id;
    std::vector<Activity> activities;
    friend bool operator==(const Person&, const Person&) = default;
};

struct Tuple {
    std::string id;
    std::optional<Basic> basic;
    std::optional<Contact> contact;
    std::vector<Note> notes;
    std::optional<std::string> timestamp;
    friend bool operator==(const Tuple&, const Tuple&) = default;
};

struct Presence {
    std::string entity;
    std::vector<Tuple> tuples;
    std::vector<Note> notes;
    std::optional<Person> person;
    friend bool operator==(const Presence&, const Presence&) = default;
};

struct PresenceError {
    enum class Kind : std::uint8_t { Malformed, Refused, TooLarge, NotUtf8, NotPresence, Unwritable };
    Kind kind = Kind::Malformed;
    std::string_view text = {};  // fixed; empty for NotUtf8 and NotPresence

    static PresenceError malformed(std::string_view what) { return {Kind::Malformed, what}; }
    static PresenceError too_large(std::string_view what) { return {Kind::TooLarge, what}; }
    static PresenceError unwritable(std::string_view what) { return {Kind::Unwritable, what}; }

    // "malformed presence document: no entity", "refused: ...", "too large: ...",
    // "not UTF-8", "not a presence document", "cannot be written: an id used twice".
    std::string message() const;
    std::string debug() const;
    friend bool operator==(const PresenceError&, const PresenceError&) = default;
};

namespace presence {

inline constexpr xml::XmlLimits kLimits{65536, 8, 4096, 1024};
inline constexpr std::size_t kMaxTuples = 64;
inline constexpr std::size_t kMaxNotes = 16;
inline constexpr std::size_t kMaxActivities = 16;

Result<Presence, PresenceError> read(std::string_view body);
Result<std::vector<Note>, PresenceError> read_notes(const std::vector<xml::XmlElement>& children);
Result<std::optional<Person>, PresenceError> read_person(const xml::XmlElement& person);
Result<std::uint16_t, PresenceError> parse_qvalue(std::string_view text);

Tuple new_tuple(std::string id, Basic basic);
Note new_note(std::string text);
bool any_open(const Presence& presence) noexcept;

// The whole document, or Unwritable. A record whose document the reader would
// refuse (too many tuples, notes or activities, a text past the reader's limits)
// is refused too, with the reader's text.
Result<std::string, PresenceError> write(const Presence& presence);
Result<void, PresenceError> escape(std::string_view text, std::string& out);
Result<void, PresenceError> write_notes(const std::vector<Note>& notes, std::string& out, unsigned indent);
Result<void, PresenceError> write_person(const Person& person, std::string& out);
Result<void, PresenceError> check_person_id(std::string_view id, const std::vector<std::string_view>& tuple_ids);

// An ASCII letter or "_", then letters, digits, "-", "." and "_".
bool is_xml_name(std::string_view text) noexcept;

}  // namespace presence
}  // namespace brenvo
