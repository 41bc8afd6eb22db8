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
export MORVANE_MEDIA_DIR ?= $(HOME)/.cache/morvane/media
WERROR ?= $(if $(CI),ON,OFF)

.PHONY: setup ffmpeg build media demo test test-cpp test-python test-system-ffmpeg test-wheel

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

# Builds the wheel with its FFmpeg, installs it into a fresh venv and runs the tests on it.
test-wheel: setup
	MORVANE_WERROR=$(WERROR) scripts/test-wheel.sh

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
