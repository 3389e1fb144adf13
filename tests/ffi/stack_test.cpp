// A stack through its exports: creation and destruction, the poll with its
// outbox and delivery, the state text, the input recording, the policy
// exports and the RTP port pool.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/secret.h"
#include "brenvo.h"
#include "stack_config.h"
#include "ffi/handle.h"
#include "ffi/stack/audio_depth.h"
#include "ffi/stack/poll.h"
#include "ffi/stack/stack.h"

namespace {

namespace stack = brenvo::stack;

// The buffer is read only when the call succeeds. A failed read gives "<unreadable>", which
// matches no expected message, so the comparison in the test fails instead of looking at
// uninitialised bytes.
std::string stack_last_error() {
    char buffer[1024];
    size_t len = 0;
    if (brenvo_last_error_message(buffer, sizeof buffer, &len) != BRENVO_STATUS_OK) return "<unreadable>";
    return std::string(buffer);
}

// What one event looked like, copied while the callback runs, so that a test can examine it after
// the poll has returned without keeping any pointer into the event.
struct SeenEvent {
    std::uint32_t kind;
    BrenvoHandle stack;
    std::size_t size;
    // True only if each byte of the payload, whichever member is meant, was zero.
    bool payload_zero;
    std::string detail;
};

// The callback's user data. It has to outlive every stack created with it, which holds in the
// fixture because TearDown destroys the stacks before the members go.
struct StackEvents {
    std::vector<SeenEvent> seen;
    // Optional hook, run for each event after it is recorded. Tests use it to call back into the
    // stack from inside a delivery, or to copy payload fields that SeenEvent does not keep.
    std::function<void(const brenvo_event_t&)> also;
};

void stack_test_callback(const brenvo_event_t* event, void* user_data) {
    auto* sink = static_cast<StackEvents*>(user_data);
    bool zero = true;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&event->payload);
    // Goes over the raw bytes rather than one member, so a stray value anywhere in the payload
    // shows.
    for (std::size_t i = 0; i < sizeof event->payload; ++i) zero = zero && bytes[i] == 0;
    std::string detail;
    // The kind is checked first because transport_failed is only meaningful for that kind, and a
    // null detail is how an empty text arrives, so it stays an empty string here.
    if (event->kind == BRENVO_EVENT_KIND_TRANSPORT_FAILED && event->payload.transport_failed.detail != nullptr) {
        detail.assign(event->payload.transport_failed.detail, event->payload.transport_failed.detail_len);
    }
    sink->seen.push_back(SeenEvent{event->kind, event->stack, event->size, zero, detail});
    // Comes after the push, so a hook that starts another poll already finds its own event in
    // seen.
    if (sink->also) sink->also(*event);
}

const std::uint8_t kStackEntropy[32] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                        16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
const std::uint8_t kStackSeed[32] = {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
                                     8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};

// Hands the address of events over as user data, which stack_test_callback casts back to
// StackEvents; any other type passed there would break that cast.
brenvo_stack_config_t stack_config(StackEvents* events) {
    brenvo_stack_config_t c = brenvo::test::udp_stack_config("127.0.0.1:5060", stack_test_callback,
            events, kStackEntropy, kStackSeed);
    return c;
}

// Keeps a list of the handles it created and destroys them after each test, even one that stopped
// at a failed ASSERT. A test that destroys its own stack clears the list first.
class StackExports : public ::testing::Test {
public:
    void TearDown() override {
        for (BrenvoHandle h : made) (void)brenvo_stack_destroy(h);
    }
    // Takes the configuration by value, so a test can go on changing its own copy. A refusal is
    // reported but does not stop the test; the handle then stays 0 unless the call wrote to it,
    // which is why callers compare against 0.
    BrenvoHandle create(brenvo_stack_config_t c) {
        BrenvoHandle h = 0;
        const BrenvoStatus st = brenvo_stack_create(&c, &h);
        EXPECT_EQ(st, BRENVO_STATUS_OK) << stack_last_error();
        if (st == BRENVO_STATUS_OK) made.push_back(h);
        return h;
    }
    BrenvoHandle create() { return create(stack_config(&events)); }
    // Reaches behind the exports to the object itself. The handle must name a live stack, since
    // the lookup result is dereferenced unchecked, and the returned pointer keeps the object alive
    // for as long as the test holds it.
    static std::shared_ptr<brenvo::ffi::StackCore> core_of(BrenvoHandle h) {
        return *brenvo::handle::lookup_stack(h);
    }
    // Asks twice: a null buffer of capacity 0 yields the size needed, then a buffer of exactly
    // that size is filled. The text must not grow between the two calls, or the second would be
    // refused as well.
    std::string state_text(BrenvoHandle h) {
        size_t needed = 0;
        EXPECT_EQ(brenvo_stack_state_text(h, nullptr, 0, &needed), BRENVO_STATUS_BUFFER_TOO_SMALL);
        std::string text(needed, '\0');
        EXPECT_EQ(brenvo_stack_state_text(h, text.data(), text.size(), &needed), BRENVO_STATUS_OK);
        // The size counts the terminating zero: for needed = 101 the text itself is 100
        // characters.
        text.resize(needed - 1);
        return text;
    }

    StackEvents events;
    std::vector<BrenvoHandle> made;
};

TEST_F(StackExports, CreationRefusalsLeaveNothingBehind) {
    // A value no refusal should touch; it is checked again after the last refused creation below.
    BrenvoHandle h = 99;
    brenvo_stack_config_t c = stack_config(&events);
    EXPECT_EQ(brenvo_stack_create(&c, nullptr), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(stack_last_error(), "out_stack is null");
    EXPECT_EQ(brenvo_stack_create(nullptr, &h), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(stack_last_error(), "brenvo_stack_config is null");
    // A configuration that declares 440 bytes and has a non-zero byte near its end. Creation must
    // refuse it rather than ignore a setting it does not know.
    std::vector<unsigned char> longer(440, 0);
    std::memcpy(longer.data(), &c, sizeof c);
    size_t declared = 440;
    // The size is the struct's first field, so it is written over the start, and only after the
    // copy of c, which would otherwise put the old size back.
    std::memcpy(longer.data(), &declared, sizeof declared);
    longer[436] = 1;
    EXPECT_EQ(brenvo_stack_create(reinterpret_cast<brenvo_stack_config_t*>(longer.data()), &h),
              BRENVO_STATUS_NOT_SUPPORTED);
    c.pseudonym_salt = kStackSeed;
    // One byte under the minimum; the same salt with a length of 16 is accepted further down.
    c.pseudonym_salt_len = 15;
    EXPECT_EQ(brenvo_stack_create(&c, &h), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(stack_last_error(), "pseudonym_salt: a pseudonym salt of 15 bytes is under the 16 a salt needs");
    EXPECT_EQ(h, 99u);
    c.pseudonym_salt_len = 16;
    EXPECT_NE(create(c), 0u);
    // Starts again from a fresh configuration, so that the declared size is the only thing that
    // differs from the plain case.
    c = stack_config(&events);
    c.size = 368;
    EXPECT_NE(create(c), 0u);
    // The message of the salt refusal must not linger once later creations have succeeded.
    EXPECT_EQ(stack_last_error(), "");
}

TEST_F(StackExports, DestroyTwiceFindsTheStackGone) {
    const BrenvoHandle h = create();
    // The test destroys the stack itself, so TearDown has nothing left to do for it.
    made.clear();
    EXPECT_EQ(brenvo_stack_destroy(h), BRENVO_STATUS_OK);
    EXPECT_EQ(brenvo_stack_destroy(h), BRENVO_STATUS_STALE_HANDLE);
    EXPECT_EQ(stack_last_error(), "what the handle named is gone");
    brenvo_poll_result_t r{};
    r.size = sizeof r;
    // A handle whose stack is gone is refused by the poll with the same status as by a second
    // destroy.
    EXPECT_EQ(brenvo_stack_poll(h, 0, &r), BRENVO_STATUS_STALE_HANDLE);
}

TEST_F(StackExports, DestroyFromTheAudioTransmitCallbackIsRefused) {
    const BrenvoHandle h = create();
    {
        // While this object lives, the thread counts as being inside the audio transmit callback.
        // The braces end that state, and the destroy after them succeeds, which shows that the
        // refused one left the handle valid.
        stack::AudioTransmitScope inside;
        EXPECT_EQ(brenvo_stack_destroy(h), BRENVO_STATUS_BUSY);
        // Only the first 56 characters are compared, so the rest of the message may change without
        // breaking the test.
        EXPECT_EQ(stack_last_error().substr(0, 56), "this thread is the audio engine's, inside the audio tran");
    }
    made.clear();
    EXPECT_EQ(brenvo_stack_destroy(h), BRENVO_STATUS_OK);
}

TEST_F(StackExports, TagsRunOutAtTwoHundredFiftySixAndComeBack) {
    // These handles are kept apart from the fixture's list, so the loop at the end has to destroy
    // them.
    std::vector<BrenvoHandle> handles;
    brenvo_stack_config_t c = stack_config(&events);
    BrenvoHandle h = 0;
    BrenvoStatus st = BRENVO_STATUS_OK;
    while ((st = brenvo_stack_create(&c, &h)) == BRENVO_STATUS_OK) handles.push_back(h);
    // The loop ends at the first status that is not OK, and this makes sure that it was exhaustion
    // and not some other refusal.
    EXPECT_EQ(st, BRENVO_STATUS_EXHAUSTED);
    EXPECT_LE(handles.size(), 256u);
    EXPECT_GE(handles.size(), 250u);  // other tests of this binary may still hold a few
    const BrenvoHandle gone = handles.back();
    handles.pop_back();
    ASSERT_EQ(brenvo_stack_destroy(gone), BRENVO_STATUS_OK);
    ASSERT_EQ(brenvo_stack_create(&c, &h), BRENVO_STATUS_OK);
    // Creation was exhausted until one stack was destroyed, so this one takes the place just
    // freed. It must still get a different number, or the old handle would silently name the new
    // stack.
    EXPECT_NE(h, gone);
    handles.push_back(h);
    for (BrenvoHandle x : handles) EXPECT_EQ(brenvo_stack_destroy(x), BRENVO_STATUS_OK);
}

TEST_F(StackExports, SecretsAreWipedWhenTheStackIsFreed) {
    // The observer lambda captures nothing, so its counters have to be static. They are set back
    // to zero here because statics keep their values if the test is repeated in one process.
    static std::atomic<int> released{0};
    static std::atomic<int> not_zero{0};
    released = 0;
    not_zero = 0;
    brenvo::detail::set_secret_release_observer([](const std::uint8_t* p, std::size_t n) noexcept {
        ++released;
        // Stops at the first non-zero byte, so not_zero counts released buffers that were not
        // wiped, not bytes.
        for (std::size_t i = 0; i < n; ++i) {
            if (p[i] != 0) {
                ++not_zero;
                break;
            }
        }
    });
    brenvo_stack_config_t c = stack_config(&events);
    // STUN and TURN settings are filled in so that the stack also holds a TURN password, one more
    // secret to be released.
    c.nat = BRENVO_NAT_STUN;
    c.stun_server = "127.0.0.1:3478";
    c.stun_server_len = std::strlen(c.stun_server);
    c.turn_server = "127.0.0.1:3479";
    c.turn_server_len = std::strlen(c.turn_server);
    c.turn_username = "u";
    c.turn_username_len = 1;
    c.turn_password = reinterpret_cast<const std::uint8_t*>("turn-password");
    c.turn_password_len = 13;
    const BrenvoHandle h = create(c);
    made.clear();
    ASSERT_EQ(brenvo_stack_destroy(h), BRENVO_STATUS_OK);
    // Removed only after the destroy has returned, since the releases happen during it, and before
    // the test ends, so that secrets released later are not counted.
    brenvo::detail::set_secret_release_observer(nullptr);
    // entropy, media seed, pseudonym key (stack and log sink), TURN password
    EXPECT_GE(released.load(), 5);
    EXPECT_EQ(not_zero.load(), 0);
}

TEST_F(StackExports, FirstPollDeliversStartedAloneAndOnce) {
    const BrenvoHandle h = create();
    brenvo_poll_result_t r{};
    r.size = sizeof r;
    ASSERT_EQ(brenvo_stack_poll(h, 10, &r), BRENVO_STATUS_OK) << stack_last_error();
    ASSERT_EQ(events.seen.size(), 1u);
    EXPECT_EQ(events.seen[0].kind, BRENVO_EVENT_KIND_STARTED);
    EXPECT_EQ(events.seen[0].stack, h);
    EXPECT_EQ(events.seen[0].size, 384u);
    EXPECT_TRUE(events.seen[0].payload_zero);
    // The poll writes back the size it filled in, 48 bytes, along with the counts.
    EXPECT_EQ(r.size, 48u);
    EXPECT_EQ(r.events_delivered, 1u);
    EXPECT_EQ(r.transmits_discarded, 0u);
    // A null result is allowed for callers that do not want the counts. STARTED is not repeated by
    // this second poll.
    ASSERT_EQ(brenvo_stack_poll(h, 20, nullptr), BRENVO_STATUS_OK);
    EXPECT_EQ(events.seen.size(), 1u);
}

TEST_F(StackExports, PollResultSizesAreCheckedBeforeAnyWork) {
    const BrenvoHandle h = create();
    unsigned char raw[64];
    // Fills the memory with a non-zero pattern, so the zeros checked at the end can only come from
    // the poll.
    std::memset(raw, 0xEE, sizeof raw);
    // One byte short of the 48 required.
    size_t declared = 47;
    std::memcpy(raw, &declared, sizeof declared);
    auto* r = reinterpret_cast<brenvo_poll_result_t*>(raw);
    EXPECT_EQ(brenvo_stack_poll(h, 0, r), BRENVO_STATUS_UNSUPPORTED_VERSION);
    EXPECT_EQ(stack_last_error(), "brenvo_poll_result says it is 47 bytes and this build needs at least 48");
    declared = 65537;
    std::memcpy(raw, &declared, sizeof declared);
    EXPECT_EQ(brenvo_stack_poll(h, 0, r), BRENVO_STATUS_UNSUPPORTED_VERSION);
    // Neither refused poll delivered anything, so STARTED is still waiting and arrives with the
    // accepted poll below.
    EXPECT_TRUE(events.seen.empty());
    declared = 64;
    std::memcpy(raw, &declared, sizeof declared);
    ASSERT_EQ(brenvo_stack_poll(h, 0, r), BRENVO_STATUS_OK);
    EXPECT_EQ(r->size, 48u);
    // A caller with a larger struct gets the 16 bytes past the known 48 cleared, so fields the
    // poll does not fill read as zero rather than as leftovers.
    for (std::size_t i = 48; i < 64; ++i) EXPECT_EQ(raw[i], 0) << i;
    EXPECT_EQ(events.seen.size(), 1u);
}

TEST_F(StackExports, ClockAndLockRefusals) {
    const BrenvoHandle h = create();
    ASSERT_EQ(brenvo_stack_poll(h, 1000, nullptr), BRENVO_STATUS_OK);
    // A clock may step back by up to 50 ms: 1000 - 949 = 51 is refused, while 1000 - 950 = 50 on
    // the next line is accepted.
    EXPECT_EQ(brenvo_stack_poll(h, 949, nullptr), BRENVO_STATUS_CLOCK_BEHIND);
    EXPECT_EQ(brenvo_stack_poll(h, 950, nullptr), BRENVO_STATUS_OK);
    auto core = core_of(h);
    std::atomic<BrenvoStatus> other{0};
    // Holds the stack's lock on this thread, so that the calls from the threads below find the
    // stack in use.
    ASSERT_TRUE(core->lock.try_lock());
    std::thread([&] { other = brenvo_stack_poll(h, 1000, nullptr); }).join();
    // The poll is refused while the lock is held, but the state text still answers from the kept
    // snapshot. Its heading says 1000 ms although the last accepted poll was given 950, so the
    // kept time did not step back. The body is taken from another reading, so this checks the
    // heading only.
    std::thread([&] { EXPECT_EQ(state_text(h), "stack " + std::to_string(h) + " was in use when asked; this is the "
                                                "snapshot the last poll kept at 1000 ms\n" +
                                                state_text(h).substr(0, 0) + [&] {
                                                    std::string t = state_text(h);
                                                    return t.substr(t.find('\n') + 1);
                                                }()); })
        .join();
    core->lock.unlock();
    EXPECT_EQ(other.load(), BRENVO_STATUS_BUSY);
}

// A poll keeps its snapshot's parts and the text is put together only when a
// busy reader asks: what that reader gets is the stack as the poll saw it, not
// the failures that came after.
TEST_F(StackExports, KeptSnapshotShowsTheStackAsThePollSawIt) {
    const BrenvoHandle h = create();
    const std::string before = state_text(h);  // taken at 0 ms; the poll at 1000 keeps its own
    ASSERT_EQ(brenvo_stack_poll(h, 1000, nullptr), BRENVO_STATUS_OK);
    // No port range was configured, so this release fails. It is used to add one entry to the
    // stack's error list after the snapshot was taken.
    EXPECT_EQ(brenvo_stack_rtp_port_release(h, 7000), BRENVO_STATUS_INVALID_ARGUMENT);
    auto core = core_of(h);
    ASSERT_TRUE(core->lock.try_lock());
    std::string held;
    std::thread([&] { held = state_text(h); }).join();
    core->lock.unlock();
    // The first line is cut from the earlier text because it carries its own time and wording;
    // everything after it has to be the same, without the new error.
    EXPECT_EQ(held, "stack " + std::to_string(h) +
                        " was in use when asked; this is the snapshot the last poll kept at 1000 ms\n" +
                        before.substr(before.find('\n') + 1));
    // With the lock free again the text is live and shows the failed release. The count is 1, so
    // the size queries made by state_text are not recorded as errors, although they return
    // BUFFER_TOO_SMALL.
    EXPECT_NE(state_text(h).find("last errors: 1\n"), std::string::npos);
}

TEST_F(StackExports, HeldStackWithoutSnapshotSaysSo) {
    const BrenvoHandle h = create();
    auto core = core_of(h);
    ASSERT_TRUE(core->lock.try_lock());
    std::string text;
    std::thread([&] { text = state_text(h); }).join();
    core->lock.unlock();
    // The call still succeeds in this case: a reader gets a sentence that says why there is no
    // state, not an error status.
    EXPECT_EQ(text, "stack " + std::to_string(h) + " was in use when asked, and no poll has kept a snapshot yet\n");
}

TEST_F(StackExports, PollFromInsideTheCallbackQueuesAndTheOuterPollSaysDueNow) {
    const BrenvoHandle h = create();
    auto core = core_of(h);
    brenvo_poll_result_t inner{};
    inner.size = sizeof inner;
    // Not a status the test expects, so it shows if the callback never ran.
    BrenvoStatus inner_status = 99;
    bool once = true;
    events.also = [&](const brenvo_event_t&) {
        // Acts on the first event only. Without this the later poll that delivers the failure
        // would queue another one and poll again from inside its own callback.
        if (!std::exchange(once, false)) return;
        stack::as_stack(*core).transport_failures.push_back({"reset by peer", 0, 2, 0, BRENVO_TRANSPORT_UDP});
        // The stack lock is free inside the callback; this poll raises the
        // failure but must not deliver it.
        inner_status = brenvo_stack_poll(h, 5, &inner);
    };
    brenvo_poll_result_t outer{};
    outer.size = sizeof outer;
    ASSERT_EQ(brenvo_stack_poll(h, 5, &outer), BRENVO_STATUS_OK);
    EXPECT_EQ(inner_status, BRENVO_STATUS_OK);
    EXPECT_EQ(inner.events_delivered, 0u);
    // The outer poll delivers only STARTED. The failure queued during that delivery is left for
    // the next poll, so the result asks for one in 0 ms, and the poll at 6 ms delivers it.
    EXPECT_EQ(outer.events_delivered, 1u);
    EXPECT_EQ(outer.has_deadline, 1u);
    EXPECT_EQ(outer.next_poll_in_ms, 0u);
    ASSERT_EQ(brenvo_stack_poll(h, 6, nullptr), BRENVO_STATUS_OK);
    ASSERT_EQ(events.seen.size(), 2u);
    EXPECT_EQ(events.seen[1].kind, BRENVO_EVENT_KIND_TRANSPORT_FAILED);
    EXPECT_EQ(events.seen[1].detail, "reset by peer");
}

TEST_F(StackExports, DestroyInsideTheCallbackFreesTheStackAtThePollsEnd) {
    const BrenvoHandle h = create();
    made.clear();
    // A weak pointer, because a shared one held by the test would itself keep the stack alive and
    // hide when it is freed.
    std::weak_ptr<brenvo::ffi::StackCore> watch = core_of(h);
    bool alive_in_callback = false;
    events.also = [&](const brenvo_event_t&) {
        EXPECT_EQ(brenvo_stack_destroy(h), BRENVO_STATUS_OK);
        // The handle is already destroyed here, yet the running poll still holds the object. It
        // goes away only when that poll returns, as the last check shows.
        alive_in_callback = !watch.expired();
    };
    EXPECT_EQ(brenvo_stack_poll(h, 0, nullptr), BRENVO_STATUS_OK);
    EXPECT_TRUE(alive_in_callback);
    EXPECT_TRUE(watch.expired());
}

TEST_F(StackExports, TransportFailuresBecomeEventsInOrder) {
    const BrenvoHandle h = create();
    // Gets STARTED out of the way, so that the hook set below sees the failures alone and they
    // land at positions 1 and 2 of seen.
    ASSERT_EQ(brenvo_stack_poll(h, 0, nullptr), BRENVO_STATUS_OK);
    auto core = core_of(h);
    auto& s = stack::as_stack(*core);
    // The fields are the detail text, the TLS flag, the error, the transport's number and its
    // protocol, as the checks below read them back.
    s.transport_failures.push_back({"", 1, 1, 4, BRENVO_TRANSPORT_TLS});
    s.transport_failures.push_back({"second", 0, 5, 0, BRENVO_TRANSPORT_TCP});
    // These copies include the detail pointer, which is not followed after the poll; the text is
    // compared through the string that the callback copied.
    std::vector<brenvo_transport_failed_event_t> got;
    events.also = [&](const brenvo_event_t& e) { got.push_back(e.payload.transport_failed); };
    ASSERT_EQ(brenvo_stack_poll(h, 1, nullptr), BRENVO_STATUS_OK);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].transport, 4u);
    EXPECT_EQ(got[0].protocol, static_cast<std::uint32_t>(BRENVO_TRANSPORT_TLS));
    EXPECT_EQ(got[0].tls, 1u);
    // An empty detail reaches the callback as a null pointer with length 0, not as a pointer to an
    // empty string.
    EXPECT_EQ(got[0].detail, nullptr);
    EXPECT_EQ(got[0].detail_len, 0u);
    EXPECT_EQ(got[1].error, 5u);
    EXPECT_EQ(events.seen[2].detail, "second");
    EXPECT_TRUE(s.transport_failures.empty());
}

// The queue holds at most 4096 events: with 4000 waiting, 96 of the next 200 fit and 104 are
// dropped.
TEST(StackOutbox, CeilingDropsTheNewestOfOnePoll) {
    stack::EventOutbox outbox;
    stack::EventList first;
    for (int i = 0; i < 4000; ++i) first.push_back(std::make_unique<stack::EventRecord>(1, 1));
    auto a = outbox.admit(first);
    EXPECT_TRUE(a.deliver);
    stack::EventList second;
    for (int i = 0; i < 200; ++i) second.push_back(std::make_unique<stack::EventRecord>(1, 2));
    auto b = outbox.admit(second);
    EXPECT_EQ(b.dropped, 104u);
    // The first admit already claimed the delivery and it has not finished, so the second caller
    // must not deliver too. This is what keeps a poll made inside a callback from delivering.
    EXPECT_FALSE(b.deliver);
    EXPECT_EQ(outbox.queued(), 4096u);
    EXPECT_EQ(outbox.take().size(), 4096u);
    EXPECT_EQ(outbox.finish_delivery(), 0u);
}

// The delivery batch is reused from poll to poll: a delivery hands over only
// what was queued since the last, and an idle poll claims no delivery.
TEST(StackOutbox, EachDeliveryTakesOnlyWhatWasQueuedSince) {
    stack::EventOutbox outbox;
    const auto admit = [&](std::uint32_t kind, int n) {
        stack::EventList events;
        for (int i = 0; i < n; ++i) events.push_back(std::make_unique<stack::EventRecord>(1, kind));
        return outbox.admit(events);
    };
    ASSERT_TRUE(admit(1, 2).deliver);
    EXPECT_EQ(outbox.take().size(), 2u);
    EXPECT_EQ(outbox.finish_delivery(), 0u);
    // Nothing admitted means no claim, and so no take or finish is owed. Had it claimed one, the
    // next admit would be told not to deliver.
    EXPECT_FALSE(admit(2, 0).deliver);
    ASSERT_TRUE(admit(3, 1).deliver);
    // A reference to the reused batch, so its contents are examined before the delivery is
    // finished.
    const auto& batch = outbox.take();
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch.front()->event().kind, 3u);
    EXPECT_EQ(outbox.finish_delivery(), 0u);
}

TEST(StackOutbox, RecordTextsStayPutAndEmptyTextsAreNull) {
    stack::EventRecord r(5, 53);
    // Room for exactly "ab" and "cd". The third text exceeds it, and all texts are compared only
    // after the last call, so a store that moved the earlier ones would be caught.
    r.reserve_texts(4);
    // c_len starts at 9 to prove that the empty text really sets its length to 0.
    size_t a_len = 0, b_len = 0, c_len = 9, d_len = 0;
    const char* a = r.text("ab", a_len);
    const char* c = r.text("", c_len);
    const char* b = r.text("cd", b_len);
    const char* d = r.text("beyond the reservation", d_len);
    EXPECT_EQ(std::string(a, a_len), "ab");
    EXPECT_EQ(std::string(b, b_len), "cd");
    EXPECT_EQ(std::string(d, d_len), "beyond the reservation");
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(c_len, 0u);
}

TEST(StackDeadline, WholeMillisecondsRoundedDown) {
    const brenvo::Instant now = brenvo::Instant::from_millis(1000);
    // 1900 microseconds is 1.9 ms and gives 1. A deadline already past gives 0 rather than a
    // negative or wrapped number, and no deadline stays no deadline.
    EXPECT_EQ(stack::millis_until(now, now.saturating_add(brenvo::Duration::from_micros(1900))), 1u);
    EXPECT_EQ(stack::millis_until(now, brenvo::Instant::from_millis(999)), 0u);
    EXPECT_EQ(stack::millis_until(now, std::nullopt), std::nullopt);
}

TEST_F(StackExports, StateTextSizesAndLines) {
    brenvo_stack_config_t c = stack_config(&events);
    // Pairs start on an even port: 10002 with 10003 is the only one that fits, since 10001 is odd
    // and 10004 would need 10005.
    c.rtp_port_min = 10001;
    c.rtp_port_max = 10004;
    const BrenvoHandle h = create(c);
    // Ten failures, for ports 7000 to 7009. Only the latest eight are kept, so the list below
    // starts at 7002 and port 7001 is gone.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(brenvo_stack_rtp_port_release(h, 7000 + i), BRENVO_STATUS_INVALID_ARGUMENT);
    const std::string text = state_text(h);
    EXPECT_EQ(text.rfind("stack " + std::to_string(h) + ", taken at 0 ms with the stack held\nbrenvo engine state\n", 0),
              0u);
    EXPECT_NE(text.find("rtp ports: 10001..10004, 1 pairs, 0 reserved\n"), std::string::npos);
    EXPECT_NE(text.find("transports: 1\n  transport 0: UDP\n"), std::string::npos);
    EXPECT_NE(text.find("log: off, 0 lines suppressed\n"), std::string::npos);
    EXPECT_NE(text.find("last errors: 8\n  at 0 ms, invalid argument: port 7002 is not one this stack has reserved\n"),
              std::string::npos);
    EXPECT_EQ(text.find("port 7001 "), std::string::npos);
    size_t needed = 0;
    std::string exact(text.size() + 1, 'x');
    // One byte too small is refused, and the size needed is still reported, terminator included.
    EXPECT_EQ(brenvo_stack_state_text(h, exact.data(), exact.size() - 1, &needed), BRENVO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, text.size() + 1);
    EXPECT_EQ(brenvo_stack_state_text(h, exact.data(), exact.size(), &needed), BRENVO_STATUS_OK);
    // Null is accepted only together with capacity 0, as a question about the size.
    EXPECT_EQ(brenvo_stack_state_text(h, nullptr, 5, &needed), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(stack_last_error(), "buffer is null and capacity is not zero");
}

TEST_F(StackExports, RecordingIsHandedOverOnceWhole) {
    const BrenvoHandle h = create();
    EXPECT_EQ(brenvo_stack_recording_stop(h, nullptr, 0, nullptr), BRENVO_STATUS_WRONG_STATE);
    EXPECT_EQ(stack_last_error(), "no recording is running on this stack");
    // A text with a line break is refused, and the stop after it shows that the refused start left
    // no recording running.
    EXPECT_EQ(brenvo_stack_recording_start(h, "a\nb", 3), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(brenvo_stack_recording_stop(h, nullptr, 0, nullptr), BRENVO_STATUS_WRONG_STATE);
    ASSERT_EQ(brenvo_stack_recording_start(h, "first", 5), BRENVO_STATUS_OK);
    // Starting again while a recording runs replaces it: the text handed over contains "second
    // run" and no trace of "first".
    ASSERT_EQ(brenvo_stack_recording_start(h, "second run", 10), BRENVO_STATUS_OK);
    ASSERT_EQ(brenvo_stack_poll(h, 20, nullptr), BRENVO_STATUS_OK);
    size_t needed = 0;
    // A buffer that is too small does not end the recording or lose it. Only the successful stop
    // below hands it over, and after that there is nothing left to stop.
    ASSERT_EQ(brenvo_stack_recording_stop(h, nullptr, 0, &needed), BRENVO_STATUS_BUFFER_TOO_SMALL);
    // Filled with 0xFF so that the final zero must have been written by the call.
    std::vector<std::uint8_t> buffer(needed, 0xFF);
    size_t again = 0;
    ASSERT_EQ(brenvo_stack_recording_stop(h, buffer.data(), buffer.size(), &again), BRENVO_STATUS_OK);
    EXPECT_EQ(again, needed);
    EXPECT_EQ(buffer.back(), 0);
    const std::string text(reinterpret_cast<const char*>(buffer.data()), needed - 1);
    EXPECT_NE(text.find("second run"), std::string::npos);
    EXPECT_EQ(text.find("first"), std::string::npos);
    EXPECT_EQ(brenvo_stack_recording_stop(h, buffer.data(), buffer.size(), &again), BRENVO_STATUS_WRONG_STATE);
}

TEST_F(StackExports, CodecAndSuiteOrders) {
    const BrenvoHandle h = create();
    size_t count = 0;
    std::uint32_t order[8] = {};
    // With no buffer the call reports how many entries there are. A buffer with too little room is
    // refused with the same status, and the message gives both numbers.
    EXPECT_EQ(brenvo_stack_codec_order(h, nullptr, 0, &count), BRENVO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(brenvo_stack_codec_order(h, order, 3, &count), BRENVO_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(stack_last_error(), "this stack offers 4 codecs and there is room for 3");
    ASSERT_EQ(brenvo_stack_codec_order(h, order, 4, &count), BRENVO_STATUS_OK);
    EXPECT_EQ(std::vector<std::uint32_t>(order, order + 4), (std::vector<std::uint32_t>{4, 3, 1, 2}));
    ASSERT_EQ(brenvo_stack_srtp_suite_order(h, order, 8, &count), BRENVO_STATUS_OK);
    // Only count entries are compared, because the array still holds values from the codec call
    // after them.
    EXPECT_EQ(std::vector<std::uint32_t>(order, order + count), (std::vector<std::uint32_t>{7, 1}));
    EXPECT_EQ(brenvo_stack_codec_order(h, nullptr, 2, &count), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(stack_last_error(), "out_codecs is null");

    brenvo_stack_config_t c = stack_config(&events);
    // Naming a single suite leaves an order with just that one in it.
    c.srtp_suites = "AES_256_CM_HMAC_SHA1_32";
    c.srtp_suites_len = std::strlen(c.srtp_suites);
    const BrenvoHandle one = create(c);
    ASSERT_EQ(brenvo_stack_srtp_suite_order(one, order, 8, &count), BRENVO_STATUS_OK);
    EXPECT_EQ(std::vector<std::uint32_t>(order, order + count), (std::vector<std::uint32_t>{5}));
}

TEST_F(StackExports, ArgumentRefusalsComeBeforeTheHandle) {
    // A number that was not obtained from a creation. A status about the argument instead of the
    // handle shows which of the two is checked first.
    const BrenvoHandle nothing = 12345;
    EXPECT_EQ(brenvo_stack_invite_limit(nothing, 0, 0), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(stack_last_error(), "a burst of zero would refuse every call");
    EXPECT_EQ(brenvo_stack_invite_limit(nothing, 0, 1), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(stack_last_error(), "an interval of zero is no limit; say Rate::unlimited");
    EXPECT_EQ(brenvo_stack_log(nothing, 6, nullptr, nullptr), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(stack_last_error(), "6 is not a log level; BRENVO_LOG_LEVEL_TRACE is 5, the most");
    // Zero leaves the setting as it is, so the call succeeds even though the handle names nothing.
    EXPECT_EQ(brenvo_stack_diagnostic_trace(nothing, 0), BRENVO_STATUS_OK);
    EXPECT_EQ(brenvo_stack_diagnostic_trace(nothing, 3), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(stack_last_error(), "on is 3, and a toggle is 0 to leave it, 1 for on or 2 for off");
    brenvo_stir_config_t stir{};
    stir.size = sizeof stir;
    stir.anchors = reinterpret_cast<const std::uint8_t*>("x");
    // One byte over the limit of 4 * 1024 * 1024 = 4194304. The pointer leads to a tiny literal,
    // so the length has to be refused before any byte is read.
    stir.anchors_len = 4194305;
    EXPECT_EQ(brenvo_stack_stir(nothing, &stir, 0), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(stack_last_error(), "anchors is 4194305 bytes, and this ABI takes at most 4194304");
    EXPECT_EQ(brenvo_stack_rtp_port_reserve(nothing, nullptr), BRENVO_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(stack_last_error(), "out_port is null");
}

TEST_F(StackExports, PolicySettersAndTheWallClock) {
    const BrenvoHandle h = create();
    auto core = core_of(h);
    auto& s = stack::as_stack(*core);
    EXPECT_EQ(s.invite_rate.burst, 10u);
    EXPECT_EQ(s.invite_rate.interval_ms, 2000u);
    ASSERT_EQ(brenvo_stack_invite_limit(h, 500, 3), BRENVO_STATUS_OK);
    EXPECT_EQ(s.invite_rate.burst, 3u);
    EXPECT_EQ(brenvo_stack_screen(h, nullptr, nullptr), BRENVO_STATUS_OK);
    brenvo_stir_config_t stir{};
    stir.size = sizeof stir;
    // Without a time given now or earlier the configuration is refused, because signatures are
    // judged against the clock.
    EXPECT_EQ(brenvo_stack_stir(h, &stir, 100), BRENVO_STATUS_WRONG_STATE);
    EXPECT_EQ(stack_last_error(), "no wall clock yet, and a PASSporT is judged against the time: set unix_seconds");
    stir.unix_seconds = 1'700'000'000;
    ASSERT_EQ(brenvo_stack_stir(h, &stir, 100), BRENVO_STATUS_OK);
    // The upper 32 bits of an NTP timestamp are seconds since 1900, and 2208988800 seconds lie
    // between 1900 and 1970. The sum, 3908988800, still fits in 32 bits.
    EXPECT_EQ(s.settings.clock.ntp >> 32, 1'700'000'000ull + 2208988800ull);
    // Once a clock is set, zero means keep it, so this call succeeds where the first one was
    // refused.
    stir.unix_seconds = 0;
    ASSERT_EQ(brenvo_stack_stir(h, &stir, 200), BRENVO_STATUS_OK);
    EXPECT_EQ(s.wall_clock->unix_seconds, 1'700'000'000u);
    // What incoming calls are judged by: no anchors given, and the defaults.
    const auto& verifier = s.agent.verification.config();
    ASSERT_TRUE(verifier);
    EXPECT_TRUE(verifier->anchors.empty());
    EXPECT_EQ(verifier->freshness_seconds, 60u);
    EXPECT_EQ(verifier->certificate_wait, brenvo::Duration::from_millis(4000));
    stir.freshness_seconds = 30;
    stir.certificate_wait_ms = 1500;
    ASSERT_EQ(brenvo_stack_stir(h, &stir, 200), BRENVO_STATUS_OK);
    EXPECT_EQ(s.agent.verification.config()->freshness_seconds, 30u);
    EXPECT_EQ(s.agent.verification.config()->certificate_wait, brenvo::Duration::from_millis(1500));
    // A refused configuration changes nothing.
    stir.freshness_seconds = 0;
    const std::pair<std::string_view, std::string_view> refused[] = {
        {"junk", "anchors: no trust anchor"},
        {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "anchors: unreadable trust anchor"},
        {std::string_view("\x30\x03\x02\x01\x01", 5), "anchors: unreadable trust anchor"},
    };
    for (const auto& [bytes, text] : refused) {
        stir.anchors = reinterpret_cast<const std::uint8_t*>(bytes.data());
        stir.anchors_len = bytes.size();
        EXPECT_EQ(brenvo_stack_stir(h, &stir, 200), BRENVO_STATUS_INVALID_ARGUMENT) << bytes;
        EXPECT_EQ(stack_last_error(), text) << bytes;
        EXPECT_EQ(s.agent.verification.config()->freshness_seconds, 30u) << bytes;
    }
}

TEST_F(StackExports, RtpPortsCycleThroughTheRange) {
    // One call with its expected outcome: for a reserve, port is the number that should come back,
    // for a release, the number handed in.
    struct Step {
        const char* op;
        std::uint32_t port;
        BrenvoStatus status;
    };
    brenvo_stack_config_t c = stack_config(&events);
    // Three pairs, starting at 10000, 10002 and 10004. The search goes on from the last port
    // given: after 10000 is released the next reserve still yields 10004, and only then wraps
    // round to 10000. The fourth reserve finds all three taken.
    c.rtp_port_min = 10000;
    c.rtp_port_max = 10005;
    const BrenvoHandle h = create(c);
    const Step steps[] = {
        {"reserve", 10000, 0}, {"reserve", 10002, 0}, {"release", 10000, 0}, {"reserve", 10004, 0},
        {"reserve", 10000, 0}, {"reserve", 0, BRENVO_STATUS_EXHAUSTED},     {"release", 10000, 0},
        {"release", 10000, BRENVO_STATUS_INVALID_ARGUMENT},                 {"release", 70000, BRENVO_STATUS_INVALID_ARGUMENT},
    };
    for (const auto& step : steps) {
        if (std::string(step.op) == "reserve") {
            std::uint32_t port = 0;
            EXPECT_EQ(brenvo_stack_rtp_port_reserve(h, &port), step.status);
            // On exhaustion the out value must be left at the 0 it started with.
            EXPECT_EQ(port, step.port);
        } else {
            EXPECT_EQ(brenvo_stack_rtp_port_release(h, step.port), step.status) << step.port;
        }
    }
    // The port is passed as 32 bits and reported in full: 70000 is above 65535 and must not be cut
    // down to a 16-bit number before the check.
    EXPECT_EQ(stack_last_error(), "port 70000 is not one this stack has reserved");
    std::uint32_t port = 0;
    (void)brenvo_stack_rtp_port_reserve(h, &port);
    // The steps ended with 10002 and 10004 reserved and 10000 free. The reserve just before took
    // that last pair, so this one has to fail.
    EXPECT_EQ(brenvo_stack_rtp_port_reserve(h, &port), BRENVO_STATUS_EXHAUSTED);
    EXPECT_EQ(stack_last_error(), "every one of the 3 RTP port pairs in 10000..10005 is in use");

    // A stack without a port range refuses to reserve because of its state, not as exhausted, and
    // leaves the caller's variable alone.
    const BrenvoHandle none = create();
    port = 77;
    EXPECT_EQ(brenvo_stack_rtp_port_reserve(none, &port), BRENVO_STATUS_WRONG_STATE);
    EXPECT_EQ(port, 77u);
}

TEST(StackPorts, PairsAndTheMediaInUse) {
    stack::RtpPortPool small(stack::RtpRange{10000, 10003});
    EXPECT_EQ(std::get<std::uint16_t>(small.reserve({})), 10000);
    EXPECT_EQ(std::get<std::uint16_t>(small.reserve({})), 10002);
    const auto none = std::get<stack::RtpPortPool::Exhausted>(small.reserve({}));
    EXPECT_EQ(stack::port_range_text(none), "every one of the 2 RTP port pairs in 10000..10003 is in use");
    stack::RtpPortPool odd(stack::RtpRange{10001, 10006});
    // 10001..10006 gives two pairs, at 10002 and 10004; 10006 would need 10007, outside the range.
    EXPECT_EQ(odd.pairs(), 2u);
    EXPECT_EQ(std::get<std::uint16_t>(odd.reserve({10003})), 10004);  // 10002's partner is in use
    // A reservation seen in use goes back once the media stops using it.
    stack::RtpPortPool used(stack::RtpRange{20000, 20003});
    EXPECT_EQ(std::get<std::uint16_t>(used.reserve({})), 20000);
    // The first reclaim sees the port in use by the media and the second no longer does, and that
    // change is what frees the reservation.
    used.reclaim({20000});
    used.reclaim({});
    EXPECT_EQ(used.reserved(), 0u);
    // 20000 is free again, yet the pool moves on to the next pair, so a port just given up is not
    // handed out at once.
    EXPECT_EQ(std::get<std::uint16_t>(used.reserve({})), 20002);
    used.reclaim({});
    EXPECT_EQ(used.reserved(), 1u);  // never seen in use: kept until released
}

TEST_F(StackExports, DiagnosticsJsonAnswersItsLength) {
    const BrenvoHandle h = create();
    size_t needed = 0;
    ASSERT_EQ(brenvo_stack_diagnostics_json(h, nullptr, 0, &needed), BRENVO_STATUS_BUFFER_TOO_SMALL);
    std::string json(needed, '\0');
    ASSERT_EQ(brenvo_stack_diagnostics_json(h, json.data(), json.size(), &needed), BRENVO_STATUS_OK);
    json.resize(needed - 1);
    // A search that may match only at position 0, so this checks how the text begins. The length
    // again counts the terminator, which was cut off above.
    EXPECT_EQ(json.rfind("{\"records_dropped\":0,\"records\":[", 0), 0u);
    EXPECT_EQ(json.back(), '}');
}

}  // namespace
