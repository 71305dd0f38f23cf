#!/usr/bin/env bash
# fuzz.sh [seconds per target]: builds the libFuzzer targets with clang 15
# (ASan and UBSan) in build-fuzz and runs each for the given time (default
# 60 s), starting from the seed corpus in fuzz/corpus/<target>. New inputs go
# to build-fuzz/corpus/<target>, never into the repository; a crash leaves
# its input in build-fuzz/crashes/<target>/ and ends the run with status 1.
# Keep a fixed crash's input as fuzz/corpus/<target>/regression-<what>.
# FUZZ_SEED=N makes each target start from the same random seed (the test
# command's short run: the same mutations on every checkout); without it each
# run explores new ones. The service itself is built too, so that clang's
# lock checks (-Wthread-safety, as errors) go over every library it links.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
targets=(config_reader json_writer flag_parser http_request)
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-15 -DCMAKE_CXX_COMPILER=clang++-15 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVALE_FUZZ=ON -DNORVALE_TESTS=OFF "${launcher[@]}" >/dev/null
cmake --build build-fuzz -j"${NORVALE_JOBS:-$(nproc)}" --target "${targets[@]/%/_fuzzer}" norvale

status=0
printf '%-16s %10s %8s %7s %s\n' target executions exec/s corpus result
for t in "${targets[@]}"; do
  work=build-fuzz/corpus/$t crashes=build-fuzz/crashes/$t log=build-fuzz/$t.log
  mkdir -p "$work" "$crashes"
  result=ok
  # -timeout: one input may take at most 10 s; -rss_limit_mb bounds memory.
  seed=()
  [[ -n ${FUZZ_SEED:-} ]] && seed=(-seed="$FUZZ_SEED")
  if ! "build-fuzz/fuzz/${t}_fuzzer" "${seed[@]}" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$crashes/" \
      "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    result="CRASH: $(ls -t "$crashes" | head -1) (see $log)"
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  printf '%-16s %10s %8s %7s %s\n' "$t" "${runs:-?}" "${speed:-?}" "$(ls "$work" | wc -l)" "$result"
done
exit $status
