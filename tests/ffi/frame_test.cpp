// The frame of a stack-bound export: the order of its checks, the lock, the
// clock, the ring of recent failures, the "api" log line and fault capture.

#include "ffi/frame.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "ffi/abi.h"
#include "test_stack.h"

namespace brenvo::ffi::testing {
namespace {

using handle::HandleKind;

// Bits, so that one call can carry several faults at once. The status that comes back then tells
// which check ran first, and moving a check in the frame makes a case below fail.
enum Fault : unsigned {
    NullArgument = 1u << 0,
    InsideFrame = 1u << 1,
    StackOfWrongKind = 1u << 2,
    StackGone = 1u << 3,
    BusyOnOtherThread = 1u << 4,
    BusyOnThisThread = 1u << 5,
    ClockBehind = 1u << 6,
    AccountGone = 1u << 7,
    AccountOfWrongKind = 1u << 8,
    WorkFails = 1u << 9,
};

// Another thread inside a long call on the stack, until it is dropped.
class LongCall {
public:
    // Returns only when the other thread is inside its work, and so holds the stack. The thread
    // keeps a pointer to this object, so the object must stay where it was built; the test builds
    // it in place with emplace.
    explicit LongCall(StackFixture& f) {
        auto inside = entered_.get_future();
        auto released = release_.get_future();
        thread_ = std::thread([&f, this, released = std::move(released)] {
            status_ = f.call(2000, [&](StackCall&) -> Result<void, ApiError> {
                // Set from within the work, not before the call, or the constructor could return
                // while the stack was still free.
                entered_.set_value();
                released.wait();
                return {};
            });
        });
        inside.wait();
    }
    ~LongCall() {
        // The release has to come before the join, since the thread waits for it inside its work.
        // The status is read after the join, when the thread can no longer write it.
        release_.set_value();
        thread_.join();
        EXPECT_EQ(status_, 0u);
    }

private:
    std::promise<void> entered_;
    std::promise<void> release_;
    std::thread thread_;
    // A value no call here is expected to return, so a call that never finished cannot pass for a
    // success.
    BrenvoStatus status_ = 99;
};

class FrameOrder : public StackFixture {};

// Each case but the last two joins the fault under test with faults that later steps would report,
// and expects only the earliest to be told. The order pinned here is arguments, open frame,
// handle, lock, clock, account, work.
TEST_F(FrameOrder, TheFirstFailingStepDecides) {
    const std::string inside = std::string(kInsideStackFrameText);
    const std::string busy = "this stack is in use by a call on another thread";
    const std::string behind =
        "now_ms is 0, more than 50 ms behind this stack's last reading of 2000; two threads reading one clock can "
        "disagree by a little, but not by that much";
    struct Case {
        const char* label;
        unsigned faults;
        BrenvoStatus status;
        std::string message;
        // True from the clock check onwards: a refusal made before the stack is held is not
        // recorded in its ring.
        bool enters_ring;
    };
    // The faults that can only be noticed once the stack is held. They are added to the earlier
    // cases to show that those never get this far.
    const unsigned later_steps = ClockBehind | AccountGone | WorkFails;
    const Case cases[] = {
        {"null argument", NullArgument | InsideFrame | StackOfWrongKind | BusyOnOtherThread | later_steps, 1,
         "required is null", false},
        {"inside a frame", InsideFrame | StackOfWrongKind | BusyOnThisThread | later_steps, 6, inside, false},
        {"stack of the wrong kind", StackOfWrongKind | BusyOnOtherThread | later_steps, 2,
         "this handle names an account, and that is not what was asked for here", false},
        {"stack gone", StackGone | later_steps, 3, "what the handle named is gone", false},
        {"busy on another thread", BusyOnOtherThread | later_steps, 6, busy, false},
        {"busy on this thread", BusyOnThisThread | later_steps, 6, busy, false},
        {"clock behind", later_steps, 24, behind, true},
        {"account gone", AccountGone | WorkFails, 3, "what the handle named is gone", true},
        {"account of the wrong kind", AccountOfWrongKind | WorkFails, 2,
         "this handle names a stack, and that is not what was asked for here", true},
        {"work fails", WorkFails, 9, "work refused", true},
        {"success", 0, 0, "", false},
    };

    // With this reading a call at 0 is 2000 ms behind, well over the allowance of 50, while a call
    // at 2000 is level with it.
    stack->last_now_ms = 2000;
    // Minting and releasing gives a handle of the right kind whose target is gone, so the answer
    // is 3 and not the 2 of a wrong kind.
    const BrenvoHandle released_account = *stack->accounts.mint(78);
    ASSERT_TRUE(stack->accounts.release(released_account));
    BrenvoHandle gone_stack = 0;
    {
        auto lease = handle::claim_stack_tag();
        ASSERT_TRUE(lease);
        // A second stack under a tag of its own is inserted and removed, so its handle goes stale
        // while the fixture's stack stays in use.
        auto other = std::make_shared<TestStack>(Instant(), nullptr, *lease);
        gone_stack = *handle::insert_stack(other, (*lease)->tag());
        ASSERT_TRUE(handle::remove_stack(gone_stack));
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Planted so that the success case has something to clear: its expected message is empty.
        last_error::set("left over from an earlier call");
        // The cases share one stack and one ring, so each compares with the size it found.
        const std::size_t ring_before = ring_size();

        BrenvoHandle on_stack = handle;
        if (c.faults & StackOfWrongKind) on_stack = account;
        if (c.faults & StackGone) on_stack = gone_stack;
        BrenvoHandle on_account = account;
        if (c.faults & AccountGone) on_account = released_account;
        if (c.faults & AccountOfWrongKind) on_account = handle;

        std::optional<FrameEntry> frame;
        // The entry is made for whatever handle the call will pass, even one of the wrong kind.
        // That is how the second case shows that the frame check comes before the handle is
        // resolved.
        if (c.faults & InsideFrame) frame.emplace(on_stack);
        std::optional<LongCall> other_thread;
        if (c.faults & BusyOnOtherThread) other_thread.emplace(*this);
        // The lock is tried only when the case asks for it, and held_here remembers whether there
        // is something to unlock below.
        const bool held_here = (c.faults & BusyOnThisThread) && stack->lock.try_lock();
        if (c.faults & BusyOnThisThread) {
            ASSERT_TRUE(held_here);
        }

        // Read once the long call is already inside its work, so the difference taken below covers
        // this thread's call alone.
        const int runs_before = stack->work_runs;
        bool body_ran = false;
        const BrenvoStatus status = call(
            (c.faults & ClockBehind) ? 0 : 2000,
            [&](StackCall&) -> Result<void, ApiError> {
                body_ran = true;
                if (c.faults & WorkFails) return fail(ApiError::literal(9, "work refused"));
                return {};
            },
            on_stack, on_account, (c.faults & NullArgument) ? nullptr : &one_);
        const int runs = stack->work_runs - runs_before;

        // Everything the case set up is undone before the checks, which expect a free lock and an
        // empty frame set. Dropping the long call also joins its thread.
        if (held_here) stack->lock.unlock();
        other_thread.reset();
        frame.reset();

        EXPECT_EQ(status, c.status);
        EXPECT_EQ(last_error(), c.message);
        EXPECT_EQ(ring_size(), ring_before + (c.enters_ring ? 1 : 0));
        // The body runs when no fault is planted, or when the only fault is the work's own
        // refusal.
        EXPECT_EQ(body_ran, (c.faults & ~WorkFails) == 0);
        EXPECT_EQ(runs, body_ran ? 1 : 0);
        // Holds for every case: a refusal does not move the reading, and the success was made at
        // 2000 already.
        EXPECT_EQ(stack->last_now_ms, 2000u);
        EXPECT_FALSE(stack->lock.held_by_this_thread());
        EXPECT_TRUE(FrameSet::empty());
    }
    const auto ring = stack->errors.entries();
    // Four cases are marked as entering the ring: the clock, the two account faults and the
    // refused work.
    ASSERT_EQ(ring.size(), 4u);
    EXPECT_EQ(ring[0].status, 24u);
    // That call passed 0 as its time. The entry carries the stack's last reading instead, so a bad
    // clock does not get into the ring's times.
    EXPECT_EQ(ring[0].time_ms, 2000u);
    EXPECT_EQ(ring[3].message, "work refused");
}

TEST_F(FrameOrder, AReentrantCallFromTheHolderIsBusyNotADeadlock) {
    BrenvoStatus inner = 99;
    std::string inner_message;
    const BrenvoStatus outer = call(10, [&](StackCall&) -> Result<void, ApiError> {
        inner = call(10);
        // Copied while still inside the work, because the success of the outer call clears the
        // thread's text.
        inner_message = last_error();
        return {};
    });
    EXPECT_EQ(outer, 0u);
    EXPECT_EQ(inner, 6u);
    EXPECT_EQ(inner_message, "this stack is in use by a call on another thread");
    EXPECT_EQ(ring_size(), 0u);
    EXPECT_EQ(call(10), 0u);  // and the stack was released
}

// The frame holds its stack by a pin, not a counted reference: a removal
// from inside the work must not free the stack under the rest of the frame.
TEST_F(FrameOrder, AStackRemovedDuringItsFrameLastsUntilTheFrameEnds) {
    log_at(5);
    // A weak pointer watches the stack's lifetime without prolonging it.
    std::weak_ptr<TestStack> watch = stack;
    const BrenvoHandle removed_handle = handle;
    bool alive_after_removal = false;
    BrenvoStatus during = 99;
    const BrenvoStatus status = call(10, [&](StackCall& c) -> Result<void, ApiError> {
        EXPECT_TRUE(handle::remove_stack(removed_handle));
        stack.reset();  // the fixture's reference: only the registry slot holds it now
        alive_after_removal = !watch.expired();
        // Stale at once for everyone, this thread too.
        during = handle::lookup_audio_stack(removed_handle) ? 0u : 3u;
        c.stack->log->write(2, "call", *c.now, [] { return std::string("after the removal"); });
        return fail(ApiError::literal(9, "refused after the removal"));
    });
    EXPECT_EQ(status, 9u);
    EXPECT_TRUE(alive_after_removal);
    EXPECT_EQ(during, 3u);
    EXPECT_TRUE(watch.expired());  // freed once the frame let go
    ASSERT_EQ(lines.size(), 2u);   // the epilogue ran on the live stack
    EXPECT_EQ(lines[0].line, "after the removal");
    EXPECT_EQ(lines[1].line, "refused, WrongState: refused after the removal");
    // The old handle stays stale after the frame has ended, and the pin count below shows that the
    // frame gave its pin back.
    EXPECT_EQ(call(10, {}, removed_handle), 3u);
    EXPECT_EQ(last_error(), "what the handle named is gone");
    EXPECT_EQ(handle::stack_registry().pins(removed_handle), 0u);
}

// A success clears a text left by an earlier failure, whichever way it was set,
// and leaves a clear one alone.
TEST_F(FrameOrder, ASuccessClearsTheLastErrorWhateverSetIt) {
    const auto refuse = [](StackCall&) -> Result<void, ApiError> { return fail(ApiError::literal(9, "no")); };
    struct Case {
        const char* label;
        std::function<void()> before;
    };
    // The texts come from different paths: refused work, a handle that is turned away, a direct
    // set and a query that touches no stack. The last case leaves nothing to clear.
    const Case cases[] = {
        {"a failed frame", [&] { EXPECT_EQ(call(10, refuse), 9u); }},
        {"a handle not ours", [&] { EXPECT_EQ(call(10, {}, 1), 2u); }},
        {"set directly", [] { last_error::set("set by hand"); }},
        {"a failed query", [] { (void)run_query([]() -> Result<void, ApiError> { return fail(null_argument("x")); }); }},
        {"nothing", [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        c.before();
        EXPECT_EQ(call(10), 0u);
        EXPECT_EQ(last_error(), "");
        // The second success starts from a text that is already empty.
        EXPECT_EQ(call(10), 0u);
        EXPECT_EQ(last_error(), "");
    }
}

TEST_F(FrameOrder, AFrameOfAnotherHandleDoesNotRefuse) {
    // Being inside some frame is not enough for a refusal; the handles have to match.
    FrameEntry other(handle + 1);
    EXPECT_EQ(call(1), 0u);
    {
        FrameEntry mine(handle);
        FrameEntry again(handle);
        EXPECT_EQ(call(1), 6u);
    }
    // The two entries for the same handle left one by one with their block, and only the entry for
    // the other handle remains.
    EXPECT_EQ(FrameSet::size(), 1u);
    EXPECT_EQ(call(1), 0u);
}

TEST(FrameSet, RemovesTheLastEqualEntryEvenWhenUnwinding) {
    ASSERT_TRUE(FrameSet::empty());
    FrameEntry a(1);
    try {
        FrameEntry b(2);
        FrameEntry c(1);
        EXPECT_EQ(FrameSet::size(), 3u);
        // Unwinding destroys c and then b, so of the entries 1, 2, 1 only the first 1 is left.
        // Each removal takes away one equal entry, not all of them.
        throw std::runtime_error("unwind");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(FrameSet::size(), 1u);
    EXPECT_TRUE(media::inside_frame(1));
    EXPECT_FALSE(media::inside_frame(2));
    // Each thread has its own set.
    bool seen_elsewhere = true;
    // The flag starts as true, so false can only have come from the other thread; join makes that
    // write visible here.
    std::thread([&] { seen_elsewhere = media::inside_frame(1); }).join();
    EXPECT_FALSE(seen_elsewhere);
}

// ---------------------------------------------------------------------------
// The clock

class FrameClock : public StackFixture {};

TEST_F(FrameClock, AReadingMayLagByFiftyMilliseconds) {
    struct Case {
        std::uint64_t last;
        std::uint64_t now;
        BrenvoStatus status;
        std::uint64_t last_after;
    };
    // The bound is inclusive: 950 is 50 behind 1000 and passes, 949 is 51 behind and is refused. A
    // lagging call that passes does not pull the reading back, and only a later time such as 1001
    // moves it. With a last reading of 30, a now of 0 is within the allowance.
    const Case cases[] = {
        {1000, 950, 0, 1000},
        {1000, 949, 24, 1000},
        {30, 0, 0, 30},
        {0, 0, 0, 0},
        {1000, 1001, 0, 1001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        stack->last_now_ms = c.last;
        EXPECT_EQ(call(c.now), c.status);
        EXPECT_EQ(stack->last_now_ms, c.last_after);
    }
    stack->last_now_ms = 1000;
    call(949);
    EXPECT_EQ(last_error(),
              "now_ms is 949, more than 50 ms behind this stack's last reading of 1000; two threads reading one clock "
              "can disagree by a little, but not by that much");
}

TEST_F(FrameClock, AFailedCallLeavesTheReadingAlone) {
    stack->last_now_ms = 100;
    const auto refuse = [](StackCall&) -> Result<void, ApiError> { return fail(ApiError::literal(9, "no")); };
    EXPECT_EQ(call(5000, refuse), 9u);
    EXPECT_EQ(stack->last_now_ms, 100u);
    EXPECT_EQ(stack->errors.entries().back().time_ms, 100u);
    // 60 is 40 behind the kept reading of 100 and passes. Had the refused call raised the reading
    // to 5000, this one would be refused with 24.
    EXPECT_EQ(call(60), 0u);
    EXPECT_EQ(stack->last_now_ms, 100u);
}

TEST_F(FrameClock, ThePollRaisesTheReadingBeforeItsWork) {
    StackFrameOptions poll;
    // An ordinary frame raises the reading only on success. With this option the refused call
    // below still moves it from 0 to 700.
    poll.raise_clock_before_work = true;
    poll.epilogue = Epilogue::DeliveryOnly;
    log_at(5);
    const auto refuse = [](StackCall&) -> Result<void, ApiError> { return fail(ApiError::literal(9, "no")); };
    EXPECT_EQ(call(700, refuse, 0, 0, &one_, poll), 9u);
    EXPECT_EQ(stack->last_now_ms, 700u);
    // Its failures reach only the thread's last error.
    EXPECT_EQ(last_error(), "no");
    EXPECT_EQ(ring_size(), 0u);
    EXPECT_TRUE(lines.empty());
}

TEST_F(FrameClock, ANowBeyondTheClockIsRefused) {
    const std::uint64_t far = ~0ull;
    EXPECT_EQ(call(far), 1u);
    EXPECT_EQ(last_error(), "now_ms is 18446744073709551615, which is further ahead than a clock reaches");
    // The refusal is recorded, so the time is converted after the stack is taken. The reading
    // stays as it was, or every later call would count as behind.
    EXPECT_EQ(ring_size(), 1u);
    EXPECT_EQ(stack->last_now_ms, 0u);
}

TEST_F(FrameClock, TheWorkSeesTheInstantOfNow) {
    std::optional<Instant> seen;
    EXPECT_EQ(call(250, [&](StackCall& c) -> Result<void, ApiError> {
                  seen = c.now;
                  return {};
              }),
              0u);
    ASSERT_TRUE(seen);
    // The call gave 250, so the fixture's stack counts from an origin of 1,000,000 ms. The work
    // gets that absolute instant, not the bare now_ms.
    EXPECT_EQ(*seen, Instant::from_millis(1'000'250));
}

// ---------------------------------------------------------------------------
// Ring, log line, faults

class FrameEpilogue : public StackFixture {
protected:
    static Result<void, ApiError> refuse(StackCall&) { return fail(ApiError::literal(9, "work refused")); }
};

TEST_F(FrameEpilogue, TheRingKeepsTheLastEight) {
    // Nine failures for eight places: "failure 0" is pushed out and "failure 1" becomes the
    // oldest.
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(call(static_cast<std::uint64_t>(i), [i](StackCall&) -> Result<void, ApiError> {
                      return fail(ApiError(9, "failure " + std::to_string(i)));
                  }),
                  9u);
    }
    const auto ring = stack->errors.entries();
    ASSERT_EQ(ring.size(), 8u);
    EXPECT_EQ(ring.front().message, "failure 1");
    EXPECT_EQ(ring.back().message, "failure 8");
}

TEST_F(FrameEpilogue, TheApiLineNeedsLevelFour) {
    // The refusal line is written at level 4, so a limit of 3 holds it back and the limit of 4 set
    // below lets it through.
    log_at(3);
    EXPECT_EQ(call(0, refuse), 9u);
    EXPECT_TRUE(lines.empty());

    log_at(4);
    EXPECT_EQ(call(0, nullptr, 0, 0, nullptr), 1u);  // refused before the stack: no line
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(call(0, refuse), 9u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 4u);
    EXPECT_EQ(lines[0].target, "api");
    // The line is made of the variant name of status 9 and the error's own message.
    EXPECT_EQ(lines[0].line, "refused, WrongState: work refused");
    EXPECT_EQ(lines[0].suppressed, 0u);
    EXPECT_EQ(call(0), 0u);  // success writes nothing
    EXPECT_EQ(lines.size(), 1u);
}

TEST_F(FrameEpilogue, RefusalsAreRateLimited) {
    log_at(5);
    // All calls carry the same time, so nothing is refilled between them: 200 lines pass and the
    // other 100 are counted as dropped.
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(call(1000, refuse), 9u);
    }
    EXPECT_EQ(lines.size(), 200u);
    EXPECT_EQ(sink->dropped_total(), 100u);
    // A second later the bucket has refilled; the next line tells what was lost.
    ASSERT_EQ(call(2000), 0u);
    ASSERT_EQ(call(2000, refuse), 9u);
    ASSERT_EQ(lines.size(), 201u);
    // The count of lost lines travels with the first line that gets through again. The 200th line
    // was written before any loss and so carries 0.
    EXPECT_EQ(lines.back().suppressed, 100u);
    EXPECT_EQ(lines[199].suppressed, 0u);
}

TEST_F(FrameEpilogue, AThrowingWorkIsAPanicAndTheStackStaysUsable) {
    log_at(5);
    struct Case {
        std::function<void()> raise;
        const char* message;
    };
    const Case cases[] = {
        {[] { throw std::runtime_error("index out of range"); }, "panic: index out of range"},
        {[] { throw std::string("a text"); }, "panic: a text"},
        {[] { throw 42; }, "panic with a payload that is not a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const BrenvoStatus status = call(5, [&](StackCall&) -> Result<void, ApiError> {
            // An entry for the stack's own handle is open when the work throws. Unwinding has to
            // remove it, or the next call would be refused as made from inside a frame.
            FrameEntry inside(handle);
            c.raise();
            return {};
        });
        EXPECT_EQ(status, 8u);
        EXPECT_EQ(last_error(), c.message);
        EXPECT_FALSE(stack->lock.held_by_this_thread());
        EXPECT_TRUE(FrameSet::empty());
        // A throwing work counts as a failure for the clock too: the 5 it was called with is not
        // kept.
        EXPECT_EQ(stack->last_now_ms, 0u);
    }
    // Unlike a refusal by the work, a captured fault reaches neither the ring nor the log, only
    // the thread's last error.
    EXPECT_EQ(ring_size(), 0u);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(call(5), 0u);
    EXPECT_EQ(last_error(), "");
}

TEST_F(FrameEpilogue, AnArgumentCheckThatThrowsIsAPanicToo) {
    // The argument check runs under the same capture as the work, so an exception from it becomes
    // status 8 and does not cross the export. What follows "panic: " is the exception's what(), as
    // the standard library in use words it.
    const BrenvoStatus status = run_stack_export(
        handle, StackFrameOptions{}, []() -> Result<void, ApiError> { throw std::bad_alloc(); },
        [](StackCall&) -> Result<void, ApiError> { return {}; });
    EXPECT_EQ(status, 8u);
    EXPECT_EQ(last_error(), "panic: std::bad_alloc");
}

TEST_F(FrameEpilogue, LinesQueuedByTheWorkAreDeliveredBeforeReturning) {
    log_at(5);
    // Lines written during the work are held back until the stack is released. At that point a
    // callback can call in again.
    BrenvoStatus status = call(10, [&](StackCall& c) -> Result<void, ApiError> {
        c.stack->log->write(2, "call", *c.now, [] { return std::string("from the work"); });
        EXPECT_TRUE(lines.empty());  // not while the stack is held
        return {};
    });
    EXPECT_EQ(status, 0u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].line, "from the work");
}

TEST_F(FrameEpilogue, TheLogCallbackMayCallBackIntoTheStack) {
    BrenvoStatus nested = 99;
    sink->set_callback(4, [&](std::uint32_t, std::string_view, std::string_view, std::uint64_t) {
        // This would come back as 6 if the callback ran while the stack was held. The nested call
        // succeeds and writes no line of its own, so the callback is not set off again.
        nested = call(0);
    });
    EXPECT_EQ(call(0, refuse), 9u);
    EXPECT_EQ(nested, 0u);
}

TEST_F(FrameEpilogue, AfterTheEpilogueAFailureReachesOnlyTheLastError) {
    log_at(5);
    char buffer[4];
    std::size_t needed = 0;
    const BrenvoStatus status = call(0, [&](StackCall& c) -> Result<void, ApiError> {
        // This step runs after the work has returned, so it may refer only to things that outlive
        // the work, as buffer and needed do here.
        c.after_epilogue = [&]() { return abi::copy_out_text("a longer text", buffer, sizeof buffer, &needed); };
        return {};
    });
    EXPECT_EQ(status, 5u);
    // "a longer text" has 13 characters and the terminating NUL makes 14, against a buffer of 4.
    EXPECT_EQ(needed, 14u);
    EXPECT_EQ(last_error(), "14 bytes are needed to hold this and 4 were given");
    EXPECT_EQ(ring_size(), 0u);
    EXPECT_TRUE(lines.empty());
}

TEST_F(FrameEpilogue, ABusyRefusalStaysOutOfTheRing) {
    log_at(5);
    {
        // The block bounds the other thread's hold on the stack; its end joins that thread before
        // the ring and the lines are looked at.
        LongCall other(*this);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(call(2000), 6u);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));  // at once, not after a wait
        EXPECT_EQ(last_error(), "this stack is in use by a call on another thread");
    }
    EXPECT_EQ(ring_size(), 0u);
    EXPECT_TRUE(lines.empty());
}

// ---------------------------------------------------------------------------
// Queries

TEST(RunQuery, ClearsOnSuccessSetsOnFailureAndCatches) {
    // A query has no stack, so the outcome shows only in the returned status and the thread's last
    // error.
    EXPECT_EQ(run_query([]() -> Result<void, ApiError> { return fail(ApiError::literal(4, "too new")); }), 4u);
    EXPECT_EQ(last_error::get(), "too new");
    EXPECT_EQ(run_query([]() -> Result<void, ApiError> { return {}; }), 0u);
    EXPECT_EQ(last_error::get(), "");
    EXPECT_EQ(run_query([]() -> Result<void, ApiError> { throw std::logic_error("broken"); }), 8u);
    EXPECT_EQ(last_error::get(), "panic: broken");
    // An untracked call answers a throw with the fallback it was given, here -1, and leaves the
    // last error alone: the text of the query before it is still there.
    EXPECT_EQ(run_untracked<int>(-1, []() -> int { throw 1; }), -1);
    EXPECT_EQ(last_error::get(), "panic: broken");
}

}  // namespace
}  // namespace brenvo::ffi::testing
