#!/usr/bin/env bash
# hash_file throughput next to `b3sum --num-threads 1` on the same 64 MiB and 64 KiB files.
# b3sum hashes each file many times in one process, so that its start-up does not count.
set -euo pipefail
bin_dir=${1:?usage: bench/hash.sh <folder of benchmark binaries>}
command -v b3sum >/dev/null || { echo "b3sum not installed (Debian package b3sum)"; exit 0; }
files=$(mktemp -d /tmp/kestrum-hash-cmp-XXXXXX)
trap 'rm -rf "$files"' EXIT

# Our side; this also writes the files into $files.
csv=$(KESTRUM_BENCH_FILES=$files "$bin_dir/hash_bench" --benchmark_filter='hash_file_bench' \
        --benchmark_format=csv 2>/dev/null)
ours() { # the bytes_per_second column of one benchmark
  echo "$csv" | awk -F, -v n="\"hash_file_bench/$1\"" '$1 == n { print $6 }'
}

# Bytes per second of b3sum hashing `file` `reps` times in one run.
b3sum_rate() {
  local file=$1 reps=$2 size start end
  size=$(stat -c %s "$file")
  local args=()
  for ((i = 0; i < reps; i++)); do args+=("$file"); done
  b3sum --num-threads 1 "$file" >/dev/null # warm the page cache
  start=$(date +%s%N)
  b3sum --num-threads 1 "${args[@]}" >/dev/null
  end=$(date +%s%N)
  awk -v s="$size" -v r="$reps" -v ns=$((end - start)) 'BEGIN { printf "%.0f", s * r / (ns / 1e9) }'
}

printf '%-8s %14s %14s %14s %12s %12s\n' file "pread MB/s" "mapped MB/s" "b3sum MB/s" \
  "pread/b3sum" "mapped/b3sum"
for spec in "64MiB 20" "64KiB 4000"; do
  set -- $spec
  name=$1 reps=$2
  b3=$(b3sum_rate "$files/$name.bin" "$reps")
  p=$(ours "pread_$name")
  m=$(ours "mapped_$name")
  awk -v n="$name" -v p="$p" -v m="$m" -v b="$b3" 'BEGIN {
    printf "%-8s %14.0f %14.0f %14.0f %12.2f %12.2f\n", n, p / 1e6, m / 1e6, b / 1e6, p / b, m / b }'
done
