# Entry points for people; the build itself is CMake (see CMakePresets.json).
JOBS ?= $(shell nproc)

.PHONY: all deps build test test-default test-sanitize test-package \
        test-fuzz-smoke demo bench fuzz install clean

all: build

deps:
	./scripts/install-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

# --- test: every suite; each section below supplies its part ---
test: test-default test-sanitize test-package test-fuzz-smoke

test-default: build
	ctest --preset default -j $(JOBS)

# --- demo: the command-line tool on the bundled sample ---
demo: build

# --- robustness: sanitizer suites, fuzz smoke, fuzz for FUZZ_SECONDS ---
test-sanitize: deps

test-fuzz-smoke: deps

fuzz: deps

# --- bench: benchmarks, table and chart in docs/performance.md ---
bench: deps

# --- packaging: install (PREFIX=/usr/local by default), consumer builds ---
PREFIX ?= /usr/local

test-package: build
	JOBS=$(JOBS) tests/package/run.sh build/default

install: build
	cmake --install build/default --prefix $(PREFIX)

clean:
	rm -rf build out
