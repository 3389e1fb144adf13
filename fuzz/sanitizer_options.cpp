// The address sanitizer settings every libFuzzer target starts from (ASAN_OPTIONS
// still overrides them). Freed blocks wait in a 16 MiB quarantine instead of the
// default 256 MiB: an input's use of a freed block is still caught (no target frees
// that much within one input), but a run no longer touches fresh pages for most
// allocations, which made the page faults, not the code, the bulk of the time of
// the targets that allocate per input (several times fewer executions a second).
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
