#!/usr/bin/env bash
# hash_file throughput next to `b3sum --num-threads 1` on the same 64 KiB, 1 MiB and 64 MiB
# files. Our side and b3sum take turns, round after round, in one run, so that both see the same
# machine; each figure is the median of its rounds, each ratio the median of the rounds' own
# ratios. b3sum hashes each file many times in one process, so that its start-up does not count.
# "auto" is hash_file as it chooses its read by size; pread and mapped are each read forced.
set -euo pipefail
bin_dir=${1:?usage: bench/hash.sh <folder of benchmark binaries>}
command -v b3sum >/dev/null || { echo "b3sum not installed (Debian package b3sum)"; exit 0; }
rounds=${KESTRUM_HASH_ROUNDS:-7}
files=$(mktemp -d /tmp/kestrum-hash-cmp-XXXXXX)
trap 'rm -rf "$files"' EXIT

# Bytes per second of hash_file_bench/<read>_<size>, one short run.
ours() {
  KESTRUM_BENCH_FILES=$files "$bin_dir/hash_bench" --benchmark_filter="^hash_file_bench/$1\$" \
    --benchmark_min_time=0.3 --benchmark_format=csv 2>/dev/null |
    awk -F, -v n="\"hash_file_bench/$1\"" '$1 == n { printf "%.0f", $6 }'
}

# Bytes per second of b3sum hashing `file` `reps` times in one run.
b3sum_rate() {
  local file=$1 reps=$2 size start end
  size=$(stat -c %s "$file")
  local args=()
  for ((i = 0; i < reps; i++)); do args+=("$file"); done
  start=$(date +%s%N)
  b3sum --num-threads 1 "${args[@]}" >/dev/null
  end=$(date +%s%N)
  awk -v s="$size" -v r="$reps" -v ns=$((end - start)) 'BEGIN { printf "%.0f", s * r / (ns / 1e9) }'
}

median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# One pass over every size writes the files.
KESTRUM_BENCH_FILES=$files "$bin_dir/hash_bench" --benchmark_filter='^hash_file_bench/auto_' \
  --benchmark_min_time=0.01 >/dev/null 2>&1
printf '%-6s %10s %10s %10s %10s %11s %12s %13s\n' file "auto MB/s" "pread MB/s" "mapped MB/s" \
  "b3sum MB/s" "auto/b3sum" "pread/b3sum" "mapped/b3sum"
for spec in "64KiB 8000" "1MiB 1000" "64MiB 20"; do
  set -- $spec
  name=$1 reps=$2
  b3sum --num-threads 1 "$files/$name.bin" >/dev/null # warm the page cache
  a="" p="" m="" b="" ra="" rp="" rm=""
  for ((r = 0; r < rounds; r++)); do
    b3=$(b3sum_rate "$files/$name.bin" "$reps")
    x=$(ours "auto_$name") y=$(ours "pread_$name") z=$(ours "mapped_$name")
    b+=" $b3" a+=" $x" p+=" $y" m+=" $z"
    # Ratios are taken within a round, so that a busy moment of the machine cancels out.
    ra+=" $(awk -v o="$x" -v b="$b3" 'BEGIN { print o / b }')"
    rp+=" $(awk -v o="$y" -v b="$b3" 'BEGIN { print o / b }')"
    rm+=" $(awk -v o="$z" -v b="$b3" 'BEGIN { print o / b }')"
  done
  a=$(echo "$a" | median) p=$(echo "$p" | median) m=$(echo "$m" | median) b=$(echo "$b" | median)
  ra=$(echo "$ra" | median) rp=$(echo "$rp" | median) rm=$(echo "$rm" | median)
  awk -v n="$name" -v a="$a" -v p="$p" -v m="$m" -v b="$b" -v ra="$ra" -v rp="$rp" -v rm="$rm" \
    'BEGIN { printf "%-6s %10.0f %10.0f %11.0f %10.0f %11.2f %12.2f %13.2f\n", n, a / 1e6,
               p / 1e6, m / 1e6, b / 1e6, ra, rp, rm }'
done
echo "(median of $rounds rounds; each ratio is the median of the rounds' own ratios; goal: auto/b3sum >= 0.9)"
