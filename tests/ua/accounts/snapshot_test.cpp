// Registration snapshots, time to ready, and the challenge guard.

#include "registration_fixture.h"

namespace brenvo::agent::test {
namespace {

// Writes the frozen form by hand, so tests can feed thaw() states that freeze() would not produce.
// The fixed part is 4 + 2 + 4 + 4 + 4 + 2 + 2 = 22 bytes, and each of the two strings follows its
// own 16-bit length.
std::vector<std::uint8_t> snapshot(std::uint32_t cseq, std::uint32_t left, std::string_view call_id,
                                   std::string_view aor, std::uint16_t version = 1) {
    std::vector<std::uint8_t> b{'B', 'R', 'V', 'G'};
    // Integers go out high byte first: version 1 becomes the bytes 0, 1, which the freeze test
    // finds right after the four letters.
    const auto u16 = [&](std::uint16_t v) {
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v));
    };
    const auto u32 = [&](std::uint32_t v) {
        // The counter has to be signed, since the loop ends when it steps from 0 to -8; an
        // unsigned one would wrap round and go on.
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
    };
    u16(version);
    u32(cseq);
    u32(3600);
    u32(left);
    u16(static_cast<std::uint16_t>(call_id.size()));
    b.insert(b.end(), call_id.begin(), call_id.end());
    u16(static_cast<std::uint16_t>(aor.size()));
    b.insert(b.end(), aor.begin(), aor.end());
    return b;
}

TEST(Snapshot, FreezeAndThawResumeTheBinding) {
    RegistrarFixture f;
    EXPECT_FALSE(registration::freeze(f.agent, f.id, f.now()));  // idle
    f.registered();
    const auto frozen = registration::freeze(f.agent, f.id, f.now());
    ASSERT_TRUE(frozen);
    // 22 bytes, a 32-digit Call-ID and the 21-byte address of record.
    EXPECT_EQ(frozen->size(), 22U + 32U + 21U);
    EXPECT_EQ((std::vector<std::uint8_t>(frozen->begin(), frozen->begin() + 6)),
              (std::vector<std::uint8_t>{'B', 'R', 'V', 'G', 0, 1}));

    // Only the frozen bytes connect the two agents, so whatever the refresh repeats must have come
    // out of them.
    RegistrarFixture next;
    ASSERT_TRUE(registration::thaw(next.agent, next.id, ByteView(frozen->data(), frozen->size()), Duration::zero(),
                                   next.now()));
    EXPECT_EQ(registration::state(next.agent, next.id), static_cast<std::uint8_t>(RegistrationState::Restored));
    // 3600 s left: the refresh comes at 3060 s with the same Call-ID and CSeq + 1.
    next.advance_to(3059 * 1000);
    EXPECT_TRUE(next.registers().empty());
    next.advance_to(3060 * 1000);
    const RawMessage refresh = next.one_register();
    EXPECT_EQ(next.call_id_of(refresh), *f.reg().call_id);
    // The first agent registered with CSeq 1. A registrar orders requests of one Call-ID by CSeq,
    // so starting again at 1 would make the refresh look old.
    EXPECT_EQ(next.cseq_of(refresh), 2U);
}

TEST(Snapshot, RefreshPointAfterThaw) {
    // Long remainders are refreshed at 85 %: 600 s gives 510 s. Short ones go at half, 40 s giving
    // 20 s, but 1 s is kept whole. With nothing left the refresh is due at once.
    const struct {
        std::uint32_t left;
        std::int64_t passed;
        std::uint64_t refresh_ms;
    } cases[] = {{600, 0, 510000}, {40, 0, 20000}, {1, 0, 1000}, {0, 0, 0}, {100, 200, 0}};
    for (const auto& c : cases) {
        RegistrarFixture f;
        const auto bytes = snapshot(7, c.left, "abc@host", "sip:alice@EXAMPLE.com");
        // The time passed since the freeze comes off what was left: 200 s passed with 100 s left
        // counts as 0, not as a negative or wrapped value. The upper-case host is deliberate,
        // since host names compare without regard to case and must not count as another address of
        // record.
        ASSERT_TRUE(registration::thaw(f.agent, f.id, ByteView(bytes.data(), bytes.size()), Duration::from_secs(c.passed),
                                       f.now()));
        EXPECT_EQ(f.reg().deadline, f.now().saturating_add(Duration::from_millis(static_cast<std::int64_t>(c.refresh_ms))))
            << c.left;
    }
}

TEST(Snapshot, ThawRefusals) {
    using Kind = SnapshotError::Kind;
    // The two variants differ from this one by a single trailing byte, so the length has to match
    // exactly, neither cutting off a surplus nor tolerating a gap.
    auto good = snapshot(1, 60, "abc", "sip:alice@example.com");
    auto longer = good;
    longer.push_back(0);
    auto shorter = good;
    shorter.pop_back();
    // WrongLength also stands for contents that do not parse, such as a bad URI or Call-ID, and
    // NewerVersion is the answer to version 0 as well as to version 2.
    const struct {
        std::string_view name;
        std::vector<std::uint8_t> bytes;
        Kind kind;
    } cases[] = {
        {"short", std::vector<std::uint8_t>(19, 'B'), Kind::NotASnapshot},
        {"version 2", snapshot(1, 60, "abc", "sip:alice@example.com", 2), Kind::NewerVersion},
        {"version 0", snapshot(1, 60, "abc", "sip:alice@example.com", 0), Kind::NewerVersion},
        {"one more", longer, Kind::WrongLength},
        {"one less", shorter, Kind::WrongLength},
        {"not a uri", snapshot(1, 60, "abc", "alice"), Kind::WrongLength},
        // The Call-ID goes into every REGISTER: a line break would start another header field.
        {"call-id with a line break", snapshot(1, 60, "abc\r\nX-Evil: 1", "sip:alice@example.com"), Kind::WrongLength},
        {"call-id with a space", snapshot(1, 60, "a b", "sip:alice@example.com"), Kind::WrongLength},
        {"another aor", snapshot(1, 60, "abc", "sip:bob@example.com"), Kind::OtherAddressOfRecord},
    };
    for (const auto& c : cases) {
        RegistrarFixture f;
        // A refused thaw must leave the record as it was. The Call-ID is compared because a
        // half-applied snapshot would show there.
        const auto before = *f.reg().call_id;
        auto r = registration::thaw(f.agent, f.id, ByteView(c.bytes.data(), c.bytes.size()), Duration::zero(), f.now());
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        EXPECT_EQ(*f.reg().call_id, before) << c.name;
    }
    // This account differs from the others in having no registration to restore. The bytes are
    // well formed and name its own address of record, so the refusal can only come from the
    // account.
    SoloAgent solo;
    const AccountId never = accounts::add(
        solo.agent, accounts::new_record(*uri::parse_owned("sip:alice@example.com"), *uri::parse_owned("sip:a@192.0.2.1"),
                                         std::nullopt, ua_addr("198.51.100.7:5060"), 0, std::nullopt));
    EXPECT_EQ(registration::thaw(solo.agent, never, ByteView(good.data(), good.size()), Duration::zero(), solo.now())
                  .error()
                  .kind,
              Kind::NeverRegisters);
}

TEST(Snapshot, TimeToReadyIsTheFirst2xxAfterAColdStart) {
    RegistrarFixture f;
    registration::cold_start(f.agent, f.now());
    // The account starts 2.5 s after the cold start, and the measured time includes that delay
    // because it counts from cold_start() and not from the first REGISTER.
    f.now_ms = 2500;
    const RawMessage first = f.start();
    EXPECT_FALSE(registration::time_to_ready(f.agent, f.id));
    f.reply(first, 200, "Expires: 3600\n");
    EXPECT_EQ(registration::time_to_ready(f.agent, f.id), Duration::from_millis(2500));
    f.settle();
    // The value is taken once: the 2xx to this later refresh must not replace the 2500 ms.
    ASSERT_TRUE(registration::refresh_now(f.agent, f.id, f.now()));
    f.reply(f.one_register(), 200, "Expires: 3600\n");
    EXPECT_EQ(registration::time_to_ready(f.agent, f.id), Duration::from_millis(2500));
}

// Gives a whole header line with its line end, ready to be passed as the extra headers of a reply.
// The nonce is the same for each realm, so the realm is the only difference between challenges.
std::string digest(std::string_view realm) {
    return "WWW-Authenticate: Digest realm=\"" + std::string(realm) + "\", nonce=\"n1\", algorithm=MD5\n";
}

TEST(ChallengeGuard, AnswersTheOwnServerAndDeclinesAnotherRealm) {
    const std::string password = "pw";
    RegistrarFixture f([&](AccountRecord r) {
        const std::string_view realms[] = {"example.com"};
        r = accounts::set_realms(std::move(r), realms);
        return accounts::set_credentials(std::move(r), auth::password_credentials(0, "alice", as_bytes(password)));
    });
    // The answer to a challenge is a new request of the same registration: it keeps the Call-ID,
    // raises CSeq from 1 to 2 and carries Authorization. The record has to follow to 2, or the
    // next REGISTER would reuse the number.
    const RawMessage first = f.start();
    f.reply(first, 401, digest("example.com"));
    const RawMessage answered = f.one_register();
    EXPECT_FALSE(std::string(message::header_value(answered, message::HeaderName{message::HeaderName::Tag::Authorization})
                                 .value_or(""))
                     .empty());
    EXPECT_EQ(f.call_id_of(answered), f.call_id_of(first));
    EXPECT_EQ(f.cseq_of(answered), 2U);
    EXPECT_EQ(f.reg().cseq, 2U);

    // Same realms and credentials as before, so only the realm in the challenge decides that
    // nothing is sent.
    RegistrarFixture other([&](AccountRecord r) {
        const std::string_view realms[] = {"example.com"};
        r = accounts::set_realms(std::move(r), realms);
        return accounts::set_credentials(std::move(r), auth::password_credentials(0, "alice", as_bytes(password)));
    });
    other.reply(other.start(), 401, digest("elsewhere.net"));
    EXPECT_TRUE(other.registers().empty());
    // events() hands out what has gathered since the last call, so both kinds are picked from one
    // saved copy.
    const auto events = other.events();
    const auto declined = of_kind<ev::ChallengeDeclined>(events);
    ASSERT_EQ(declined.size(), 1U);
    EXPECT_EQ(declined[0].why, DeclineReason::NotTheAccountsRealm);
    EXPECT_EQ(declined[0].realms, (std::vector<std::string>{"elsewhere.net"}));
    const auto failed = of_kind<ev::RegistrationFailed>(events);
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(failed[0].reason, RegistrationFailure::BadCredentials);
    EXPECT_EQ(failed[0].status, std::optional<StatusCode>(401));
}

// With no realms configured, the realm of the first challenge is answered and also stored in
// learned_realms, separate from configured ones.
TEST(ChallengeGuard, LearnsTheFirstRealmsWithoutConfiguredOnes) {
    const std::string password = "pw";
    RegistrarFixture f([&](AccountRecord r) {
        return accounts::set_credentials(std::move(r), auth::password_credentials(0, "alice", as_bytes(password)));
    });
    f.reply(f.start(), 401, digest("a.example"));
    EXPECT_EQ(f.registers().size(), 1U);
    ASSERT_EQ(f.account().learned_realms.size(), 1U);
    EXPECT_EQ(*f.account().learned_realms[0], "a.example");
}

// An account without credentials has nothing to withhold, so neither a declined challenge nor a
// wanted token is reported; the 401 shows up only as the failed registration.
TEST(ChallengeGuard, NoCredentialsDigestOnlyAnswersNothingAndReportsNothing) {
    RegistrarFixture f;
    f.reply(f.start(), 401, digest("example.com"));
    EXPECT_TRUE(f.registers().empty());
    const auto events = f.events();
    EXPECT_TRUE(of_kind<ev::ChallengeDeclined>(events).empty());
    EXPECT_TRUE(of_kind<ev::TokenRequired>(events).empty());
    EXPECT_EQ(of_kind<ev::RegistrationFailed>(events).size(), 1U);  // the challenge stays unanswered
}

}  // namespace
}  // namespace brenvo::agent::test
