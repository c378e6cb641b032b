# Build, test, benchmark and demo entry points. Each target installs what it
# needs on a fresh machine (Debian packages from tools/debian-packages.txt).

JOBS    ?= $(shell nproc)
CMAKE   ?= cmake
BUILD   := build
TBUILD  := build-test
FBUILD  := build-fuzz

# The makes that cmake --build runs inherit this: no "Entering/Leaving
# directory" line per sub-make; progress, errors and warnings still show.
MAKEFLAGS += --no-print-directory

.PHONY: all deps build test test-build fuzz fuzz-smoke bench demo clean

all: build

deps:
	@tools/install-deps tools/debian-packages.txt

build: deps
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DHX_TESTS=OFF
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test-build: deps
	$(CMAKE) -S . -B $(TBUILD) -DCMAKE_BUILD_TYPE=Debug -DHX_SANITIZE=ON
	$(CMAKE) --build $(TBUILD) -j $(JOBS)

# Any sanitizer report aborts the test that produced it, so it fails the run.
test: test-build fuzz-smoke
	cd $(TBUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

fuzz: deps
	CC=clang CXX=clang++ $(CMAKE) -S . -B $(FBUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHX_FUZZ=ON
	$(CMAKE) --build $(FBUILD) -j $(JOBS)

# A short fixed-seed run of every fuzz target, so regressions show in CI.
fuzz-smoke: fuzz
	@tools/fuzz-smoke $(FBUILD)/fuzz

bench: build
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DHX_TESTS=OFF
	$(CMAKE) --build $(BUILD) -j $(JOBS)
	@tools/run-benchmarks $(BUILD)

demo: build
	@tools/demo $(BUILD)

clean:
	rm -rf $(BUILD) $(TBUILD) $(FBUILD)
