# Two commands do everything: `make run` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
# The short run inside `make test`, per target.
FUZZ_TEST_SECONDS ?= 10
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
RUN_ARGS   ?=

# Without a display there is no browser to open.
ifeq ($(strip $(DISPLAY)$(WAYLAND_DISPLAY)$(filter Darwin,$(shell uname -s))),)
NO_OPEN := --no-open
endif

.PHONY: all setup configure build run test test-fast test-asan fuzz fuzz-build test-fuzz bench format clean

all: build

setup:
	@./tools/setup.sh

$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

configure: setup $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/tarnwheel2 $(NO_OPEN) $(RUN_ARGS)

test-fast: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# Unit tests again under AddressSanitizer and UBSan; the JavaScriptCore worker tests stay in the normal run.
test-asan: setup
	@[ -f $(ASAN_BUILD)/build.ninja ] || cmake -S . -B $(ASAN_BUILD) -G Ninja -DTW_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -LE 'e2e|code|ui'

test: test-fast test-asan test-fuzz

# Coverage-guided fuzzing (clang 19's libFuzzer with ASan and UBSan): one target per decoder of
# outside input, FUZZ_SECONDS each; one line per target with executions, coverage and findings.
fuzz-build: setup
	@[ -f $(FUZZ_BUILD)/build.ninja ] || CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZ_BUILD) -G Ninja \
	  -DTW_LIBFUZZER=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	./tests/fuzz/run_libfuzzer.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) 1

test-fuzz: fuzz-build
	./tests/fuzz/run_libfuzzer.sh $(FUZZ_BUILD) $(FUZZ_TEST_SECONDS) $(JOBS)

bench: configure
	cmake --build $(BUILD) -j $(JOBS) --target tarnwheel2 benches
	./bench/run.sh $(BUILD)

format:
	find src tests bench spindrel -name '*.cpp' -o -name '*.h' 2>/dev/null | xargs -r clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
