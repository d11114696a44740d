# Entry points for people; the build itself is CMake (see CMakePresets.json).
JOBS ?= $(shell nproc)

.PHONY: all deps build test demo bench fuzz install clean

all: build

deps:
	./scripts/install-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

# --- test: every suite (owner sections below add to it) ---
test: build
	ctest --preset default -j $(JOBS)

# --- demo: the command-line tool on the bundled sample ---
demo: build

# --- bench: benchmarks, table and chart in docs/performance.md ---
bench: deps

# --- fuzz: each fuzz target for FUZZ_SECONDS ---
fuzz: deps

# --- install: PREFIX=/usr/local by default ---
install: build

clean:
	rm -rf build out
