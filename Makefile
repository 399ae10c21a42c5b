# make check   install deps, build, run every test, then the demo
# make demo    install deps, build the program alone, run korvel credentials get against the local tenant in a
#              private namespace
# make bench   korvel beside curl doing the same work, a two-handshake floor and korvel --version, interleaved
# make asan    the same tests in the AddressSanitizer + UndefinedBehaviorSanitizer build
# make release the optimised, stripped program as a package installs it: build-release/dist/bin/korvel
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
RELEASE_BUILD ?= build-release
# Every build made here treats warnings as errors; a packager's plain cmake build does not.
# CMAKE_ARGS adds options, e.g. make check BUILD=build-dynamic CMAKE_ARGS=-DKORVEL_DYNAMIC=ON
CMAKE_ARGS ?=
CONFIGURE = cmake -S . -G Ninja -DKORVEL_WERROR=ON $(CMAKE_ARGS)

.PHONY: deps build check demo bench asan release clean

deps:
	@scripts/install-deps

# Configured again when this file changes, so that a build folder made before follows its flags.
$(BUILD)/build.ninja: Makefile | deps
	$(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	@touch $@

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900
	KORVEL_BIN=$(abspath $(BUILD))/cli/korvel scripts/demo

# The demo runs the program and Python peers only, so it builds the program alone; make check builds the tests.
demo: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target korvel
	KORVEL_BIN=$(abspath $(BUILD))/cli/korvel scripts/demo

BENCH_RUNS ?= 30
# Measured on the program as it ships (make release).
bench: release
	KORVEL_BIN=$(abspath $(RELEASE_BUILD))/dist/bin/korvel scripts/demo --bench $(BENCH_RUNS)

$(ASAN_BUILD)/build.ninja: Makefile | deps
	$(CONFIGURE) -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE=ON
	@touch $@

asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

$(RELEASE_BUILD)/build.ninja: Makefile | deps
	$(CONFIGURE) -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF
	@touch $@

release: deps $(RELEASE_BUILD)/build.ninja
	cmake --build $(RELEASE_BUILD) -j $(JOBS)
	cmake --install $(RELEASE_BUILD) --prefix $(abspath $(RELEASE_BUILD))/dist --strip

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(RELEASE_BUILD)
