// Per-call diagnostic records: the least-recently-used record list, the entry
// rings with their drop counts, and the exact JSON text.

#include "diag/decision.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diag/json.h"

namespace brenvo::diag {
namespace {

// Checks what a DiagnosticRecorder holds after a chosen run of filings. The helpers set the
// recorder's clock field, file one entry under a Call-ID through record_decision and read the ids
// back in list order, so a test can compare order, drop counts and JSON text. The clock must be
// set before a decision is filed, since an unset one files nothing. Decisions with a Call-ID go to
// the limited record list, those without to one general record.
Instant at_ms(std::uint64_t ms) { return Instant::from_nanos(ms * 1'000'000); }

DiagnosticEntry sent(DecisionKind kind = DecisionKind::RequestSent) {
    DiagnosticEntry e;
    e.kind = kind;
    return e;
}

// The time comes from r.now, not from an argument, so the clock is written first; the other order
// would stamp the entry with the time of the filing before it.
void file(DiagnosticRecorder& r, std::string_view call_id, std::uint64_t ms, DiagnosticEntry e = sent()) {
    r.now = at_ms(ms);
    record_decision(r, as_bytes(call_id), std::move(e));
}

// Reads r.records alone, least recently used first; the general record sits in r.general and is
// left out. The double star opens the optional and then what it holds, so a listed record must
// have its id.
std::vector<std::string> call_ids(const DiagnosticRecorder& r) {
    std::vector<std::string> ids;
    for (const DiagnosticRecord& rec : r.records) ids.push_back(**rec.call_id);
    return ids;
}

TEST(DiagnosticRecords, EmptyStackJson) {
    DiagnosticRecorder r(0, 0);
    // A zero passed to the constructor selects the default limit, 64 entries and 32 records.
    EXPECT_EQ(r.entry_limit, 64u);
    EXPECT_EQ(r.record_limit, 32u);
    EXPECT_EQ(diagnostics_json(r), R"({"records_dropped":0,"records":[{"call_id":null,"dropped":0,"decisions":[]}]})");
}

TEST(DiagnosticRecords, LeastRecentlyUsedRecordGoes) {
    struct Case {
        std::vector<std::string> sequence;
        std::vector<std::string> kept;
        std::uint64_t dropped;
    };
    // In the second row the repeated A makes B the oldest, so C pushes out B. In the last, C
    // pushes out A, D pushes out B, and B comes back as a new record that pushes out C: three
    // drops.
    const Case cases[] = {
        {{"A", "B", "C"}, {"B", "C"}, 1},
        {{"A", "B", "A", "C"}, {"A", "C"}, 1},
        {{"A", "A", "A"}, {"A"}, 0},
        {{"A", "B", "C", "D", "B"}, {"D", "B"}, 3},
    };
    for (const Case& c : cases) {
        DiagnosticRecorder r(0, 2);
        std::uint64_t ms = 0;
        for (const std::string& id : c.sequence) file(r, id, ms++);
        EXPECT_EQ(call_ids(r), c.kept);
        EXPECT_EQ(r.records_dropped, c.dropped);
    }
    DiagnosticRecorder r(0, 2);
    file(r, "A", 0);
    file(r, "B", 1);
    file(r, "C", 2);
    // B and C were filed at 1 and 2 ms, yet both show at_us 0, because each record counts from its
    // own first entry. The general record leads the list, even when empty, and takes no place in
    // the limit of 2.
    EXPECT_EQ(diagnostics_json(r),
              R"({"records_dropped":1,"records":[{"call_id":null,"dropped":0,"decisions":[]},)"
              R"({"call_id":"B","dropped":0,"decisions":[{"at_us":0,"reason":"request.sent"}]},)"
              R"({"call_id":"C","dropped":0,"decisions":[{"at_us":0,"reason":"request.sent"}]}]})");
}

// Regression: a record used again was moved to the end by moving every newer
// record (each with its ring) one place down; now it is relinked and no record moves.
TEST(DiagnosticRecords, RecordUsedAgainIsRelinkedNotMoved) {
    DiagnosticRecorder r(0, 4);
    file(r, "A", 1);
    file(r, "B", 2);
    file(r, "C", 3);
    const DiagnosticRecord* a = find_record(r, as_bytes(std::string_view("A")));
    const DiagnosticRecord* b = find_record(r, as_bytes(std::string_view("B")));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The entry's address is compared too, so the second push must leave the first entry where it
    // is; a ring that reallocated as it grew would fail here even with the record itself in place.
    const DiagnosticEntry* first_of_a = &record_entries(*a).front();
    file(r, "A", 4);
    EXPECT_EQ(call_ids(r), (std::vector<std::string>{"B", "C", "A"}));
    EXPECT_EQ(find_record(r, as_bytes(std::string_view("A"))), a);
    EXPECT_EQ(find_record(r, as_bytes(std::string_view("B"))), b);
    ASSERT_EQ(record_entries(*a).size(), 2u);
    EXPECT_EQ(&record_entries(*a).front(), first_of_a);
    EXPECT_EQ(record_entries(*a).back().elapsed, Duration::from_millis(3));
}

TEST(DiagnosticRecords, EntryRingDropsOldest) {
    DiagnosticRecorder r(64, 0);
    // Times run from 1000 to 1640 ms in steps of 10. The 65th entry pushes out the one at 1000, so
    // the front is the one at 1010, which still reads 10 ms, or 10000 in at_us.
    for (std::uint64_t i = 0; i < 65; ++i) file(r, "call", 1000 + i * 10);
    const DiagnosticRecord* rec = find_record(r, as_bytes(std::string_view("call")));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->dropped, 1u);
    ASSERT_EQ(record_entries(*rec).size(), 64u);
    // Elapsed counts from the first entry ever filed, which has gone.
    EXPECT_EQ(record_entries(*rec).front().elapsed.nanos(), 10'000'000);
    EXPECT_NE(record_json(*rec).find(R"("dropped":1,"decisions":[{"at_us":10000,)"), std::string::npos);
}

TEST(DiagnosticRecords, StampsAndLimits) {
    DiagnosticRecorder r(0, 0);
    // Before the first stamp nothing is filed and nothing counted.
    record_decision(r, as_bytes(std::string_view("x")), sent());
    record_decision(r, std::nullopt, sent());
    EXPECT_TRUE(r.records.empty());
    EXPECT_TRUE(r.general.entries.empty());
    EXPECT_EQ(r.records_dropped, 0u);

    file(r, "x", 2000);
    file(r, "x", 3500);
    file(r, "x", 1000);  // earlier than the first: zero
    const auto& entries = record_entries(r.records.front());
    EXPECT_EQ(entries[0].elapsed.nanos(), 0);
    EXPECT_EQ(entries[1].elapsed.nanos(), 1'500'000'000);
    EXPECT_EQ(entries[2].elapsed.nanos(), 0);
    EXPECT_NE(record_json(r.records.front()).find(R"({"at_us":1500000,)"), std::string::npos);

    // A general decision stays in the general record, whatever the record limit.
    r.now = at_ms(5000);
    // No Call-ID sends the decision to the general record and creates nothing in r.records.
    record_decision(r, std::nullopt, sent(DecisionKind::TransportLost));
    EXPECT_EQ(r.general.entries.size(), 1u);
}

TEST(DiagnosticRecords, ZeroLimitsDropAndCount) {
    // A recorder can only get zero limits by construction here through the fields.
    DiagnosticRecorder r(0, 0);
    // Set after construction, because the constructor would turn a zero into 32. Each filing then
    // finds no room and counts as one dropped record.
    r.record_limit = 0;
    file(r, "a", 1);
    file(r, "b", 2);
    EXPECT_TRUE(r.records.empty());
    EXPECT_EQ(r.records_dropped, 2u);

    DiagnosticRecord zero;
    // A default-made record has no room for entries. The refused entry must not set first_time, or
    // later elapsed times would count from an entry that was never kept.
    push_entry(zero, at_ms(1), sent());
    EXPECT_TRUE(zero.entries.empty());
    EXPECT_EQ(zero.dropped, 1u);
    EXPECT_FALSE(zero.first_time.has_value());
}

TEST(DiagnosticRecords, EntryMembersInOrder) {
    DiagnosticRecorder r(0, 0);
    DiagnosticEntry response = sent(DecisionKind::ResponseSent);
    // The three values are status or method, whether the message went out, and its size in bytes:
    // {486, true, 312} prints direction out, status 486, bytes 312. The variant's type decides
    // between the members status and method.
    response.message = DecisionMessage{std::uint16_t{486}, true, 312};
    response.address = SocketAddress::parse("[2001:db8::1]:5060");
    response.protocol = transport::Protocol::Udp;
    file(r, "c", 0, response);
    DiagnosticEntry request = sent(DecisionKind::TransportCompactedSize);
    request.message = DecisionMessage{std::string("INVITE"), false, 1500};
    request.address = SocketAddress::parse("192.0.2.7:5070");
    request.protocol = transport::Protocol::Wss;
    request.size_limit = SizeAndLimit{1500, 1300};
    file(r, "c", 2, request);
    EXPECT_EQ(record_json(r.records.front()),
              R"({"call_id":"c","dropped":0,"decisions":[)"
              R"({"at_us":0,"reason":"response.sent","direction":"out","status":486,"bytes":312,)"
              R"("address":"[2001:db8::1]:5060","protocol":"UDP"},)"
              R"({"at_us":2000,"reason":"transport.compacted.size","direction":"in","method":"INVITE","bytes":1500,)"
              R"("address":"192.0.2.7:5070","protocol":"WSS","size":1500,"limit":1300}]})");
}

TEST(DiagnosticRecords, KindNames) {
    EXPECT_EQ(decision_kind_name(DecisionKind::TransportSelected), "transport.selected");
    EXPECT_EQ(decision_kind_name(DecisionKind::MessageDroppedUnreadable), "message.dropped.unreadable");
    EXPECT_EQ(decision_kind_name(DecisionKind::FailureTransport), "failure.transport");
    EXPECT_EQ(decision_kind_name(DecisionKind::RegistrationAssociatedUriIgnored), "registration.associated_uri.ignored");
}

TEST(JsonString, Escapes) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // The explicit lengths matter where the text starts with a NUL, since a view made from a bare
    // literal would stop there. Control bytes with no short escape take the four-digit form, while
    // 0x7f and valid UTF-8 pass unchanged.
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {std::string_view("\b\t\n\f\r", 5), R"("\b\t\n\f\r")"},
        {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    for (const Case& c : cases) {
        std::string out;
        write_json_string(out, c.in);
        EXPECT_EQ(out, c.out);
    }
    // Bad UTF-8 in a Call-ID becomes U+FFFD.
    DiagnosticRecorder r(0, 0);
    file(r, std::string_view("id\xff\"", 4), 0);
    EXPECT_NE(diagnostics_json(r).find("\"call_id\":\"id\xef\xbf\xbd\\\"\""), std::string::npos);
}

}  // namespace
}  // namespace brenvo::diag
