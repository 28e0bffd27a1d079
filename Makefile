# Top-level entry points. `make test` and `make run` work on a fresh Debian
# machine: both install what is missing first.

JOBS        ?= $(shell nproc 2>/dev/null || echo 2)
ARGS        ?=
FUZZ_SECONDS ?= 600
TRIALS      ?= 3000
SEED        ?= 1
TORTURE_JOBS ?= 3
MINUTES     ?= 30
BUILD       := build
# ccache, when installed, makes rebuilds of unchanged sources free.
LAUNCHER    := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache,)

.PHONY: all deps test run demo bench fuzz release asan clean torture soak

all: release

deps:
	@scripts/install-deps

$(BUILD)/asan/CMakeCache.txt:
	cmake -S . -B $(BUILD)/asan $(LAUNCHER) -DCMAKE_BUILD_TYPE=Debug -DVANTOR_SANITIZE=ON \
	      -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"

asan: deps $(BUILD)/asan/CMakeCache.txt
	cmake --build $(BUILD)/asan -j$(JOBS)

$(BUILD)/release/CMakeCache.txt:
	cmake -S . -B $(BUILD)/release $(LAUNCHER) -DCMAKE_BUILD_TYPE=Release -DVANTOR_BENCH=ON

release: deps $(BUILD)/release/CMakeCache.txt
	cmake --build $(BUILD)/release -j$(JOBS)

test: asan
	cd $(BUILD)/asan && \
	  ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j$(JOBS) --timeout 600

run: release
	mkdir -p data
	$(BUILD)/release/vantor-node --data ./data --only tbk --stdio $(ARGS)

# An offline network of three nodes, web servers and a browser (as root).
demo:
	@BUILD=$(BUILD) JOBS=$(JOBS) scripts/demo

# Every benchmark runs, even after one fails; then the failures are listed.
# A program that could not run here exits 77: listed as skipped, and a
# failure when VANTOR_REQUIRE_ALL=1.
bench: release
	@failed=""; skipped=""; ran=0; for b in $(BUILD)/release/bench/bench_*; do \
	  [ -x "$$b" ] || continue; ran=$$((ran + 1)); echo "== $${b##*/}"; \
	  "$$b"; rc=$$?; if [ "$$rc" -eq 77 ]; then skipped="$$skipped $${b##*/}"; \
	  elif [ "$$rc" -ne 0 ]; then failed="$$failed $${b##*/}"; fi; done; \
	if [ "$$ran" -eq 0 ]; then echo "make bench: no benchmark programs built" >&2; exit 1; fi; \
	if [ -n "$$skipped" ]; then echo "make bench: skipped:$$skipped" >&2; \
	  case "$${VANTOR_REQUIRE_ALL:-0}" in ""|0) ;; *) failed="$$failed$$skipped";; esac; fi; \
	if [ -n "$$failed" ]; then echo "make bench: failed:$$failed" >&2; exit 1; fi; \
	if [ -n "$$skipped" ]; then echo "make bench: of $$ran benchmarks, all that were not skipped ran correctly"; \
	else echo "make bench: all $$ran benchmarks ran correctly"; fi

# Crash torture on the release build: TRIALS kills of a real node, each
# followed by a restart and a comparison with a fold that never crashed;
# TORTURE_JOBS worlds run side by side.
torture: deps $(BUILD)/release/CMakeCache.txt
	cmake --build $(BUILD)/release -j$(JOBS) --target vantor-torture
	$(BUILD)/release/tests/vantor-torture --trials $(TRIALS) --jobs $(TORTURE_JOBS) --seed $(SEED) --bin-dir $(abspath $(BUILD)/release)

# Soak on the release build: the demo network under continuous load for
# MINUTES (blocks with name operations and reorganisations, record updates,
# dnsperf at every node, HTTPS fetches, a node killed every few minutes).
# Prints its figures and the path of a plot; data and plot in $(BUILD)/soak.
soak: deps $(BUILD)/release/CMakeCache.txt
	cmake --build $(BUILD)/release -j$(JOBS) --target vantor-soak
	$(BUILD)/release/tests/vantor-soak --minutes $(MINUTES) --seed $(SEED) --out $(abspath $(BUILD)/soak) \
	  --bin-dir $(abspath $(BUILD)/release)

$(BUILD)/fuzz/CMakeCache.txt:
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)/fuzz $(LAUNCHER) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOR_FUZZ=ON

# Fails when any target finds a crash, leak or undefined behaviour; see
# scripts/fuzz-run for where logs and findings are kept.
fuzz: deps $(BUILD)/fuzz/CMakeCache.txt
	cmake --build $(BUILD)/fuzz -j$(JOBS)
	scripts/fuzz-run $(BUILD)/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD)

# The Debian package (debian/): built with the ordinary tools from a copy of
# this tree, so that dpkg-buildpackage's files land in $(BUILD)/deb and not
# beside the repository. No tests run inside the package build.
.PHONY: deb deb-check
deb: deps
	rm -rf $(BUILD)/deb
	mkdir -p $(BUILD)/deb/src
	tar --exclude=./$(BUILD) --exclude=./.git -cf - . | tar -xf - -C $(BUILD)/deb/src
	cd $(BUILD)/deb/src && DEB_BUILD_OPTIONS=parallel=$(JOBS) dpkg-buildpackage -b -us -uc
	@ls $(BUILD)/deb/*.deb

# Builds the package, then checks it as an operator meets it: lintian,
# installation, the unit template, the programs' help and manual pages, and
# a purge (as root; see scripts/deb-check).
deb-check: deb
	scripts/deb-check $(BUILD)/deb

# Mesh testbed (as root): NODES real nodes, each in a network namespace of
# its own, on a simulated internet (per-link delay, jitter, loss and rate),
# for MINUTES of load: first without adversaries, then with them (a tenth of
# the nodes). Prints the figures beside their targets; data and pictures in
# $(BUILD)/meshnet/clean and $(BUILD)/meshnet/adversaries.
NODES       ?= 100
.PHONY: meshnet
meshnet: deps $(BUILD)/release/CMakeCache.txt
	cmake --build $(BUILD)/release -j$(JOBS) --target vantor-meshnet
	$(BUILD)/release/tests/vantor-meshnet --nodes $(NODES) --minutes $(MINUTES) --seed $(SEED) --adversaries 0 \
	  --out $(abspath $(BUILD)/meshnet/clean) --bin-dir $(abspath $(BUILD)/release)
	$(BUILD)/release/tests/vantor-meshnet --nodes $(NODES) --minutes $(MINUTES) --seed $(SEED) \
	  --baseline $(abspath $(BUILD)/meshnet/clean/summary-t99) \
	  --out $(abspath $(BUILD)/meshnet/adversaries) --bin-dir $(abspath $(BUILD)/release)
