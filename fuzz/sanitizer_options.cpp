// The address sanitizer settings every libFuzzer target starts from (ASAN_OPTIONS
// still overrides them). Freed blocks wait in a 16 MiB quarantine instead of the
// default 256 MiB: an input's use of a freed block is still caught (no target frees
// that much within one input), but a run no longer touches fresh pages for most
// allocations, which made the page faults, not the code, the bulk of the time of
// the targets that allocate per input (several times fewer executions a second).
// Every allocation and free records its caller's stack: ten frames instead of
// the default thirty. What is caught is the same, and the faulting access's own
// stack is still whole; only the allocation and free stacks of a report stop
// after ten frames (replay the input with ASAN_OPTIONS=malloc_context_size=30
// for the rest). Unwinding and storing the deeper stacks was 5-7% of the time of
// the targets that run a stack through a call.
#include <cstring>
#include <vector>

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16:malloc_context_size=10"; }

// libFuzzer's entropic schedule counts every feature of every execution in a
// table of two million slots and searches its list of rare features for each:
// for the targets that drive a stack or an agent through a whole exchange (tens
// of thousands of features, thousands of them touched by one input) that
// bookkeeping took over half of each execution, more than the code under test,
// and made them four times slower. Without it the plain schedule reaches the
// same coverage in the same time. A command line that names -entropic itself
// keeps its choice.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    for (int i = 1; i < *argc; ++i) {
        if (std::strncmp((*argv)[i], "-entropic=", 10) == 0) return 0;
    }
    static std::vector<char*> args;
    static char entropic_off[] = "-entropic=0";
    args.assign(*argv, *argv + *argc);
    args.push_back(entropic_off);
    args.push_back(nullptr);
    *argv = args.data();
    *argc = static_cast<int>(args.size() - 1);
    return 0;
}
