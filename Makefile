# Thin wrapper over CMake. `make test` and `make demo` work on a fresh machine.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build test demo bench asan fuzz valgrind install clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

demo: build
	scripts/demo $(BUILD)

bench:
	scripts/install-deps --bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DL2SWATH_BENCH=ON -DL2SWATH_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	scripts/bench build-bench

asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DL2SWATH_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan -j $(JOBS) --output-on-failure

fuzz:
	scripts/install-deps --fuzz
	scripts/fuzz $(FUZZ_SECONDS)

valgrind:
	scripts/install-deps --valgrind
	cmake -S . -B build-vg -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-vg -j $(JOBS)
	scripts/valgrind-run build-vg

clean:
	rm -rf build build-asan build-bench build-fuzz build-vg
