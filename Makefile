# The two set-up commands of the README, plus the benchmarks. Each starts with the install script.
JOBS ?= $(shell nproc)
DAEMON := build/release/src/kestrum-daemon/kestrum-daemon

.PHONY: deps run test bench format clean

deps:
	@bash scripts/install-deps.sh

run: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS) --target kestrum-daemon
	exec $(DAEMON) --foreground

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

format:
	find src tests bench -name '*.[ch]pp' | xargs clang-format -i

clean:
	rm -rf build
