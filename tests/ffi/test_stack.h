/*
 * Gives frame tests a registered stack and a single export that they can make succeed or fail at a
 * chosen step. SetUp claims a tag, builds the stack on it, registers the stack under the same tag
 * and mints an account, so a plain call() starts from valid handles. A call goes through the
 * pointer check, then the account lookup, then the test's own body, and work_runs rises only once
 * both checks have passed. Tests then compare the returned status with the last error, the stack's
 * error ring and the captured log lines.
 */
#pragma once
// A stack as small as the frame needs: the core, a tag lease and an account
// table, registered like a real stack, with one export built on the frame.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ffi/frame.h"
#include "ffi/handle.h"
#include "ffi/stack_core.h"

namespace brenvo::ffi::testing {

struct TestStack : StackCore {
    // accounts is built from the member lease, because tag has already been moved from by then.
    TestStack(Instant base, std::shared_ptr<diag::LogSink> sink, std::shared_ptr<handle::StackTagLease> tag)
        : StackCore(base, std::move(sink)), lease(std::move(tag)), accounts(handle::HandleKind::Account, lease) {}

    // Must stay declared before accounts: members are initialised in declaration order, and the
    // table takes this lease in its constructor.
    std::shared_ptr<handle::StackTagLease> lease;
    handle::HandleTable accounts;
    // Tells a call refused before its work from one whose body failed: the first leaves the count
    // as it was, the second raises it.
    int work_runs = 0;
};

struct LoggedLine {
    std::uint32_t level;
    std::string target;
    std::string line;
    std::uint64_t suppressed;
};

// Registers a TestStack, with a log sink whose callback records each line.
class StackFixture : public ::testing::Test {
public:
    void SetUp() override {
        sink = std::make_shared<diag::LogSink>();
        auto lease = handle::claim_stack_tag();
        // A fatal failure here leaves handle at 0 and skips the test body, but TearDown still
        // runs.
        ASSERT_TRUE(lease);
        stack = std::make_shared<TestStack>(Instant::from_millis(1'000'000), sink, *lease);
        auto inserted = handle::insert_stack(stack, (*lease)->tag());
        ASSERT_TRUE(inserted);
        handle = *inserted;
        account = *stack->accounts.mint(77);
    }

    void TearDown() override {
        (void)handle::remove_stack(handle);
    }

    void log_at(std::uint32_t level) {
        // The callback holds this, so the sink may only call it while the fixture exists. The text
        // is copied into strings because a string_view doesn't own its characters.
        sink->set_callback(level, [this](std::uint32_t l, std::string_view target, std::string_view line,
                                         std::uint64_t suppressed) {
            lines.push_back(LoggedLine{l, std::string(target), std::string(line), suppressed});
        });
    }

    using Body = std::function<Result<void, ApiError>(StackCall&)>;

    // A stack-bound export taking now_ms, one required pointer and an account.
    BrenvoStatus call(std::uint64_t now_ms, const Body& body = {}, BrenvoHandle on_stack = 0,
                      BrenvoHandle on_account = 0, const int* required = &one_,
                      StackFrameOptions options = {}) {
        // The now_ms argument wins over any now_ms already set in options. For both handles 0
        // means the fixture's own, so a test of a bad handle has to pass some other value.
        options.now_ms = now_ms;
        return run_stack_export(
            on_stack != 0 ? on_stack : handle, options,
            [&]() -> Result<void, ApiError> {
                // The pointer is checked in the first callback, which is given no StackCall and so
                // can't touch the stack.
                if (required == nullptr) {
                    return fail(null_argument("required"));
                }
                return {};
            },
            [&](StackCall& c) -> Result<void, ApiError> {
                auto& self = c.as<TestStack>();
                auto id = self.accounts.decode(on_account != 0 ? on_account : account);
                if (!id) {
                    return fail(handle::to_api_error(id.error()));
                }
                ++self.work_runs;
                // An empty std::function throws when called, so a test without a body gets plain
                // success instead.
                return body ? body(c) : Result<void, ApiError>{};
            });
    }

    std::string last_error() const { return std::string(last_error::get()); }
    std::size_t ring_size() const { return stack->errors.entries().size(); }

    // Static because a default argument of call() takes its address, and default arguments can't
    // name a non-static member.
    static constexpr int one_ = 1;
    std::shared_ptr<diag::LogSink> sink;
    std::shared_ptr<TestStack> stack;
    BrenvoHandle handle = 0;
    BrenvoHandle account = 0;
    std::vector<LoggedLine> lines;
};

}  // namespace brenvo::ffi::testing
