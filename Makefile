# Two commands set up a fresh Debian 12 machine: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Lets a fresh clone in another folder reuse the compiler cache of this machine.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# Room for the default, sanitizer and fuzz builds together: with less, each
# build evicts the others' objects and every run compiles them again.
export CCACHE_MAXSIZE := 20G

.PHONY: deps configure build run test soak bench clean format \
        test-asan test-tsan fuzz-build fuzz-replay fuzz

deps:
	@bash scripts/install-deps
	@bash scripts/install-frontend-deps

configure: deps
	@cmake --preset default >/dev/null

build: configure
	@cmake --build --preset default -j $(JOBS)

run: build
	./build/src/zelqa $(ARGS)

# The test command starts what the tests need itself: a virtual display for the
# window tests and a private session bus for the credential-store tests.
test: build
	@bash scripts/run-tests

# The long series in full (kills at random points), with fresh seeds where
# a series draws them; `make test` runs a seeded few of each.
SOAK_TESTS ?= FaultTrials|DurableFilesUnderKill
soak: build
	@ZELQA_SOAK=1 bash scripts/run-tests -R '$(SOAK_TESTS)'

bench: build
	@bash scripts/install-bench-deps
	@bash scripts/run-benchmarks

# The tests again in sanitizer builds of the whole tree, each in its own
# folder: ASan with UBSan over the unit, peer, keyring and fuzz labels, TSan
# over unit and peer (tests/sanitizers/ says what is suppressed and why).
test-asan test-tsan: test-%:
	@bash scripts/install-deps sanitizers
	@bash scripts/install-frontend-deps
	@cmake --preset $* >/dev/null
	@cmake --build --preset $* -j $(JOBS)
	@bash scripts/run-tests --preset $*

# The fuzz targets of tests/fuzz/ built with clang 16 and libFuzzer (ASan and
# UBSan on): `make fuzz-replay` runs each seed corpus once, `make fuzz` fuzzes
# each target for FUZZ_SECONDS (default 600) and keeps what it finds in
# build-fuzz/found/.
FUZZ_SECONDS ?= 600
fuzz-build:
	@bash scripts/install-deps fuzz
	@CC=clang-16 CXX=clang++-16 cmake -S tests/fuzz -B build-fuzz -G Ninja \
	  -DZELQA_FUZZ_SECONDS=$(FUZZ_SECONDS) >/dev/null
	@cmake --build build-fuzz -j $(JOBS)

fuzz-replay: fuzz-build
	@ctest --test-dir build-fuzz --output-on-failure -j $(JOBS)

fuzz: fuzz-build
	@for target in $$(cd tests/fuzz && ls corpus); do \
	  cmake --build build-fuzz --target fuzz_run_$$target || exit 1; \
	done

clean:
	rm -rf build build-asan build-tsan build-fuzz

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i
