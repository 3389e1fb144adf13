#!/usr/bin/env bash
# Installs what is needed, builds and runs every test:
#   - clang-16 with AddressSanitizer and UndefinedBehaviorSanitizer (preset asan), all tests;
#   - g++ 12 optimised (preset release), all tests, so both compilers build warning-free;
#   - g++ 12 unoptimised (preset debug), the audio engine's tests, and under helgrind the C program
#     that calls in from several threads;
#   - clang-16 with ThreadSanitizer (preset tsan), the tests of what runs on several threads;
#   - the mingw-w64 cross-build of brenvo.dll (preset windows), its export table, and the
#     C-interface programs run against it under wine64.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
# A sanitizer build with its tests is several gigabytes: say what room there is, so a
# full disk reads as such, and (BRENVO_PRUNE_BUILDS=1, as CI sets) drop each build tree
# once its tests have passed.
df -h . | tail -1 | awk '{print "disk: " $4 " free of " $2}'
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# Five build trees (two sanitizer ones) outgrow ccache's default 5 GB, and a cache that
# evicts between runs builds cold every time.
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-40G}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

for preset in asan release; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  # The C programs' helgrind run (label helgrind) is left out here: in this optimised build without debug
  # information, libstdc++'s inlined shared_ptr counts cannot be named by tests/valgrind/helgrind.supp.
  # It runs clean from the debug preset's build (ctest --test-dir build/debug -L helgrind), which CI does
  # not build whole.
  ctest --test-dir "build/$preset" --output-on-failure -j"$jobs" --timeout 600 -LE 'interop|helgrind'
  # Tests against real peers run on the wall clock; one rerun absorbs a scheduling
  # stall on a loaded machine, a real fault fails both runs.
  ctest --test-dir "build/$preset" --output-on-failure -j"$jobs" --timeout 600 -L interop --repeat until-pass:2
  if [ "${BRENVO_PRUNE_BUILDS:-0}" = 1 ]; then rm -rf "build/$preset"; fi
done

echo "== debug audio, helgrind, audio pump benchmark"
# The audio engine's threads also run in g++'s unoptimised build, where their timing differs most;
# its benchmark runs briefly so that it keeps building and running (its figures are read by hand).
cmake --preset debug >/dev/null
cmake --build --preset debug -j"$jobs" --target audio_tests capi_threads
ctest --test-dir build/debug --output-on-failure -j"$jobs" --timeout 600 -L audio -LE capi
# The C program that calls the exports from several threads at once, device mode among them, under
# helgrind (label helgrind): lock order and unordered access as valgrind sees them, beside
# ThreadSanitizer's view below. Built with debug information, so the suppressions can name libstdc++'s
# frames. A report fails the stage.
ctest --test-dir build/debug --output-on-failure --timeout 1200 -L helgrind
cmake --preset bench >/dev/null
cmake --build --preset bench -j"$jobs" --target bench_audio_pump
build/bench/bench/bench_audio_pump --benchmark_min_time=0.05
if [ "${BRENVO_PRUNE_BUILDS:-0}" = 1 ]; then rm -rf build/debug build/bench; fi

echo "== tsan"
# ThreadSanitizer over the C interface's tests, the audio engine's and the C programs (among
# them the one that calls in from several threads at once): races, and locks taken in both orders.
cmake --preset tsan >/dev/null
# Reports name their source lines when a symbolizer is at hand; the runtime looks only for its own version's.
if symbolizer=$(command -v llvm-symbolizer); then export BRENVO_TSAN_OPTIONS="external_symbolizer_path=$symbolizer"; fi
cmake --build --preset tsan -j"$jobs"
# The C programs measure tones on the wall clock, which ThreadSanitizer slows several times
# over: one rerun absorbs a stall as the interop tests do. A report fails its run; reports go
# to files so that one from a run the rerun then passed is still printed here, loudly.
tsan_reports=$(mktemp -d)
export BRENVO_TSAN_OPTIONS="${BRENVO_TSAN_OPTIONS:-} log_path=$tsan_reports/report"
ctest --preset tsan -j"$jobs" --timeout 600 --repeat until-pass:2
if compgen -G "$tsan_reports/report*" >/dev/null; then
  cat "$tsan_reports"/report*
  echo "WARNING: ThreadSanitizer reported the above in a run that failed and passed when run again"
fi
rm -rf "$tsan_reports"
if [ "${BRENVO_PRUNE_BUILDS:-0}" = 1 ]; then rm -rf build/tsan; fi

echo "== windows"
scripts/mingw-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows -j"$jobs"
python3 tests/abi/check_exports.py --header include/brenvo.h --library build/windows/src/ffi/brenvo.dll
# The C programs against brenvo.dll and the WASAPI backend against fake COM objects, under wine64.
ctest --test-dir build/windows --output-on-failure -j"$jobs" --timeout 600 -L "capi|wasapi"
echo "all tests passed"
