#!/usr/bin/env bash
# The reliability stage of CI, after the main test suite:
#   asan  the whole test suite built with AddressSanitizer and
#         UndefinedBehaviorSanitizer, LeakSanitizer on, and GStreamer's leaks
#         tracer over every test that runs GStreamer (build-asan)
#   tsan  the whole test suite built with ThreadSanitizer (build-tsan), after
#         a check that these settings still see a race in our own code
#   fuzz  the plugin's libFuzzer targets (build-fuzz-plugin): the inputs that
#         once crashed them and the seed corpus replayed, then a short run of
#         each target
# Any sanitizer report, leaked GStreamer object, failed test or fuzz crash
# fails the stage.  Usage:
#   bash scripts/reliability.sh [asan] [tsan] [fuzz]     (default: all three)
# FUZZ_SECONDS (default 60) is the length of each fuzz run.  The settings
# below are those to use when running a sanitizer build by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
supp=$top/tests/sanitizers
jobs=$(nproc)
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(asan tsan fuzz)

say () { echo; echo "=== reliability: $* ($(date +%T))"; }
fail () { echo "=== reliability: FAILED: $*" >&2; exit 1; }

# Sets a build directory up once, then builds it.
build () {  # dir meson-options...
  local dir=$1
  shift
  if [ ! -f "$dir/build.ninja" ]; then
    meson setup "$dir" -Db_lundef=false -Dbench=disabled "$@"
  fi
  ninja -C "$dir"
}

# Every test of a build, with preload (a list of libraries, maybe empty)
# in LD_PRELOAD.  test_plugin runs gst-inspect on the built plugin module,
# which then needs the sanitizer's runtime preloaded too: it runs on its own
# with it (no other test wants it: their child processes would all carry
# the runtime).
run_suite () {  # dir runtime-library preload
  local dir=$1 runtime=$2 preload=$3 names
  names=$(meson introspect "$dir" --tests | python3 -c '
import json, sys
print(" ".join(t["name"] for t in json.load(sys.stdin) if t["name"] != "plugin"))')
  # shellcheck disable=SC2086
  meson test -C "$dir" --no-rebuild --print-errorlogs --num-processes "$jobs" \
    --logbase suite --wrapper "env LD_PRELOAD=$preload" $names
  meson test -C "$dir" --no-rebuild --print-errorlogs --logbase plugin \
    --wrapper "env LD_PRELOAD=$runtime${preload:+:$preload}" plugin
}

# Sanitizer reports in the logs of a run; the tests fail on them already,
# this makes the count part of the output.
count_reports () {  # dir pattern
  cat "$1"/meson-logs/suite-env.txt "$1"/meson-logs/plugin-env.txt \
    | grep -cE "$2" || true
}

asan () {
  say "AddressSanitizer + UndefinedBehaviorSanitizer build"
  build build-asan -Db_sanitize=address,undefined
  say "test suite under ASan, UBSan, LSan and the leaks tracer"
  # fast_unwind_on_malloc=0: GLib has no frame pointers, and the leak
  # suppressions match frames below g_malloc.
  export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:abort_on_error=1"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  export G_SLICE=always-malloc
  # Every GstObject and GstMiniObject must be gone at gst_deinit (the test
  # main calls it); the tracer says "Leaks detected" otherwise.
  export GST_TRACERS=leaks
  run_suite build-asan "$(gcc -print-file-name=libasan.so)" ""
  local reports leaks
  reports=$(count_reports build-asan \
    "ERROR: (Address|Leak)Sanitizer|runtime error:|SUMMARY: UndefinedBehaviorSanitizer")
  leaks=$(count_reports build-asan "Leaks detected")
  echo "ASan/UBSan/LSan reports: $reports; runs with leaked GStreamer objects: $leaks"
  if [ "$leaks" != 0 ]; then
    echo "Rerun the test named above with GST_TRACERS=leaks GST_DEBUG=GST_TRACER:7"
    echo "(and GST_LEAKS_TRACER_STACK_TRACE=1) to list the objects."
    fail "leaked GStreamer objects"
  fi
  [ "$reports" = 0 ] || fail "sanitizer reports"
  unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS GST_TRACERS
}

tsan () {
  say "ThreadSanitizer build"
  build build-tsan -Db_sanitize=thread
  # ignore_noninstrumented_modules: GLib, GStreamer and FFmpeg are not
  # instrumented; what their allocator and string calls touch would only
  # give false reports.  The futex locks they synchronise with are shown to
  # TSan by glib_locks_tsan.so, preloaded into every test.
  local shim=$top/build-tsan/libglib_locks_tsan.so
  gcc -shared -fPIC -O2 -Wall -o "$shim" "$supp/glib_locks_tsan.c" \
    $(pkg-config --cflags glib-2.0) -ldl
  export TSAN_OPTIONS="ignore_noninstrumented_modules=1:suppressions=$supp/tsan.supp:second_deadlock_stack=1:history_size=4"
  export G_SLICE=always-malloc
  say "ThreadSanitizer still sees a race in our code on a streaming thread"
  local out
  out=$(LD_PRELOAD=$shim build-tsan/tests/reliability/tsan_canary 2>&1 || true)
  if ! grep -q "WARNING: ThreadSanitizer: data race" <<<"$out" \
      || ! grep -q "canary_probe" <<<"$out"; then
    echo "$out" | tail -20
    fail "the ThreadSanitizer settings missed the canary's race"
  fi
  echo "canary race reported"
  say "test suite under ThreadSanitizer"
  run_suite build-tsan "$(gcc -print-file-name=libtsan.so)" "$shim"
  local reports
  reports=$(count_reports build-tsan "WARNING: ThreadSanitizer")
  echo "ThreadSanitizer reports: $reports"
  [ "$reports" = 0 ] || fail "ThreadSanitizer reports"
  unset TSAN_OPTIONS
}

fuzz () {
  local seconds=${FUZZ_SECONDS:-60} out=build-fuzz-plugin
  say "fuzz targets (clang, libFuzzer, ASan, UBSan)"
  bash fuzz/build.sh "$out"
  # detect_leaks=0 for libFuzzer's check after each input (GLib interns
  # every new name for good, which it takes for leaks); LeakSanitizer still
  # checks the whole run when the target exits.
  export ASAN_OPTIONS="fast_unwind_on_malloc=0:abort_on_error=1"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
  for target in caps chain; do
    say "fuzz_$target: replaying fuzz/regressions/$target and fuzz/corpus/$target"
    local inputs=()
    for d in "fuzz/regressions/$target" "fuzz/corpus/$target"; do
      [ -d "$d" ] && [ -n "$(ls -A "$d")" ] && inputs+=("$d"/*)
    done
    if [ ${#inputs[@]} -gt 0 ]; then
      "$out/fuzz_$target" -detect_leaks=0 -runs=1 "${inputs[@]}" \
        > "$out/replay_$target.log" 2>&1 \
        || { tail -40 "$out/replay_$target.log"; fail "fuzz_$target replay"; }
      echo "${#inputs[@]} inputs replayed"
    fi
    say "fuzz_$target: ${seconds} s"
    local work="$out/corpus_$target"
    rm -rf "$work" "$out/artifacts_$target"
    mkdir -p "$work" "$out/artifacts_$target"
    [ -d "fuzz/corpus/$target" ] && cp -r "fuzz/corpus/$target"/. "$work"/
    "$out/fuzz_$target" -detect_leaks=0 -max_total_time="$seconds" \
      -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$out/artifacts_$target/" "$work" \
      > "$out/fuzz_$target.log" 2>&1 \
      || { tail -60 "$out/fuzz_$target.log"
           fail "fuzz_$target found a crash: $(ls "$out/artifacts_$target")"; }
    grep -E "stat::(number_of_executed_units|average_exec_per_sec)|DONE" \
      "$out/fuzz_$target.log" || true
  done
  unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
}

for s in "${stages[@]}"; do
  case $s in
    asan | tsan | fuzz) "$s" ;;
    *) fail "unknown stage $s (asan, tsan or fuzz)" ;;
  esac
done
say "all stages passed: ${stages[*]}"
