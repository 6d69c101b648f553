# Entry points: `make demo` (the main job) and `make test` (the test suite).
# Each installs what the build needs first (scripts/install-deps.sh).

BUILD      ?= build
BUILD32    ?= build-i686
BUILDSAN   ?= build-asan
BUILDTSAN  ?= build-tsan
BUILDFUZZ  ?= build-fuzz
SECONDS    ?= 60
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja
CTEST      := ctest --output-on-failure -j $(JOBS) --timeout 600

.PHONY: all deps build build32 test test64 test32 test-large sanitize tsan tsan-ci soak soak-tsan \
  fuzz demo \
  bench format clean install package

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(BUILD32)/build.ninja: | deps
	cmake -S . -B $(BUILD32) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 -DCMAKE_EXE_LINKER_FLAGS=-m32 \
	  -DCMAKE_SHARED_LINKER_FLAGS=-m32 -DCMAKE_MODULE_LINKER_FLAGS=-m32 \
	  -DKVX_GTEST_FROM_SOURCE=ON -DKVX_WITH_URING=OFF -DKVX_BUILD_BENCH=OFF

build32: deps $(BUILD32)/build.ninja
	cmake --build $(BUILD32) -j $(JOBS)

test64: build
	cd $(BUILD) && $(CTEST)

test32: build32
	cd $(BUILD32) && $(CTEST)

# The whole suite, on x86_64 and on i686.
test: test64 test32

# Tests too large for CI (files above 4 GiB); run before a release of the
# readers and writers they cover.
test-large: build
	$(BUILD)/bin/isomedia_large_test
	$(BUILD)/bin/wave_large_test
	$(BUILD)/bin/isowrite_large_test

$(BUILDSAN)/build.ninja: | deps
	cmake -S . -B $(BUILDSAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DKVX_SANITIZE=ON \
	  -DKVX_BUILD_BENCH=OFF

sanitize: deps $(BUILDSAN)/build.ninja
	cmake --build $(BUILDSAN) -j $(JOBS)
	cd $(BUILDSAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST)

# The suite once more built with ThreadSanitizer (GoogleTest built from
# source, so that its own threads are instrumented as well). Every report
# fails the test that caused it.
TSAN_ENV := TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 history_size=4"

$(BUILDTSAN)/build.ninja: | deps
	cmake -S . -B $(BUILDTSAN) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVX_TSAN=ON \
	  -DKVX_GTEST_FROM_SOURCE=ON -DKVX_BUILD_BENCH=OFF

tsan: deps $(BUILDTSAN)/build.ninja
	cmake --build $(BUILDTSAN) -j $(JOBS)
	cd $(BUILDTSAN) && $(TSAN_ENV) $(CTEST)

# The stress run of the public interface for SECONDS seconds (default 60),
# on the x86_64 build; `make soak-tsan` runs it built with ThreadSanitizer.
STRESS  := bin/stress_test --gtest_brief=1

soak: build
	cd $(BUILD) && KVX_STRESS_SECONDS=$(SECONDS) $(STRESS)

soak-tsan: deps $(BUILDTSAN)/build.ninja
	cmake --build $(BUILDTSAN) -j $(JOBS) --target stress_test
	cd $(BUILDTSAN) && KVX_STRESS_SECONDS=$(SECONDS) $(TSAN_ENV) $(STRESS)

# CI's ThreadSanitizer stage, sized for a two-core machine: the test programs
# of the parts that run threads (single, multi-file and write rings, the core
# with its start and stop, a host that leaves without a stop) built with
# ThreadSanitizer and run, then the stress run for SECONDS. `make tsan` is
# the whole suite.
TSAN_CI_TESTS := ring_state_test ring_worker_test ring_control_test moi_test writering_test \
  core_api_test core_internal_test exit_test
TSAN_CI_LABELS := ^($(subst $(eval) ,|,$(strip $(TSAN_CI_TESTS))))$$

tsan-ci: deps $(BUILDTSAN)/build.ninja
	cmake --build $(BUILDTSAN) -j $(JOBS) --target $(TSAN_CI_TESTS) stress_test
	cd $(BUILDTSAN) && $(TSAN_ENV) $(CTEST) -L '$(TSAN_CI_LABELS)'
	cd $(BUILDTSAN) && KVX_STRESS_SECONDS=$(SECONDS) $(TSAN_ENV) $(STRESS)

# Every fuzz target for SECONDS seconds (libFuzzer with clang, ASan and UBSan;
# a replay of the seed corpora without clang). See scripts/fuzz.sh.
fuzz: deps
	scripts/fuzz.sh $(BUILDFUZZ) $(SECONDS) $(JOBS)

# The micro-benchmarks of the library's hot paths (when Google Benchmark is
# installed); timing stays out of the test suite.
bench: build
	@test -x $(BUILD)/bin/kvx_micro_bench || { echo "bench: Google Benchmark not found" >&2; exit 1; }
	$(BUILD)/bin/kvx_micro_bench

# Installs into PREFIX (default /usr/local; DESTDIR is honoured).
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# The .deb of the installed tree (prefix /usr), in $(BUILD)/.
package: build
	cd $(BUILD) && cpack -G DEB

format:
	find include src plugins tools tests bench \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) \
	  -print0 | xargs -0 clang-format -i

clean:
	rm -rf $(BUILD) $(BUILD32) $(BUILDSAN) $(BUILDTSAN) $(BUILDFUZZ)

# `make demo`, the main job, comes with the command-line host.
-include tools/kvx/demo.mk
