# Thin wrapper over CMake. `make test` and `make demo` work on a fresh machine.
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60
PREFIX ?= /usr/local

.PHONY: all deps configure build test demo bench asan clang format-check format fuzz valgrind longrun install clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# The demo needs the tool only (its sample writer included), not the tests.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target l2swath_tool
	scripts/demo $(BUILD)

# The library, its headers and package files, and the tool, under PREFIX.
install: configure
	cmake --build $(BUILD) -j $(JOBS) --target l2swath l2swath_tool
	cmake --install $(BUILD) --prefix $(PREFIX)

bench:
	scripts/install-deps --bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DL2SWATH_BENCH=ON -DL2SWATH_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	scripts/bench build-bench

# Any sanitizer finding aborts (SIGABRT), also in the forked children of the tests, so
# a child check that expects an exit status sees a signal instead. Allocations the
# sanitizer cannot serve return NULL, so the library's own allocation failure path runs.
SAN_COMMON = halt_on_error=1:abort_on_error=1:disable_coredump=1:print_stacktrace=1
ASAN_OPTS ?= $(SAN_COMMON):detect_leaks=1:allocator_may_return_null=1:verify_asan_link_order=0:detect_stack_use_after_return=1
UBSAN_OPTS ?= $(SAN_COMMON)

asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DL2SWATH_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=$(ASAN_OPTS) UBSAN_OPTIONS=$(UBSAN_OPTS) \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp:print_suppressions=0 \
	  ctest --test-dir build-asan -j $(JOBS) --output-on-failure

# The whole suite built with clang (CC/CXX count at the first configure of build-clang).
clang:
	scripts/install-deps --clang
	CC=clang CXX=clang++ cmake -S . -B build-clang $(CMAKE_FLAGS)
	cmake --build build-clang -j $(JOBS)
	ctest --test-dir build-clang -j $(JOBS) --output-on-failure

# Layout of our C and C++ sources against .clang-format; `make format` rewrites them.
FORMAT_SOURCES = $(shell find include src platform tools tests bench fuzz python -name '*.c' -o -name '*.cpp' -o -name '*.h' | sort)

format-check:
	scripts/install-deps --format
	@echo "clang-format --dry-run --Werror: $(words $(FORMAT_SOURCES)) files"
	@clang-format --dry-run --Werror $(FORMAT_SOURCES)

format:
	scripts/install-deps --format
	clang-format -i $(FORMAT_SOURCES)

fuzz:
	scripts/install-deps --fuzz
	scripts/fuzz $(FUZZ_SECONDS)

valgrind:
	scripts/install-deps --valgrind
	cmake -S . -B build-vg -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build build-vg -j $(JOBS)
	scripts/valgrind-run build-vg

# 2000 granules in one process: resident memory after warm-up must stay flat.
longrun: build
	cmake --build $(BUILD) -j $(JOBS) --target l2_longrun
	$(BUILD)/tests/longrun/l2_longrun 2000
	tests/sh/many_granules.sh $(BUILD) 20000 1

clean:
	rm -rf build build-asan build-bench build-clang build-fuzz build-vg
