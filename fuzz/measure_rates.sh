#!/usr/bin/env bash
# Inputs a second of libFuzzer programs, started from their seeds only:
#   fuzz/measure_rates.sh <seconds> <rounds> <dirA> [dirB] -- <target>...
# dirA (and dirB) hold the programs fuzz_<target> (build-fuzz/fuzz of a
# build made as scripts/fuzz makes it, or a copy of an older one). Each round
# runs A and then B on every target, alternating which goes first, each time
# from a fresh copy of the seeds with the same fuzzer seed, so both programs
# meet the same machine state and the same first inputs. Prints one line per
# target and program: the exec/s of every round and their median.
# With <seconds> given as "seeds:N", each round instead runs every seed and
# past crash input N times over (-runs=N) and gives the inputs a second of
# that fixed work: the same inputs for both programs, whatever the mutations.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=$1 rounds=$2 a=$3
shift 3
b=""
if [ "${1:-}" != "--" ]; then b=$1; shift; fi
[ "${1:-}" = "--" ] && shift
work=$(mktemp -d /dev/shm/vantrel-rate.XXXXXX)
trap 'rm -rf "$work"' EXIT

max_len_of() {
  # The limit scripts/fuzz gives the target.
  sed -n '/^case "\$target" in/,/^esac/p' scripts/fuzz >"$work/case.sh"
  (target=$1; max_len=65536; eval "$(cat "$work/case.sh")"; echo "$max_len")
}

run_one() {  # program target -> exec/s
  local program=$1 target=$2 corpus=$work/corpus-$2
  if [[ $seconds == seeds:* ]]; then
    run_seeds "$@"
    return
  fi
  rm -rf "$corpus" && mkdir -p "$corpus"
  for f in $(inputs_of "$target"); do gzip -dcf "$f" >"$corpus/seed-$(basename "${f%.gz}")"; done
  local max_len largest
  max_len=$(max_len_of "$target")
  largest=$(find "$corpus" -type f -printf '%s\n' | sort -n | tail -1)
  [ -n "$largest" ] && [ "$largest" -gt "$max_len" ] && max_len=$largest
  "$program" -max_len="$max_len" -rss_limit_mb=2560 -timeout=60 -seed=1 -max_total_time="$seconds" \
    -print_final_stats=1 -artifact_prefix="$work/" "$corpus" 2>&1 |
    sed -n 's/^stat::average_exec_per_sec: *//p' | tail -1
}

run_seeds() {  # program target -> inputs/s over the stored inputs, each run ${seconds#seeds:} times
  local program=$1 target=$2 runs=${seconds#seeds:} corpus=$work/seeds-$2
  if [ ! -d "$corpus" ]; then
    mkdir -p "$corpus"
    for f in $(inputs_of "$target"); do gzip -dcf "$f" >"$corpus/$(basename "${f%.gz}")"; done
  fi
  "$program" -runs="$runs" -rss_limit_mb=2560 -timeout=60 "$corpus"/* 2>&1 |
    awk -v runs="$runs" '/^Executed .* in [0-9]+ ms/ {n += runs; ms += $(NF-1)} END {printf "%.1f", (ms > 0 ? n * 1000 / ms : 0)}'
}

# The stored inputs of a target, without those of faults not mended yet
# (fuzz/known_failures.txt), which would end a run at its start.
inputs_of() {
  local known
  known=$(sed -n "s|^$1/\([^ #]*\).*|\1|p" fuzz/known_failures.txt)
  for f in fuzz/corpus/"$1"/* fuzz/regressions/"$1"/*; do
    if [ -f "$f" ] && ! grep -qxF "$(basename "$f")" <<<"$known"; then echo "$f"; fi
  done
}

median() { tr ' ' '\n' | grep -v '^$' | sort -n | awk '{v[NR]=$1} END {print (NR ? v[int((NR+1)/2)] : "-")}'; }

for target in "$@"; do
  ra="" rb=""
  for ((r = 0; r < rounds; ++r)); do
    if [ -z "$b" ] || ((r % 2 == 0)); then
      ra+=" $(run_one "$a/fuzz_$target" "$target")"
      [ -n "$b" ] && rb+=" $(run_one "$b/fuzz_$target" "$target")"
    else
      rb+=" $(run_one "$b/fuzz_$target" "$target")"
      ra+=" $(run_one "$a/fuzz_$target" "$target")"
    fi
  done
  printf '%-16s A:%s (median %s)' "$target" "$ra" "$(echo "$ra" | median)"
  [ -n "$b" ] && printf '   B:%s (median %s)' "$rb" "$(echo "$rb" | median)"
  printf '\n'
done
