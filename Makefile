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

.PHONY: setup ffmpeg build media demo test test-cpp test-python test-system-ffmpeg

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

test: test-cpp test-python test-system-ffmpeg
