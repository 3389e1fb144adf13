// The small readers (parameter lists, 64-bit numbers, WebSocket close bodies)
// and the scans of the agent's account and request maps.

#include <gtest/gtest.h>

#include "agent_pair.h"
#include "ua/map_scans.h"
#include "ua/text.h"
#include "ua/websocket/frame.h"

namespace brenvo::agent::test {
namespace {

// Checks small parsing functions and map scans, mostly by tables of inputs and expected results.
// None of it starts an agent: the parsers take plain text or bytes, and the scans take maps built
// here with the helpers account and key. The parsers report bad input through an empty optional or
// an error value. The scans return keys in map order, which the expected vectors rely on.
TEST(SmallReaders, ParameterListsKeepValuesAsWritten) {
    using P = ua_text::Param;
    // A semicolon inside quotes or angle brackets does not split, and quotes stay in the value.
    // Empty pieces are skipped, and a name without an equals sign has no value, unlike a= below,
    // whose value is empty.
    EXPECT_EQ(ua_text::params_list(" info=alert-internal ;nothing; q=\"a;b, c\" ;;x=<sip:a;b>"),
              (std::vector<P>{{"info", "alert-internal"}, {"nothing", std::nullopt}, {"q", "\"a;b, c\""},
                              {"x", "<sip:a;b>"}}));
    EXPECT_EQ(ua_text::params_list("a="), (std::vector<P>{{"a", ""}}));
    EXPECT_TRUE(ua_text::params_list("").empty());
    EXPECT_TRUE(ua_text::params_list(" ; ").empty());
}

// Surrounding white space and a single plus sign are accepted; after that the text must be digits
// to its end. The pair around 18446744073709551615 checks the overflow edge, where one more has to
// fail instead of wrapping to 0.
TEST(SmallReaders, UnsignedSixtyFourBitNumbers) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"  +15 ", 15u},
        {"\t0\r\n", 0u},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"++1", std::nullopt},
        {"1 2", std::nullopt},
        {"12s", std::nullopt},
        {"\xef\xbc\x91", std::nullopt},  // a full-width digit is no digit
    };
    for (const auto& c : cases) EXPECT_EQ(ua_text::read_u64(c.text), c.value) << c.text;
}

// An empty body is valid and carries no code. Otherwise the first two bytes are the code, high
// byte first: 0x0B 0xB8 is 11 * 256 + 184 = 3000. A lone byte cannot hold a code and is refused.
TEST(SmallReaders, WebSocketCloseBodies) {
    using K = websocket::FrameError::Kind;
    struct Case {
        std::vector<std::uint8_t> payload;
        std::optional<std::uint16_t> code;
        std::string reason;
        std::optional<K> error;
    } cases[] = {
        {{}, std::nullopt, "", std::nullopt},
        {{0x03, 0xE8}, 1000, "", std::nullopt},
        {{0x0B, 0xB8, 'b', 'y', 'e'}, 3000, "bye", std::nullopt},
        {{0x03, 0xEB}, 1003, "", std::nullopt},
        {{0x03, 0xF6}, 1014, "", std::nullopt},
        {{0x13, 0x87}, 4999, "", std::nullopt},
        {{0x03}, std::nullopt, "", K::BadCloseBody},
        {{0x03, 0xED}, std::nullopt, "", K::BadCloseBody},  // 1005
        {{0x03, 0xEC}, std::nullopt, "", K::BadCloseBody},  // 1004
        {{0x03, 0xEE}, std::nullopt, "", K::BadCloseBody},  // 1006
        {{0x03, 0xF7}, std::nullopt, "", K::BadCloseBody},  // 1015
        {{0x03, 0xE7}, std::nullopt, "", K::BadCloseBody},  // 999
        {{0x0B, 0xB7}, std::nullopt, "", K::BadCloseBody},  // 2999
        {{0x13, 0x88}, std::nullopt, "", K::BadCloseBody},  // 5000
        {{0x03, 0xE8, 0xFF}, std::nullopt, "", K::TextNotUtf8},
    };
    for (const auto& c : cases) {
        const auto got = websocket::read_close_body(ByteView(c.payload));
        // This has to be an ASSERT: the lines below dereference the expected error or the result
        // according to which one exists.
        ASSERT_EQ(got.has_value(), !c.error.has_value()) << c.payload.size();
        if (!got) {
            EXPECT_EQ(got.error().kind, *c.error);
            continue;
        }
        EXPECT_EQ(got->code, c.code);
        EXPECT_EQ(got->reason, c.reason);
    }
    EXPECT_EQ(websocket::read_close_body(std::vector<std::uint8_t>{0x03}).error().message(),
              "a close frame with a body no close may carry");
    EXPECT_EQ(websocket::read_close_body(std::vector<std::uint8_t>{0x03, 0xE8, 0xFF}).error().message(),
              "text that is not UTF-8");
}

// Each flag switches on one property that the scan looks at: a registrar, a bound flow with its
// server address, and a stream protocol.
AccountRecord account(bool registrar, bool bound, bool kind) {
    AccountRecord a;
    if (registrar) a.registrar = *uri::parse_owned("sip:registrar.example.com");
    if (bound) {
        // with_flow_transport is called on the moved record and hands it back, so the registrar
        // set above has to survive the round trip.
        a = std::move(a).with_flow_transport(1);
        a.server_address = ua_addr("198.51.100.7:5060");
    }
    if (kind) a.stream_protocol = Protocol::Tcp;
    return a;
}

// An account qualifies when it has no registrar, is bound and has a stream protocol, so 2, 3 and 4
// drop out for one reason each.
TEST(AgentMapScans, AccountsWithoutARegistrar) {
    std::map<AccountId, AccountRecord> accounts;
    accounts.emplace(1, account(false, true, true));
    accounts.emplace(2, account(true, true, true));
    accounts.emplace(3, account(false, false, true));
    accounts.emplace(4, account(false, true, false));
    accounts.emplace(5, account(false, true, true));
    accounts.emplace(6, account(false, true, true));
    using V = std::vector<AccountId>;
    EXPECT_EQ(registrarless_accounts(accounts, {}, {}), (V{1, 5, 6}));
    const AccountId keep[] = {5, 2};
    // The set excludes accounts and the list overrides it: 1 and 6 are excluded, 5 is excluded but
    // kept, and 2 fails on its registrar. An empty list does not narrow the result, as the call
    // before shows.
    EXPECT_EQ(registrarless_accounts(accounts, {1, 2, 5, 6}, keep), (V{5}));
    // An account with a registrar is never yielded, whatever the sets say.
    const AccountId keep_all[] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(registrarless_accounts(accounts, {}, keep_all), (V{1, 5, 6}));
    EXPECT_EQ(registrarless_accounts(accounts, {2}, keep_all), (V{1, 5, 6}));
}

// Keys made here differ only in the slot index, so the slot decides their order in the map.
RequestKey key(std::uint32_t slot) {
    RequestKey k;
    k.kind = RequestKey::Kind::NonInviteClient;
    k.slot.index = slot;
    return k;
}

// Entries must match both the call and the NOTIFY tag; the last argument lists keys to leave out.
// Request 2 fails on the call, and 3 and 5 fail on the method.
TEST(AgentMapScans, PendingNotifiesOfOneCall) {
    using Tag = message::Method::Tag;
    std::map<RequestKey, CallRequest> requests;
    requests[key(1)] = {7, Tag::Notify, ""};
    requests[key(2)] = {8, Tag::Notify, ""};
    requests[key(3)] = {7, Tag::Info, ""};
    requests[key(4)] = {7, Tag::Notify, ""};
    requests[key(5)] = {7, Tag::Extension, "NOTIFY"};  // method names are case-sensitive tokens; this is no NOTIFY
    requests[key(6)] = {7, Tag::Notify, ""};
    using V = std::vector<RequestKey>;
    EXPECT_EQ(transfer::pending_notifies(requests, 7, {}), (V{key(1), key(4), key(6)}));
    EXPECT_EQ(transfer::pending_notifies(requests, 7, {key(4)}), (V{key(1), key(6)}));
    EXPECT_EQ(transfer::pending_notifies(requests, 9, {}), V{});
}

}  // namespace
}  // namespace brenvo::agent::test
