/*
 * Drives a STUN probe through its states with a simulated clock and scripted replies, with no
 * socket or real waiting. probe_start() puts the request in the probe and sets a deadline, after
 * which the tests feed it either time through probe_handle_timeout() or datagrams through
 * probe_receive(). Each call returns a ProbeOutput saying whether to transmit, report a result or
 * do nothing. run_unanswered() follows the timer path to its end, while Answer and answer() build
 * the replies for the receive path. The probe's state, deadline and transmission count are checked
 * beside the outputs, because they decide what the next call does.
 */
#include "nat/stun/probe.h"

#include <gtest/gtest.h>

#include <random>

#include "nat/stun/integrity.h"
#include "stun_test_util.h"

namespace brenvo::stun {
namespace {

using namespace test;

// Takes the low byte of one generator draw for each byte of the id. The generators have fixed
// seeds, so runs are repeatable, and successive calls on one generator give different ids.
TransactionId next_id(std::mt19937_64& rng) {
    TransactionId id{};
    for (auto& b : id) b = static_cast<std::uint8_t>(rng());
    return id;
}

Instant at_ms(std::uint64_t ms) { return Instant::from_millis(ms); }

// Dereferences the parse result unchecked, so the text has to be a valid address with a port.
SocketAddress addr(std::string_view text) { return *SocketAddress::parse(text); }

bool is_transmit(const ProbeOutput& o) { return o.get<ProbeOutput::Transmit>() != nullptr; }
bool is_nothing(const ProbeOutput& o) { return o.get<ProbeOutput::Nothing>() != nullptr; }

// Marks the test as failed when the output is not a failure, then returns a default variant
// instead of dereferencing null. EXPECT is needed because the ASSERT macros work only in functions
// returning void.
ProbeFailure::Variant failure_of(const ProbeOutput& o) {
    const auto* f = o.get<ProbeOutput::Failed>();
    EXPECT_NE(f, nullptr);
    return f ? f->failure.value : ProbeFailure::Variant{};
}

// Runs a probe that is never answered, jumping the clock straight to each
// deadline, and records when it sent and when it gave up.
struct Schedule {
    std::vector<std::uint64_t> sends_ms;
    // Stays 0 if the probe never reports a failure.
    std::uint64_t failed_ms = 0;
};

// Returns the send times and the failure time in milliseconds. It also checks the rules that hold
// for any configuration: nothing happens before the deadline, something happens exactly on it, and
// a finished probe has no deadline.
Schedule run_unanswered(ProbeConfig config) {
    std::mt19937_64 rng(7);
    StunProbe probe(config);
    Schedule s;
    EXPECT_TRUE(is_transmit(probe_start(probe, next_id(rng), at_ms(0))));
    s.sends_ms.push_back(0);
    // The guard ends the loop if a probe never gives up; the check for Finished below then fails
    // instead of the test hanging.
    for (int guard = 0; guard < 100 && probe.state == ProbeState::Waiting; ++guard) {
        // A waiting probe must have a deadline, and this dereference relies on that.
        const Instant due = *probe.deadline;
        // One nanosecond early changes nothing.
        const auto before = probe.deadline;
        EXPECT_TRUE(is_nothing(probe_handle_timeout(probe, Instant::from_nanos(due.nanos() - 1))));
        EXPECT_EQ(probe.deadline, before);
        // The deadline itself counts as expired, so a timer firing at exactly that instant is
        // enough.
        const auto out = probe_handle_timeout(probe, due);
        if (is_transmit(out)) {
            s.sends_ms.push_back(due.millis());
        } else {
            EXPECT_TRUE(std::holds_alternative<ProbeFailure::NoResponse>(failure_of(out)));
            s.failed_ms = due.millis();
        }
    }
    EXPECT_EQ(probe.state, ProbeState::Finished);
    EXPECT_FALSE(probe.deadline);
    EXPECT_EQ(probe.transmissions, s.sends_ms.size());
    return s;
}

TEST(StunProbe, RequestIsBareBindingWithFingerprint) {
    std::mt19937_64 rng(1);
    const auto tid = next_id(rng);
    StunProbe probe(kNatMappingProbe);
    ASSERT_TRUE(is_transmit(probe_start(probe, tid, at_ms(0))));
    const Bytes& req = probe.request;
    // A 20-byte header and an 8-byte FINGERPRINT, with no other attribute.
    ASSERT_EQ(req.size(), 28u);
    // Type 0x0001, attribute length 8, then the magic cookie.
    EXPECT_EQ(Bytes(req.begin(), req.begin() + 8), hex("000100082112a442"));
    EXPECT_EQ(Bytes(req.begin() + 8, req.begin() + 20), Bytes(tid.begin(), tid.end()));
    EXPECT_EQ(Bytes(req.begin() + 20, req.begin() + 24), hex("80280004"));
    auto view = parse(req);
    ASSERT_TRUE(view);
    // The checksum depends on the transaction id, so it is verified through the parser rather than
    // against fixed bytes.
    EXPECT_EQ(check_fingerprint(view.value()), IntegrityCheck::Valid);
    EXPECT_EQ(probe.transaction_id, tid);
}

// The wait doubles after each send, but the wait after the last one is a multiple of the first
// timeout instead.
TEST(StunProbe, RetransmissionSchedules) {
    struct Case {
        const char* name;
        ProbeConfig config;
        std::vector<std::uint64_t> sends_ms;
        std::uint64_t failed_ms;
    };
    // ProbeConfig holds the first timeout, the number of tries and the multiplier for the final
    // wait. NAT mapping waits 500, 1000 and 2000 ms between sends, then 2000 more, ending at 5500.
    // Gathering sends last at 31500 and waits another 8000. With zero tries there is still one
    // send, followed by 3 * 200 ms.
    const Case cases[] = {
        {"nat mapping", kNatMappingProbe, {0, 500, 1500, 3500}, 5500},
        {"gathering", gathering_probe(Duration::from_millis(500)), {0, 500, 1500, 3500, 7500, 15500, 31500}, 39500},
        {"single try", ProbeConfig{Duration::from_millis(500), 1, 4}, {0}, 2000},
        {"zero tries behave as one", ProbeConfig{Duration::from_millis(200), 0, 3}, {0}, 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto s = run_unanswered(c.config);
        EXPECT_EQ(s.sends_ms, c.sends_ms);
        EXPECT_EQ(s.failed_ms, c.failed_ms);
    }
}

TEST(StunProbe, WaitsStopDoublingAtExponentSixteenAndNeverExceedTenMinutes) {
    // 1 ms RTO: the exponent cap shows before the 600 s cap does.
    auto s = run_unanswered(ProbeConfig{Duration::from_millis(1), 30, 1'000'000});
    ASSERT_EQ(s.sends_ms.size(), 30u);
    std::vector<std::uint64_t> waits;
    // Turns absolute send times into gaps. Thirty sends give 29 gaps, and the wait between the
    // last send and the failure is added as the thirtieth.
    for (std::size_t i = 1; i < s.sends_ms.size(); ++i) waits.push_back(s.sends_ms[i] - s.sends_ms[i - 1]);
    waits.push_back(s.failed_ms - s.sends_ms.back());
    // Waits 0 to 16 are 1, 2, 4 and so on up to 65536 ms, which is two to the sixteenth; later
    // gaps stay at that value.
    for (std::size_t i = 0; i < 17; ++i) EXPECT_EQ(waits[i], std::uint64_t{1} << i) << i;
    for (std::size_t i = 17; i < 29; ++i) EXPECT_EQ(waits[i], 65536u) << i;
    EXPECT_EQ(waits[29], 600'000u);  // 1000 s after the last try, capped

    // 500 ms RTO: doubling meets the 600 s cap first.
    s = run_unanswered(ProbeConfig{Duration::from_millis(500), 30, 16});
    // The eleventh gap is 500 * 1024 = 512000 ms. The next would be 1024000, so from there on the
    // gaps are 600000.
    for (std::size_t i = 1; i < s.sends_ms.size(); ++i) EXPECT_LE(s.sends_ms[i] - s.sends_ms[i - 1], 600'000u);
    EXPECT_EQ(s.sends_ms[29] - s.sends_ms[28], 600'000u);
}

TEST(StunProbe, HugeRtoIsCappedInsteadOfOverflowing) {
    // Both the first timeout and the final multiplier are at their maximum, so doubling or
    // multiplying without a limit would overflow. Each wait is cut to 600 s, giving a send at 600
    // s and the failure at 1200 s.
    const auto s = run_unanswered(ProbeConfig{Duration::max(), 2, 0xFFFFFFFF});
    EXPECT_EQ(s.sends_ms, (std::vector<std::uint64_t>{0, 600'000}));
    EXPECT_EQ(s.failed_ms, 1'200'000u);
}

// A scripted server: answers built with our own builder.
struct Answer {
    StunClass cls = StunClass::Success;
    std::uint16_t method = kBindingMethod;
    std::optional<SocketAddress> xor_mapped;
    std::optional<SocketAddress> mapped;
    // Independent of cls: an error response without a code can be scripted by leaving this empty.
    std::optional<std::uint16_t> error;
    std::optional<SocketAddress> alternate;
    std::optional<std::uint16_t> extra_type;  // an attribute with a 4-byte value
    bool fingerprint = true;
    bool corrupt_fingerprint = false;

    // Fluent setters: designated initializers that skip members trip -Wextra on g++.
    static Answer success() { return Answer{}; }
    static Answer failure(std::optional<std::uint16_t> code) {
        Answer a;
        a.cls = StunClass::Error;
        a.error = code;
        return a;
    }
    // The setters change the object and return a reference to it. On the temporary from success()
    // or failure() that reference is valid only until the end of the full expression, so the
    // result has to be copied or used at once.
    Answer& with_class(StunClass c) { cls = c; return *this; }
    Answer& with_method(std::uint16_t m) { method = m; return *this; }
    Answer& with_xor(SocketAddress s) { xor_mapped = s; return *this; }
    Answer& with_mapped(SocketAddress s) { mapped = s; return *this; }
    Answer& with_alternate(SocketAddress s) { alternate = s; return *this; }
    Answer& with_extra(std::uint16_t t) { extra_type = t; return *this; }
    Answer& without_fingerprint() { fingerprint = false; return *this; }
    Answer& with_bad_fingerprint() { corrupt_fingerprint = true; return *this; }
};

// Writes the chosen parts in a fixed order. The plain address goes before the XOR one, so a probe
// that took the first address it met would fail the "both" case. The fingerprint comes last
// because it covers everything before it.
Bytes answer(const TransactionId& tid, const Answer& a) {
    StunMessage m = new_message(a.cls, a.method, tid);
    if (a.error) {
        EXPECT_TRUE(add_error_code(m, *a.error, "scripted"));
    }
    if (a.alternate) {
        EXPECT_TRUE(add_attribute(m, StunAttributeType::AlternateServer, encode_address(*a.alternate).view()));
    }
    if (a.mapped) {
        EXPECT_TRUE(add_attribute(m, StunAttributeType::MappedAddress, encode_address(*a.mapped).view()));
    }
    if (a.xor_mapped) {
        EXPECT_TRUE(add_xor_address(m, to_u16(StunAttributeType::XorMappedAddress), *a.xor_mapped));
    }
    if (a.extra_type) {
        EXPECT_TRUE(append_attribute(m, *a.extra_type, hex("01020304")));
    }
    if (a.fingerprint) {
        EXPECT_TRUE(add_fingerprint(m));
    }
    Bytes out = m.bytes();
    // Flips one bit in the final byte, which belongs to the checksum as long as the answer has a
    // fingerprint. The copy is changed, not the message.
    if (a.corrupt_fingerprint) out.back() ^= 0x01;
    return out;
}

TEST(StunProbe, AnswersEndTheProbe) {
    const auto pub = addr("203.0.113.9:40000");
    const auto other = addr("192.0.2.1:1");
    const auto alt = addr("198.51.100.7:3478");
    struct Case {
        const char* name;
        Answer a;
        ProbeOutput expected;
    };
    using F = ProbeFailure;
    auto fail = [](F::Variant v) { return ProbeOutput{ProbeOutput::Failed{F{v}}}; };
    // A required attribute that is not understood spoils a success even when it carries an
    // address. A 300 counts as a redirect only with an alternate server and is otherwise a plain
    // error, 401 and 438 share one outcome, and an error response without a code is reported as
    // code 0.
    const Case cases[] = {
        {"xor mapped", Answer::success().with_xor(pub), {ProbeOutput::Mapped{pub}}},
        {"both: xor wins", Answer::success().with_xor(pub).with_mapped(other), {ProbeOutput::Mapped{pub}}},
        {"plain mapped only", Answer::success().with_mapped(pub), {ProbeOutput::Mapped{pub}}},
        {"no fingerprint accepted", Answer::success().with_xor(pub).without_fingerprint(), {ProbeOutput::Mapped{pub}}},
        {"unknown optional ignored", Answer::success().with_xor(pub).with_extra(0x8FFF), {ProbeOutput::Mapped{pub}}},
        {"no address", Answer::success(), fail(F::NoAddress{})},
        {"unknown required", Answer::success().with_xor(pub).with_extra(0x7FFF), fail(F::UnknownAttribute{})},
        {"redirect", Answer::failure(300).with_alternate(alt), fail(F::Redirected{alt})},
        {"300 without server", Answer::failure(300), fail(F::ErrorResponse{300})},
        {"401", Answer::failure(401), fail(F::CredentialsRefused{})},
        {"438", Answer::failure(438), fail(F::CredentialsRefused{})},
        {"420", Answer::failure(420), fail(F::UnknownAttribute{})},
        {"500", Answer::failure(500), fail(F::ErrorResponse{500})},
        {"error without code", Answer::failure(std::nullopt), fail(F::ErrorResponse{0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(42);
        StunProbe probe(kNatMappingProbe);
        const auto tid = next_id(rng);
        (void)probe_start(probe, tid, at_ms(0));
        const Bytes reply = answer(tid, c.a);
        EXPECT_EQ(probe_receive(probe, reply), c.expected);
        EXPECT_EQ(probe.state, ProbeState::Finished);
        EXPECT_FALSE(probe.deadline);
        // The stored address must agree with the output: set on success, left empty on every kind
        // of failure.
        EXPECT_EQ(probe.mapped_address.has_value(), c.expected.get<ProbeOutput::Mapped>() != nullptr);
        // Reported once: the same answer again, and the timer, do nothing.
        EXPECT_TRUE(is_nothing(probe_receive(probe, reply)));
        EXPECT_TRUE(is_nothing(probe_handle_timeout(probe, at_ms(100'000))));
    }
}

// A datagram that is not a valid answer to this transaction must neither end the probe nor move
// its timer, since the real answer may still come.
TEST(StunProbe, IgnoredDatagramsKeepItRetransmitting) {
    std::mt19937_64 rng(3);
    StunProbe probe(kNatMappingProbe);
    const auto tid = next_id(rng);
    const auto stranger = next_id(rng);
    const auto pub = addr("203.0.113.9:40000");
    (void)probe_start(probe, tid, at_ms(0));

    // The message itself is a good answer. One extra byte is enough to have it ignored, as parse()
    // demands an exact length.
    Bytes with_trailer = answer(tid, Answer::success().with_xor(pub));
    with_trailer.push_back(0);
    struct Case {
        const char* name;
        Bytes datagram;
    };
    // The first case would be accepted with an intact fingerprint, so leaving the checksum out is
    // allowed but a wrong one is not. The next four are well formed and differ in transaction id,
    // class or method. The last two are too short to hold a header.
    const Case cases[] = {
        {"bad fingerprint", answer(tid, Answer::success().with_xor(pub).with_bad_fingerprint())},
        {"other transaction", answer(stranger, Answer::success().with_xor(pub))},
        {"request", answer(tid, Answer::success().with_class(StunClass::Request).with_xor(pub))},
        {"indication", answer(tid, Answer::success().with_class(StunClass::Indication).with_xor(pub))},
        {"other method", answer(tid, Answer::success().with_method(0x003).with_xor(pub))},
        {"bytes after the message", with_trailer},
        {"not stun", hex("80000000deadbeef")},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(is_nothing(probe_receive(probe, c.datagram)));
        EXPECT_EQ(probe.state, ProbeState::Waiting);
    }
    // The retransmission comes at 500 ms, the original deadline, so the ignored datagrams did not
    // postpone it.
    EXPECT_TRUE(is_transmit(probe_handle_timeout(probe, at_ms(500))));
    EXPECT_EQ(probe.transmissions, 2u);
    // The answer is accepted after two sends because a retransmission keeps the same transaction
    // id.
    EXPECT_EQ(probe_receive(probe, answer(tid, Answer::success().with_xor(pub))), (ProbeOutput{ProbeOutput::Mapped{pub}}));
}

TEST(StunProbe, RestartAbandonsTheOldTransaction) {
    std::mt19937_64 rng(9);
    StunProbe probe(kNatMappingProbe);
    const auto first = next_id(rng);
    const auto second = next_id(rng);
    const auto pub = addr("[2001:db8::5]:5000");
    (void)probe_start(probe, first, at_ms(0));
    // Raises the transmission count to 2, so the later check for 1 proves that a restart resets
    // it.
    ASSERT_TRUE(is_transmit(probe_handle_timeout(probe, at_ms(500))));
    ASSERT_EQ(probe_receive(probe, answer(first, Answer::success().with_xor(pub))), (ProbeOutput{ProbeOutput::Mapped{pub}}));

    // A new start forgets the result and begins afresh.
    ASSERT_TRUE(is_transmit(probe_start(probe, second, at_ms(10'000))));
    EXPECT_FALSE(probe.mapped_address);
    EXPECT_EQ(probe.transmissions, 1u);
    // The wait is the first timeout of 500 ms again, not the doubled one the earlier run had
    // reached.
    EXPECT_EQ(probe.deadline, at_ms(10'500));
    // A late answer to the first request is well formed but carries the old id, so it must not be
    // taken as the result of the new run.
    EXPECT_TRUE(is_nothing(probe_receive(probe, answer(first, Answer::success().with_xor(pub)))));
    EXPECT_EQ(probe_receive(probe, answer(second, Answer::success().with_xor(pub))), (ProbeOutput{ProbeOutput::Mapped{pub}}));
    EXPECT_EQ(probe.mapped_address, pub);
}

// Before probe_start() there is no transaction to match and no deadline to expire, so neither a
// late timer nor a valid success response may move the probe out of Idle.
TEST(StunProbe, IdleProbeIgnoresEverything) {
    StunProbe probe(kNatMappingProbe);
    EXPECT_TRUE(is_nothing(probe_handle_timeout(probe, at_ms(1'000'000))));
    EXPECT_TRUE(is_nothing(probe_receive(probe, answer(kSampleTid, Answer::success().with_xor(addr("203.0.113.9:1"))))));
    EXPECT_EQ(probe.state, ProbeState::Idle);
}

}  // namespace
}  // namespace brenvo::stun
