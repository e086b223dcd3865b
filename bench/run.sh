#!/usr/bin/env bash
# Runs every benchmark binary in the given folder, then every bench/*.sh comparison script.
set -euo pipefail
bin_dir=${1:?usage: bench/run.sh <folder of benchmark binaries>}
here=$(cd "$(dirname "$0")" && pwd)
shopt -s nullglob
for b in "$bin_dir"/*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true
done
for s in "$here"/*.sh; do
  [ "$(basename "$s")" = run.sh ] && continue
  echo "== $(basename "$s")"
  bash "$s" "$bin_dir"
done
