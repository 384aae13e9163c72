# Two commands set up a fresh Debian 12 machine: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Lets a fresh clone in another folder reuse the compiler cache of this machine.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: deps configure build run test bench clean format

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

bench: build
	@bash scripts/install-bench-deps
	@bash scripts/run-benchmarks

clean:
	rm -rf build

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i
