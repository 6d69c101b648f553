#!/usr/bin/env bash
# Builds the fuzz targets in BUILD and runs each for SECONDS seconds:
#   scripts/fuzz.sh BUILD SECONDS JOBS
# With clang and libFuzzer (KVX_FUZZ) each target mutates its corpus under
# ASan and UBSan: the seeds of fuzz/corpus/<name>/ plus what earlier runs kept
# in BUILD/corpus/<name>/. A crash, a failed check, an input that runs longer
# than KVX_FUZZ_TIMEOUT seconds (a hang), a process above KVX_FUZZ_RSS_MB or a
# single allocation above KVX_FUZZ_MALLOC_MB ends the run with a failure, and
# the input lands in BUILD/findings/<name>/. Without libFuzzer the targets
# replay their seed corpus once. Exits non-zero on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-fuzz}
seconds=${2:-60}
jobs=${3:-$(nproc)}
timeout=${KVX_FUZZ_TIMEOUT:-30}
rss=${KVX_FUZZ_RSS_MB:-2048}
malloc=${KVX_FUZZ_MALLOC_MB:-512}

if [ ! -f "$build/build.ninja" ]; then
  options=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVX_BUILD_TESTS=OFF
           -DKVX_BUILD_TOOLS=OFF -DKVX_BUILD_BENCH=OFF)
  probe=$(mktemp -d)
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
    > "$probe/probe.cpp"
  if command -v clang++ >/dev/null &&
     clang++ -fsanitize=fuzzer,address "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
    options+=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKVX_FUZZ=ON)
  else
    echo "fuzz: clang with libFuzzer not found; the targets only replay their corpus" >&2
  fi
  rm -rf "$probe"
  cmake -S . -B "$build" "${options[@]}"
fi
cmake --build "$build" -j "$jobs"

libfuzzer=$(grep -q '^KVX_FUZZ:BOOL=ON' "$build/CMakeCache.txt" && echo 1 || echo 0)
status=0
for target in "$build"/bin/*_fuzz; do
  name=$(basename "$target" _fuzz)
  seeds=fuzz/corpus/$name
  if [ "$libfuzzer" = 1 ]; then
    mkdir -p "$build/corpus/$name" "$build/findings/$name"
    echo "fuzz: $name for ${seconds}s" >&2
    # verify_asan_link_order=0: libFuzzer puts libstdc++ before the shared
    # sanitizer runtime in the target's library list, which is harmless.
    if ! ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0:verify_asan_link_order=0 \
         UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
         "$target" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb="$rss" \
           -malloc_limit_mb="$malloc" -max_len=65536 -print_final_stats=1 \
           -artifact_prefix="$build/findings/$name/" \
           "$build/corpus/$name" "$seeds" > "$build/findings/$name.log" 2>&1; then
      echo "fuzz: $name FAILED (log $build/findings/$name.log, inputs in $build/findings/$name/)" >&2
      grep -E 'ERROR|fuzz check failed|Test unit written' "$build/findings/$name.log" | head -5 >&2
      status=1
      break
    fi
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/findings/$name.log" \
      | sed "s/^/fuzz: $name /" >&2 || true
  else
    "$target" "$seeds" || { status=1; break; }
  fi
done
exit $status
