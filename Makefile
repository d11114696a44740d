# Entry points for people; the build itself is CMake (see CMakePresets.json).
JOBS ?= $(shell nproc)
# Tests wait on sockets, pipes and players as much as they compute: twice
# as many as there are CPUs keep both busy.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))

.PHONY: all deps build test test-default test-sanitize test-package \
        test-fuzz-smoke fuzz-build demo bench bench-gst bench-batch bench-py bench-tool fuzz install clean

all: build

deps:
	./scripts/install-deps.sh

# `build` uses what is installed; `demo` and `test` install what is missing
# first (Debian packages, through scripts/install-deps.sh).
build:
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

# --- test: every suite; each section below supplies its part ---
test: deps
	$(MAKE) test-default test-sanitize test-package test-fuzz-smoke

test-default: build
	ctest --preset default -j $(TEST_JOBS)

# --- demo: the command-line tool on the bundled sample ---
demo: deps
	$(MAKE) build
	build/default/tools/sorvel/sorvel split -y samples/sample.264 -o out/
	@echo; head -n 3 out/desc.jsonl; echo
	build/default/tools/sorvel/sorvel info out/main.264

# --- robustness: sanitizer suites, fuzz smoke, fuzz for FUZZ_SECONDS ---
# The whole suite under ASan+UBSan (leaks included), then the threads test
# under ThreadSanitizer; each in its own build directory.
test-sanitize: deps
	cmake --preset asan -DSORVEL_BUILD_BENCH=OFF
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(TEST_JOBS)
	cmake --preset tsan -DSORVEL_BUILD_BENCH=OFF -DSORVEL_BUILD_TOOLS=OFF
	cmake --build --preset tsan -j $(JOBS) --target sorvel_thread_tests
	ctest --preset tsan -L threads

FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 20
FUZZ_TARGETS ?= api_sequence differential tool_input mux_roundtrip

fuzz-build: deps
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS) $(addprefix --target sorvel_fuzz_,$(FUZZ_TARGETS))

test-fuzz-smoke: fuzz-build
	fuzz/run.sh $(FUZZ_SMOKE_SECONDS) build/fuzz $(FUZZ_TARGETS)

fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_SECONDS) build/fuzz $(FUZZ_TARGETS)

# --- bench: benchmarks, table and chart in docs/performance.md ---
BENCH_DIR := build/bench
BENCH_FLAGS ?= --benchmark_repetitions=9 --benchmark_min_time=0.25 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
BENCH_CMD = $(BENCH_DIR)/bench/sorvel_bench $(BENCH_DIR)/fixtures $(BENCH_FLAGS) \
  --benchmark_out=$(BENCH_DIR)/results.json --benchmark_out_format=json
# Then the whole-process rows (the tool, the plugin, the Python package,
# preview) against their peers, each script appending its rows with their
# goals to rows.jsonl; report.py writes one table of every row. About 15 min.
BENCH_ROWS := $(BENCH_DIR)/rows.jsonl
SORVEL_BIN := build/default/tools/sorvel/sorvel
bench: deps
	mkdir -p $(BENCH_DIR)
	cut -d' ' -f1-3 /proc/loadavg >$(BENCH_DIR)/load-before
	rm -f $(BENCH_ROWS)
	cmake --preset bench -DSORVEL_BUILD_TOOLS=OFF
	cmake --build --preset bench -j $(JOBS) --target sorvel_bench sorvel_mux_bench
	/usr/bin/python3 bench/make-fixtures.py $(BENCH_DIR)/fixtures
	$(BENCH_CMD)
	$(BENCH_DIR)/bench/sorvel_mux_bench $(BENCH_DIR)/fixtures $(BENCH_FLAGS) \
	  --benchmark_out=$(BENCH_DIR)/mux.json --benchmark_out_format=json > /dev/null
	/usr/bin/python3 bench/mux_report.py $(BENCH_DIR)/mux.json | tee $(BENCH_DIR)/mux.md
	bench/profile.sh $(BENCH_DIR)/bench/sorvel_bench $(BENCH_DIR)/fixtures h264/1080p_I h265/1080p_720p h264/dense \
	  > $(BENCH_DIR)/profile.md
	$(MAKE) build
	bench/raw-rows.sh --rounds 11 --rows $(BENCH_ROWS) $(SORVEL_BIN) | tee $(BENCH_DIR)/raw-rows.md
	bench/tool-rows.sh --rounds 9 --rows $(BENCH_ROWS) $(SORVEL_BIN) | tee $(BENCH_DIR)/tool-rows.md
	/usr/bin/python3 gst/bench/overhead.py --sorvel $(SORVEL_BIN) --plugin-dir build/default/gst/plugin \
	  --rounds 9 --rows $(BENCH_ROWS) | tee $(BENCH_DIR)/gst-rows.md
	{ /usr/bin/python3 python/bench/split_bench.py --sorvel $(SORVEL_BIN) --stream real --mib 1024 --rounds 9 \
	    --goal 1.5 --rows $(BENCH_ROWS) && echo && \
	  /usr/bin/python3 python/bench/split_bench.py --sorvel $(SORVEL_BIN) --stream sample --mib 256 --rounds 9 \
	    --goal 2 --rows $(BENCH_ROWS); } | tee $(BENCH_DIR)/py-rows.md
	bench/preview-row.sh --rounds 9 --rows $(BENCH_ROWS) $(SORVEL_BIN) | tee $(BENCH_DIR)/preview-row.md
	cut -d' ' -f1-3 /proc/loadavg >$(BENCH_DIR)/load-after
	/usr/bin/python3 bench/report.py $(BENCH_DIR)/results.json docs/performance.md docs/performance.png \
	  --profile $(BENCH_DIR)/profile.md --command "make bench  # $(BENCH_CMD)" --rows $(BENCH_ROWS) \
	  --load-before "$$(cat $(BENCH_DIR)/load-before)" --load-after "$$(cat $(BENCH_DIR)/load-after)" \
	  --details "bench/raw-rows.sh --rounds 11"=$(BENCH_DIR)/raw-rows.md \
	  "bench/tool-rows.sh --rounds 9"=$(BENCH_DIR)/tool-rows.md \
	  "gst/bench/overhead.py --rounds 9"=$(BENCH_DIR)/gst-rows.md \
	  "python/bench/split_bench.py --rounds 9 (--stream real --mib 1024, then --stream sample --mib 256)"=$(BENCH_DIR)/py-rows.md \
	  "bench/preview-row.sh --rounds 9"=$(BENCH_DIR)/preview-row.md

# The same 64-input batch on 1, 2 and 4 Dask workers against one by one
bench-batch: deps
	$(MAKE) build
	/usr/bin/python3 bench/batch-scale.py --sorvel build/default/tools/sorvel/sorvel --work build/bench-batch

# sorveldemux against identity in the same gst-launch-1.0 pipeline
bench-gst: deps
	$(MAKE) build
	/usr/bin/python3 gst/bench/overhead.py --sorvel build/default/tools/sorvel/sorvel \
	  --plugin-dir build/default/gst/plugin --rounds 9

# The Python package against the tool: 1080p frames, then the sample's small
# ones (~815 bytes)
bench-py: deps
	$(MAKE) build
	/usr/bin/python3 python/bench/split_bench.py --stream real --mib 1024 --rounds 9 --goal 1.5
	/usr/bin/python3 python/bench/split_bench.py --stream sample --mib 256 --rounds 9 --goal 2

# the tool on MP4 inputs against ffmpeg -c copy, whole processes;
# BENCH_AGAINST=OTHER_SORVEL times another build in the same rounds
bench-tool: deps
	$(MAKE) build
	bench/tool-rows.sh build/default/tools/sorvel/sorvel $(if $(BENCH_AGAINST),--against $(BENCH_AGAINST))

# --- packaging: install (PREFIX=/usr/local by default), consumer builds ---
PREFIX ?= /usr/local

test-package: build
	JOBS=$(JOBS) tests/package/run.sh build/default

install: build
	cmake --install build/default --prefix $(PREFIX)

clean:
	rm -rf build out
