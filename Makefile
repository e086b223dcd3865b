# The two set-up commands of the README, plus the benchmarks. Each starts with the install script.
JOBS ?= $(shell nproc)
DAEMON := build/release/src/kestrum-daemon/kestrum-daemon

.PHONY: deps run test bench fuzz format clean

deps:
	@bash scripts/install-deps.sh

# The daemon and kestrum-launch, the client a build puts in front of its lines (README, "Building
# through the daemon").
run: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target kestrum-daemon kestrum-launch
	exec $(DAEMON) --foreground

# The ci build compiles every target, the benchmarks too (so that none rots unseen); it runs
# the tests only.
test: deps
	cmake --preset ci
	cmake --build --preset ci -j $(JOBS)
	ctest --preset ci
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan

bench:
	@bash scripts/install-deps.sh --bench
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	bash bench/run.sh build/bench/bench

# Each fuzz target for 10^7 mutated inputs, or for FUZZ_SECONDS seconds when that is set; a
# failing input is saved into the target's corpus under tests/fuzz/corpus/.
FUZZ_RUNS ?= 10000000
FUZZ_TARGETS := frame snapshot legacy_meta vora_open
fuzz: deps
	cmake --preset ci
	cmake --build --preset ci -j $(JOBS) --target fuzz_all
	for name in $(FUZZ_TARGETS); do \
	  build/ci/tests/fuzz/fuzz_$$name --runs $(FUZZ_RUNS) --seed $${FUZZ_SEED:-$$(date +%s)} \
	    --corpus tests/fuzz/corpus/$$name --corpus tests/fuzz/corpus/$$name/real \
	    --save tests/fuzz/corpus/$$name || exit 1; \
	done

format:
	find src tests bench -name '*.[ch]pp' | xargs clang-format -i

clean:
	rm -rf build
