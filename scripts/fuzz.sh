#!/usr/bin/env bash
# Runs the fuzz targets (variant/test/fuzz/*_fuzz.cpp) with libFuzzer under
# ASan+UBSan, in parallel, each for SECONDS, then prints executions and
# coverage per target. A target keeps going past a finding (libFuzzer's fork
# mode, crashes, timeouts and OOMs ignored), so one run reports every fault:
# the findings of the run land in build-fuzz/artifacts/<target>/ and are
# listed at the end, one line per distinct fault with how often it was hit.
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
  # One worker per target; targets run side by side. The exit status only
  # says whether anything was found: the summary below reads the artifacts.
  "$B/variant/test/fuzz/fuzz_$t" "$corpus" "$SRC/corpus/$t" "${dict[@]}" \
    -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
    -max_total_time="$secs" -timeout=$timeout -rss_limit_mb=2560 -max_len=65536 \
    -artifact_prefix="$art" -close_fd_mask=2 >"$log" 2>&1 || true
  if ((merge)); then
    "$B/variant/test/fuzz/fuzz_$t" -merge=1 -close_fd_mask=2 "$SRC/corpus/$t" "$corpus" \
      >>"$log" 2>&1 || true
  fi
}

# Findings of this run are the artifacts newer than this stamp.
timeout=20
mkdir -p "$B/artifacts"
stamp="$B/artifacts/.run-start"
touch "$stamp"

jobs=${FUZZ_JOBS:-$(nproc)}
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  run_one "$t" &
done
wait

# What an artifact hits: the sanitizer's or libFuzzer's first report line
# and the first frame in our sources, as "kind|where|report line".
fault() {
  local bin=$1 file=$2 out report where kind rc=0
  out=$("$bin" -runs=1 -timeout=$timeout -rss_limit_mb=2560 "$file" 2>&1) || rc=$?
  report=$(grep -m1 -E 'runtime error:|ERROR: (AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|libFuzzer)|deadly signal' <<<"$out" || true)
  # A target that sends its own standard error elsewhere hides the report,
  # not the failing exit.
  if [ -z "$report" ]; then
    if ((rc)); then report="fault on replay (exit $rc, report not shown)"; else report="no fault on replay"; fi
  fi
  where=$(grep -m1 -oE '[^ ]*variant/(src|test)/[^ ]*:[0-9]+' <<<"$out" || true)
  if [[ $report == *"runtime error:"* ]]; then
    kind=${report#*runtime error: }
    kind=${kind%%:*}
    kind=$(sed -E 's/[0-9]+/N/g' <<<"$kind")
  else
    kind=$(sed -E 's/^==[0-9]+==//; s/ on (unknown )?address.*//; s/ after [0-9]+ seconds//; s/\(used: .*//' <<<"$report")
  fi
  printf '%s|%s|%s\n' "$kind" "${where#*variant/}" "$report"
}

printf '%-12s %12s %8s %8s %8s  %s\n' target execs cov ft corpus findings
for t in "${targets[@]}"; do
  log="$B/logs/$t.log"
  # A target that never ran (a dictionary it refused) has no progress line.
  last=$(grep -E '^#[0-9]+' "$log" 2>/dev/null | tail -1 || true)
  execs=$(grep -oE '^#[0-9]+' <<<"$last" | tr -d '#' || true)
  cov=$(grep -o 'cov: [0-9]*' <<<"$last" | awk '{print $2}' || true)
  ft=$(grep -o 'ft: [0-9]*' <<<"$last" | awk '{print $2}' || true)
  n=$(find "$B/corpus/$t" -type f | wc -l)
  found=$(find "$B/artifacts/$t" -type f -newer "$stamp" | wc -l)
  printf '%-12s %12s %8s %8s %8s  %s\n' "$t" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$n" "$found"
done

# Every finding, grouped by fault: count, kind, place, one input that hits it.
total=0
for t in "${targets[@]}"; do
  mapfile -t files < <(find "$B/artifacts/$t" -type f -newer "$stamp" | sort)
  ((${#files[@]})) || continue
  total=$((total + ${#files[@]}))
  echo
  echo "findings of $t:"
  for f in "${files[@]}"; do
    printf '%s|%s\n' "$(fault "$B/variant/test/fuzz/fuzz_$t" "$f")" "$f"
  done | sort -t'|' -k1,2 | awk -F'|' '
    { key = $1 "|" $2; if (!(key in n)) { order[++k] = key; report[key] = $3; example[key] = $4
        sub(/^==[0-9]+==/, "", report[key]) }
      n[key]++ }
    END { for (i = 1; i <= k; i++) { key = order[i]; split(key, p, "|")
            printf "  %4dx %s%s\n        %s\n", n[key], report[key], p[2] ? " (" p[2] ")" : "", example[key] } }'
done
if ((total)); then
  echo
  echo "$total finding(s); replay one with: $B/variant/test/fuzz/fuzz_<target> <file>"
else
  echo "no findings"
fi
