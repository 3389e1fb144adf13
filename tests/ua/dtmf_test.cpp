// Keypad digits by INFO: one INFO of a call in flight at a time, the outcome
// of each, the refusals of what cannot be sent, and DTMF INFOs received.

#include <gtest/gtest.h>

#include <string>

#include "call/far_party.h"
#include "ua/call/answer.h"
#include "ua/dtmf.h"

namespace {

using namespace brenvo;
using namespace brenvo::agent;
using namespace brenvo::agent::test;
using message::HeaderName;

// Places a call from the agent, answers it with 200 and the far side's SDP, then drains the
// messages and events of the setup. Without the draining, the counts in the tests below would
// include traffic from the call being established.
CallHandle confirmed(FarParty& f) {
    auto [call, invite] = f.place();
    f.respond(invite, 200, "far", "", kFarOffer);
    (void)f.sent_messages();
    (void)f.events();
    return call;
}

// Gives success a text of its own, so a comparison with "ok" prints the agent's error message when
// it fails.
std::string error_text(const Result<void, UaError>& r) { return r ? std::string("ok") : r.error().message(); }

TEST(DtmfInfo, DigitsGoOneInfoAtATimeEachAfterThePreviousAnswer) {
    FarParty f;
    const CallHandle call = confirmed(f);
    // A duration of 0 asks for the default, which shows up as Duration=100 in each body below. It
    // is not measured against the 40 ms minimum. The lower-case a must go out as A.
    ASSERT_EQ(error_text(dtmf::send_digits(f.agent, call, "1a#", dtmf::DtmfInfoFormat::DtmfRelay, 0, f.now())), "ok");
    for (const std::string_view key : {"1", "A", "#"}) {
        // sent_messages hands over what was sent since the last call. Seeing exactly one INFO on
        // each round therefore shows that the next digit left because of the 200 at the end of the
        // previous round, and not earlier.
        const auto infos = of_method(f.sent_messages(), "INFO");
        ASSERT_EQ(infos.size(), 1u) << key << ": one INFO, and only after the previous one's 2xx";
        EXPECT_EQ(ua_header(infos[0], HeaderName::Tag::ContentType), "application/dtmf-relay");
        EXPECT_EQ(std::string(infos[0].body()), "Signal=" + std::string(key) + "\r\nDuration=100\r\n");
        // INFO does not refresh the dialog's remote target, so it carries no Contact.
        EXPECT_FALSE(message::header_value(infos[0], HeaderName::Tag::Contact));
        f.respond(infos[0], 200);
    }
    EXPECT_TRUE(f.sent_messages().empty());
    const auto sent = of_kind<ev::DtmfSent>(f.events());
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(std::string({sent[0].digit, sent[1].digit, sent[2].digit}), "1A#");
    for (const auto& s : sent) {
        EXPECT_EQ(s.call, call);
        EXPECT_EQ(s.status, 200);
    }
    // The call's queue entry is erased once the last digit is answered, not left behind empty.
    // Other tests here rely on this when they read a missing entry as an idle call.
    EXPECT_EQ(f.agent.dtmf_queues.count(call), 0u);
    EXPECT_TRUE(f.agent.dtmf_digits.empty());
}

TEST(DtmfInfo, TheBareKeyFormatCarriesOneByte) {
    FarParty f;
    const CallHandle call = confirmed(f);
    ASSERT_TRUE(dtmf::send_digits(f.agent, call, "d", dtmf::DtmfInfoFormat::Dtmf, 250, f.now()));
    const auto infos = of_method(f.sent_messages(), "INFO");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(ua_header(infos[0], HeaderName::Tag::ContentType), "application/dtmf");
    // The body is the upper-cased key alone, without a line end. This format has no place for a
    // duration, so the 250 ms passed above does not appear in it.
    EXPECT_EQ(std::string(infos[0].body()), "D");
}

TEST(DtmfInfo, RefusalsSendAndQueueNothing) {
    using R = DtmfRefusal;
    struct Case {
        std::string text;
        std::uint32_t ms;
        std::optional<R> refusal;
    };
    // Both limits are inclusive: 40 and 10000 ms pass, 39 and 10001 do not. The text is judged as
    // a whole before anything is sent, so "12x" is refused without sending its 1 and 2. A refusal
    // for length carries the number of digits counted, here 65.
    const Case cases[] = {
        {"5", 39, R{R::ToneTooShort{39}}},
        {"5", 40, std::nullopt},
        {"5", 10000, std::nullopt},
        {"5", 10001, R{R::ToneTooLong{10001}}},
        {"12x", 100, R{R::UnknownDigit{}}},
        {"", 100, R{R::UnknownDigit{}}},
        {"1\xC4\x80", 100, R{R::UnknownDigit{}}},  // U+0100
        {"1\xC3\xA9", 100, R{R::UnknownDigit{}}},  // U+00E9: a Latin-1 character, still no key
        {"1\xFF", 100, R{R::UnknownDigit{}}},      // not UTF-8
        {std::string(64, '9'), 100, std::nullopt},
        {std::string(65, '9'), 100, R{R::TooManyDigits{65}}},
    };
    for (const Case& c : cases) {
        // Long texts are traced by their length, which keeps a failure message short.
        SCOPED_TRACE(c.text.size() > 8 ? std::to_string(c.text.size()) + " digits" : c.text);
        // Each case gets its own call, since digits still waiting from one case would count
        // towards the limit of 64 in the next.
        FarParty f;
        const CallHandle call = confirmed(f);
        const auto sent = dtmf::send_digits(f.agent, call, c.text, dtmf::DtmfInfoFormat::DtmfRelay, c.ms, f.now());
        const auto infos = of_method(f.sent_messages(), "INFO");
        if (!c.refusal) {
            EXPECT_TRUE(sent) << error_text(sent);
            // Even the text of 64 digits puts a single INFO on the wire; the other 63 wait for
            // answers.
            EXPECT_EQ(infos.size(), 1u);
            continue;
        }
        ASSERT_FALSE(sent);
        // The error is checked down to the refusal and its number, so a text turned away for a
        // different reason does not pass as the expected one.
        const auto* invalid = sent.error().get<UaError::InvalidDtmf>();
        ASSERT_NE(invalid, nullptr) << sent.error().message();
        EXPECT_EQ(invalid->refusal, *c.refusal);
        EXPECT_TRUE(infos.empty());
        EXPECT_EQ(f.agent.dtmf_queues.count(call), 0u);
    }
}

TEST(DtmfInfo, AtMostSixtyFourDigitsWaitOrFlyPerCall) {
    FarParty f;
    const CallHandle call = confirmed(f);
    // Of these 60 digits one is in flight at once and 59 are queued. Both kinds count towards the
    // limit, so five more would make 65.
    ASSERT_TRUE(dtmf::send_digits(f.agent, call, std::string(60, '1'), dtmf::DtmfInfoFormat::DtmfRelay, 0, f.now()));
    const auto more = dtmf::send_digits(f.agent, call, "22222", dtmf::DtmfInfoFormat::DtmfRelay, 0, f.now());
    ASSERT_FALSE(more);
    ASSERT_TRUE(more.error().holds<UaError::InvalidDtmf>());
    EXPECT_EQ(more.error().get<UaError::InvalidDtmf>()->refusal, DtmfRefusal{DtmfRefusal::TooManyDigits{65}});
    EXPECT_EQ(more.error().message(), "cannot send that digit: 65 digits would wait on the call, more than the 64 it keeps");
    EXPECT_EQ(f.agent.dtmf_queues.at(call).size(), 59u) << "a refusal leaves the queue as it was";

    // One answered: 59 in flight or waiting, and five more fit.
    f.respond(of_method(f.sent_messages(), "INFO").at(0), 200);
    ASSERT_TRUE(dtmf::send_digits(f.agent, call, "22222", dtmf::DtmfInfoFormat::DtmfRelay, 0, f.now()));
    // The answer let the second digit fly, leaving 58 queued. Five more make 63, and with the one
    // in flight the call is exactly at its 64.
    EXPECT_EQ(f.agent.dtmf_queues.at(call).size(), 63u);
    // The queued entry already holds the default of 100 ms in place of the 0 passed in, and its
    // own format, so a digit does not depend on later calls to send_digits.
    EXPECT_EQ(f.agent.dtmf_queues.at(call).back(), (QueuedDigit{'2', 100, DtmfInfoFormat::DtmfRelay}));
}

TEST(DtmfInfo, ARefusedInfoDropsTheDigitsBehindIt) {
    FarParty f;
    const CallHandle call = confirmed(f);
    ASSERT_TRUE(dtmf::send_digits(f.agent, call, "123", dtmf::DtmfInfoFormat::DtmfRelay, 0, f.now()));
    // A final answer other than 2xx ends the whole text: digits 2 and 3 are thrown away. Sending
    // them would have the far side receive a number with a gap in it.
    f.respond(of_method(f.sent_messages(), "INFO").at(0), 486);
    EXPECT_TRUE(of_method(f.sent_messages(), "INFO").empty());
    const auto sent = of_kind<ev::DtmfSent>(f.events());
    // There is one event, for the digit that was refused. The dropped digits get none, so an
    // application that counts events must take the failed status as the end of its text.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].digit, '1');
    EXPECT_EQ(sent[0].status, 486);
    EXPECT_EQ(f.agent.dtmf_queues.count(call), 0u);

    // Idle again: the next text starts at once.
    ASSERT_TRUE(dtmf::send_digits(f.agent, call, "9", dtmf::DtmfInfoFormat::DtmfRelay, 0, f.now()));
    EXPECT_EQ(of_method(f.sent_messages(), "INFO").size(), 1u);
}

TEST(DtmfInfo, ACallWithoutADialogCannotSend) {
    FarParty f;
    auto [call, invite] = f.place();
    // The INVITE has not been answered, so there is no dialog to carry an INFO. The digits are
    // refused and not kept for when the call is confirmed.
    const auto sent = dtmf::send_digits(f.agent, call, "12", dtmf::DtmfInfoFormat::DtmfRelay, 0, f.now());
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().holds<UaError::WrongState>());
    EXPECT_EQ(f.agent.dtmf_queues.count(call), 0u);
    // A handle that names no call gives a different error from a call in the wrong state.
    EXPECT_TRUE(dtmf::send_digits(f.agent, 4242, "1", dtmf::DtmfInfoFormat::DtmfRelay, 0, f.now())
                    .error()
                    .holds<UaError::NoSuchCall>());
}

TEST(DtmfInfo, ReceivedInfosAreReadAndAnswered) {
    struct Case {
        const char* name;
        std::string extra;  // header lines
        std::string body;
        std::uint16_t status;
        std::optional<char> digit;
        std::optional<std::uint32_t> held_ms;
    };
    // A DTMF body that cannot be read gets 400, another content type 415, and a request naming an
    // info package 469. The last case has a body that would read as the key 5, so the package is
    // judged ahead of the body.
    const Case cases[] = {
        {"relay with a duration", "Content-Type: application/dtmf-relay\n", "Signal=5\r\nDuration=160\r\n", 200, '5',
         160},
        {"relay without a duration", "Content-Type: application/dtmf-relay\n", "Signal=5\r\n", 200, '5', std::nullopt},
        {"a duration too long", "Content-Type: application/dtmf-relay\n", "Signal=5\r\nDuration=20000\r\n", 400, std::nullopt, std::nullopt},
        {"two signals", "Content-Type: application/dtmf-relay\n", "Signal=5\r\nSignal=6\r\n", 400, std::nullopt, std::nullopt},
        {"a signal of two characters", "Content-Type: application/dtmf-relay\n", "Signal=55\r\n", 400, std::nullopt, std::nullopt},
        {"the bare key, lower case", "Content-Type: application/dtmf\n", "b\r\n", 200, 'B', std::nullopt},
        {"another body type", "Content-Type: text/plain\n", "5", 415, std::nullopt, std::nullopt},
        {"an info package", "Info-Package: foo\nContent-Type: application/dtmf\n", "5", 469, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FarParty f;
        FarRequest invite = f.far_invite();
        const auto call = f.offer_call(invite);
        ASSERT_TRUE(call);
        // Here the agent is the called side. The dialog exists once it has answered and the far
        // side has acknowledged its 200, which is why both steps come before the INFO.
        ASSERT_TRUE(call::answer(f.agent, *call, shared_text(kOwnOffer), f.now()));
        const auto oks = of_status(f.sent_messages(), 200);
        ASSERT_EQ(oks.size(), 1u);
        ASSERT_TRUE(f.send(f.in_dialog(oks[0], "ACK", 1, "z9hG4bKack1")));
        (void)f.events();

        // The request is built from the 200, which supplies the dialog's identifiers. Its sequence
        // number 2 follows the 1 of the exchange before it, as a new request in a dialog must
        // count upwards.
        FarRequest info = f.in_dialog(oks[0], "INFO", 2, "z9hG4bKinfo1");
        info.extra = c.extra;
        info.body = c.body;
        ASSERT_TRUE(f.send(info));
        const auto out = f.sent_messages();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(ua_status(out[0]), c.status);
        const auto received = of_kind<ev::DtmfReceived>(f.events());
        // A refused INFO is answered on the wire but not reported to the application.
        ASSERT_EQ(received.size(), c.digit ? 1u : 0u);
        if (!c.digit) continue;
        EXPECT_EQ(received[0].call, *call);
        EXPECT_EQ(received[0].digit, *c.digit);
        // A missing Duration is passed on as missing. The 100 ms default belongs to sending and is
        // not filled in here.
        EXPECT_EQ(received[0].held_ms, c.held_ms);
    }
}

}  // namespace
