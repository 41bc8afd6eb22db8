# make demo    set everything up, build the module and run the example on the bundled clip
# make test    set everything up and run the whole test suite (what CI runs)
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
CTEST := $(VENV)/bin/ctest
FFMPEG_PREFIX = $(shell scripts/build-ffmpeg.sh --prefix)
# One build folder per FFmpeg build: CMake caches what pkg-config found.
BUILD_DIR = build/$(notdir $(FFMPEG_PREFIX))
# Test media are made at test time and kept between runs.
export MORVANE_MEDIA_DIR ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/morvane/media
WERROR ?= $(if $(CI),ON,OFF)

.PHONY: setup ffmpeg build media check-media demo test test-cpp test-python test-system-ffmpeg test-wheel

setup:
	scripts/setup-debian.sh
	scripts/setup-venv.sh

ffmpeg: setup
	scripts/build-ffmpeg.sh

# Builds the module against the project's FFmpeg and installs it into the venv.
build: ffmpeg
	PKG_CONFIG_PATH=$(FFMPEG_PREFIX)/lib/pkgconfig MORVANE_WERROR=$(WERROR) \
	  $(PY) -m pip install -q --no-build-isolation --no-deps -C build-dir=$(BUILD_DIR)/module .

demo: build
	$(PY) -m pip install -q -r examples/requirements.txt
	$(PY) examples/demo.py $(ARGS)

# Every clip of the test media catalogue, which the C++ tests read too.
media: setup
	$(PY) tests/media.py > /dev/null

# The catalogue made on two cores and on all, compared byte for byte (in temporary folders).
check-media: setup
	scripts/check-media.sh

test-cpp: ffmpeg media
	PKG_CONFIG_PATH=$(FFMPEG_PREFIX)/lib/pkgconfig $(CMAKE) -S . -B $(BUILD_DIR)/cpp -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja \
	  -DMORVANE_MODULE=OFF -DMORVANE_TESTS=ON -DMORVANE_WERROR=$(WERROR) -DMORVANE_MEDIA_DIR=$(MORVANE_MEDIA_DIR)
	$(CMAKE) --build $(BUILD_DIR)/cpp
	$(CTEST) --test-dir $(BUILD_DIR)/cpp --output-on-failure

test-python: build
	$(PY) -m pytest -q

# The same Python tests against the distribution's FFmpeg, in a venv of their own.
test-system-ffmpeg: setup
	MORVANE_WERROR=$(WERROR) scripts/test-system-ffmpeg.sh

# Builds the wheel with its FFmpeg, installs it into a fresh venv and runs the tests on it;
# WHEEL_PYTHON=3.10 (or an interpreter's path) builds it for another CPython than the venv's.
test-wheel: setup
	MORVANE_WERROR=$(WERROR) scripts/test-wheel.sh $(if $(WHEEL_PYTHON),--python $(WHEEL_PYTHON))

# A wheel for each supported CPython the machine has (scripts/pythons.sh), each tested in a
# fresh venv of its own Python; they are left in build/wheels/.
wheels: setup
	set -e; for python in $$(scripts/pythons.sh | cut -d' ' -f2-); do \
	  MORVANE_WERROR=$(WERROR) scripts/test-wheel.sh --python "$$python"; \
	done
	ls build/wheels/*.whl
.PHONY: wheels

test: test-cpp test-python test-system-ffmpeg test-wheel

# What the examples and the stub checks need from PyPI; the Python tests run them too.
examples-deps: setup
	$(PY) -m pip install -q -r examples/requirements-check.txt

# The type stub against what pybind11-stubgen makes of the installed module, and mypy
# --strict on the examples.
check-stubs: build examples-deps
	$(PY) -m pytest -q tests/test_stubs.py

test-python: examples-deps
.PHONY: examples-deps check-stubs

# Reliability. `make fuzz` fuzzes the session for FUZZ_SECONDS (libFuzzer, clang, ASan and
# UBSan); `make sanitize` runs the Python tests, the bad-input corpus included, against a
# build of the module with ASan and UBSan; `make leaks` runs 1,000 open-read-destroy
# cycles under LeakSanitizer and checks the module's resident size from Python.
# `make stress` repeats the scenarios a hostile pipeline makes, forks at any moment of a
# session and exits while daemon threads decode, STRESS times over (40 forks and 8 exits
# each), then the exits STRESS_ASAN times over under ASan and UBSan (whose allocator can
# hang a forked child by itself): about five minutes on 2 cores.
STRESS ?= 15
STRESS_ASAN ?= 6
STRESS_FORKS = tests/test_fork.py::test_forks_at_any_moment_of_a_session_never_hang_a_child
STRESS_EXITS = tests/test_threads.py::test_the_process_exits_cleanly_while_daemon_threads_decode
stress: build
	MORVANE_STRESS=$(STRESS) $(PY) -m pytest -q $(STRESS_FORKS) $(STRESS_EXITS)
	MORVANE_STRESS=$(STRESS_ASAN) MORVANE_WERROR=$(WERROR) scripts/sanitize.sh $(STRESS_EXITS)

FUZZ_SECONDS ?= 180
fuzz: ffmpeg
	scripts/fuzz.sh $(FUZZ_SECONDS)

sanitize: ffmpeg
	MORVANE_WERROR=$(WERROR) scripts/sanitize.sh

leaks: ffmpeg build
	scripts/leaks.sh
.PHONY: fuzz sanitize leaks stress

# Performance: `make bench` measures the module against FFmpeg's decoder alone
# (benchmarks/limit.c) and against PyAV, in a venv of its own; benchmarks/README.md.
# ARGS go to benchmarks/bench.py, e.g. ARGS="--rounds 5 --only seq,open".
# torchcodec (the sources workload's other peer) gets a venv of its own with the Python
# for which the CPU build of torch it pins lies on this machine's disk; without that
# Python the table leaves torchcodec out.
BENCH_PEER := benchmarks/.venv-pyav
TORCHCODEC_PEER := benchmarks/.venv-torchcodec
TORCHCODEC_PYTHON ?= python3.11
bench: build
	test -x $(BENCH_PEER)/bin/python || $(PY) -m venv $(BENCH_PEER)
	$(BENCH_PEER)/bin/python -m pip install -q -r benchmarks/requirements-peer.txt
	if command -v $(TORCHCODEC_PYTHON) >/dev/null; then \
	  test -x $(TORCHCODEC_PEER)/bin/python || $(TORCHCODEC_PYTHON) -m venv $(TORCHCODEC_PEER); \
	  $(TORCHCODEC_PEER)/bin/python -m pip install -q -r benchmarks/requirements-torchcodec.txt; fi
	$(PY) benchmarks/bench.py $(ARGS)
.PHONY: bench
