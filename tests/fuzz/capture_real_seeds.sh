#!/usr/bin/env bash
# Writes corpus inputs taken from a real run of the built daemon: its index file fresh, with
# records after a clean stop, and after kill -9 in the middle of a parallel build; and the
# dependency-graph snapshot it saved for a small C and C++ tree (shared and config headers,
# system headers, a failing unit). Run it again when the index or snapshot format changes.
#   tests/fuzz/capture_real_seeds.sh [build directory, default build/bench]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build/bench}" && pwd)
daemon=$build/src/kestrum-daemon/kestrum-daemon
launch=$build/src/kestrum-launch/kestrum-launch
for exe in "$daemon" "$launch"; do
  [ -x "$exe" ] || { echo "capture_real_seeds: $exe is not built" >&2; exit 1; }
done

scratch=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$scratch/home" "$scratch/run" "$scratch/w/include"
chmod 700 "$scratch/run"
export HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/run
cache=$HOME/.kestrum

start() {
  : >"$scratch/log"
  setsid "$daemon" --foreground >>"$scratch/log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    grep -q "listening for connections" "$scratch/log" 2>/dev/null && return
    sleep 0.1
  done
  echo "capture_real_seeds: the daemon did not start:" >&2
  cat "$scratch/log" >&2
  exit 1
}
stop_cleanly() {
  kill -INT "$pid"
  wait "$pid" || { echo "capture_real_seeds: the daemon did not stop cleanly" >&2; exit 1; }
  pid=
}

cd "$scratch/w"
printf '#pragma once\n#define LEVEL 2\n' >include/config.h
printf '#pragma once\n#include "config.h"\n#include <stdio.h>\nstatic inline int shared(void) { return LEVEL; }\n' \
  >include/shared.h
for i in $(seq 1 6); do
  printf '#include "shared.h"\n#include <string.h>\nint s%d(const char* p) { return shared() + (int)strlen(p); }\n' \
    "$i" >"s$i.c"
done
printf '#include "shared.h"\n#include <string>\n#include <vector>\nint main() { std::vector<std::string> x{"a"}; return shared() + int(x.size()); }\n' \
  >main.cpp
for i in $(seq 1 60); do
  printf '#include "shared.h"\nint k%d(void) { return shared() * %d; }\n' "$i" "$i" >"k$i.c"
done
printf 'int broken(void) { return }\n' >bad.c

start
cp "$cache/index.vora" "$scratch/index-fresh"
for i in $(seq 1 6); do "$launch" gcc -g -Iinclude -c "s$i.c" -o "s$i.o"; done
"$launch" g++ -O2 -Iinclude -c main.cpp -o main.o
"$launch" ar rcs libs.a s1.o s2.o s3.o
"$launch" g++ -o app main.o libs.a
"$launch" gcc -c bad.c -o bad.o 2>/dev/null && exit 1
stop_cleanly
cp "$cache/index.vora" "$scratch/index-with-records"
cp "$cache/depgraph/depgraph.bin" "$scratch/depgraph-of-a-built-tree"

start
for i in $(seq 1 60); do "$launch" gcc -O2 -Iinclude -c "k$i.c" -o "k$i.o" >/dev/null 2>&1 & done
sleep 0.3
kill -9 "$pid"
wait "$pid" 2>/dev/null || true
pid=
wait || true
cp "$cache/index.vora" "$scratch/index-after-kill"

mkdir -p "$here/corpus/vora_open/real" "$here/corpus/snapshot/real"
cp "$scratch/index-fresh" "$scratch/index-with-records" "$scratch/index-after-kill" \
  "$here/corpus/vora_open/real/"
cp "$scratch/depgraph-of-a-built-tree" "$here/corpus/snapshot/real/"
chmod 644 "$here"/corpus/*/real/*
echo "capture_real_seeds: wrote 3 index files and a graph snapshot under $here/corpus/*/real"
