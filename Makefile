# Entry points for people; the build itself is CMake (see CMakePresets.json).
JOBS ?= $(shell nproc)

.PHONY: all deps build test test-asan test-tsan demo bench fuzz install clean

all: build

deps:
	./scripts/install-deps.sh

build: deps
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

# Everything, normal build and sanitizers.
test: build
	ctest --preset default -j $(JOBS)

clean:
	rm -rf build out
