#!/usr/bin/env bash
# Runs the fuzz targets (variant/test/fuzz/*_fuzz.cpp) with libFuzzer under
# ASan+UBSan, in parallel, each for SECONDS, then prints executions and
# coverage per target. Crashes land in build-fuzz/artifacts/<target>/.
#
#   scripts/fuzz.sh [--merge] [SECONDS] [TARGET ...]
#
# The working corpus (build-fuzz/corpus/<target>) starts from the committed
# one (variant/test/fuzz/corpus/<target>); --merge folds the inputs that add
# coverage back into the committed corpus, which the test suite replays.
# FUZZ_JOBS (default: cores) targets run at a time.
set -euo pipefail
cd "$(dirname "$0")/.."

merge=0
if [ "${1:-}" = "--merge" ]; then merge=1; shift; fi
secs=${1:-600}
shift || true

bash scripts/install-deps.sh clang libclang-rt-dev
B=${FUZZ_BUILD_DIR:-build-fuzz}
SRC=variant/test/fuzz
CC=clang CXX=clang++ cmake -S . -B "$B" -G Ninja -DVARIANT_FUZZ=ON -DVARIANT_WERROR=OFF \
  -DVARIANT_BUILD_BENCH=OFF >/dev/null

if (($#)); then
  targets=("$@")
else
  targets=()
  for f in "$SRC"/*_fuzz.cpp; do t=$(basename "$f" _fuzz.cpp); targets+=("$t"); done
fi
cmake --build "$B" --target "${targets[@]/#/fuzz_}"

run_one() {
  local t=$1
  local corpus="$B/corpus/$t" art="$B/artifacts/$t/" log="$B/logs/$t.log"
  mkdir -p "$corpus" "$art" "$B/logs" "$SRC/corpus/$t"
  local dict=()
  [ -f "$SRC/$t.dict" ] && dict=(-dict="$SRC/$t.dict")
  # A target's stderr is mostly the parsers' own refusals; keep it out.
  "$B/variant/test/fuzz/fuzz_$t" "$corpus" "$SRC/corpus/$t" "${dict[@]}" \
    -max_total_time="$secs" -timeout=20 -rss_limit_mb=2560 -max_len=65536 \
    -artifact_prefix="$art" -print_final_stats=1 -close_fd_mask=2 >"$log" 2>&1 || true
  if ((merge)); then
    "$B/variant/test/fuzz/fuzz_$t" -merge=1 -close_fd_mask=2 "$SRC/corpus/$t" "$corpus" \
      >>"$log" 2>&1 || true
  fi
}

jobs=${FUZZ_JOBS:-$(nproc)}
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  run_one "$t" &
done
wait

printf '%-12s %12s %8s %8s %8s  %s\n' target execs cov ft corpus crashes
for t in "${targets[@]}"; do
  log="$B/logs/$t.log"
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | tail -1 | awk '{print $2}')
  last=$(grep -E '^#[0-9]+' "$log" | grep -v 'DONE' | tail -1 || true)
  cov=$(grep -o 'cov: [0-9]*' <<<"$last" | awk '{print $2}')
  ft=$(grep -o 'ft: [0-9]*' <<<"$last" | awk '{print $2}')
  n=$(find "$B/corpus/$t" -type f | wc -l)
  crashes=$(find "$B/artifacts/$t" -type f | wc -l)
  printf '%-12s %12s %8s %8s %8s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$n" "$crashes"
done
