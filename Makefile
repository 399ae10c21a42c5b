# make check   install deps, build, run every test, then the demo
# make demo    install deps, build, run korvel credentials get against the local tenant in a private namespace
# make bench   korvel beside curl doing the same work, a two-handshake floor and korvel --version, interleaved
# make asan    the same tests in the AddressSanitizer + UndefinedBehaviorSanitizer build
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan

.PHONY: deps build check demo bench asan clean

deps:
	@scripts/install-deps

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900
	KORVEL_BIN=$(abspath $(BUILD))/cli/korvel scripts/demo

demo: build
	KORVEL_BIN=$(abspath $(BUILD))/cli/korvel scripts/demo

BENCH_RUNS ?= 30
bench: build
	KORVEL_BIN=$(abspath $(BUILD))/cli/korvel scripts/demo --bench $(BENCH_RUNS)

$(ASAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON

asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
