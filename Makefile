# Developer entry points. Every target sets up what the machine lacks first (idempotent).
#   make demo     set up, build, and run the demo on the bundled sample model
#   make test     set up, build, and run the whole test suite (C++ and Python)
#   make asan     C++ tests under AddressSanitizer + UndefinedBehaviorSanitizer (Debug)
#   make tsan     C++ tests under ThreadSanitizer (Debug); the longest history of accesses, so that
#                 the earlier access of a report in an uninstrumented library keeps its stack and
#                 meets its suppression (tools/tsan.supp)
#   make fuzz     build the libFuzzer targets and run each for FUZZ_SECONDS
#   make wheel    build an abi3 manylinux wheel into dist/
#   make wheel-test  build the wheel, install it in a fresh virtual environment, smoke-test it
SHELL := /bin/bash
ROOT := $(abspath .)
VENV := $(ROOT)/.venv
PY := $(VENV)/bin/python
BUILD := $(ROOT)/build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60

.PHONY: setup build demo test asan tsan fuzz wheel wheel-test clean

setup:
	@bash scripts/setup.sh

build: setup
	@mkdir -p $(BUILD) && cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRENLOW_FAULT_INJECTION=ON \
		-DPython_EXECUTABLE=$(PY) -DBRENLOW_PYTHON_EXECUTABLE=$(PY) > $(BUILD)/configure.log 2>&1 \
		|| { cat $(BUILD)/configure.log; exit 1; }
	@cmake --build $(BUILD) -j $(JOBS)

demo: build
	@PYTHONPATH=$(BUILD)/stage $(PY) examples/demo.py

test: build
	@cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS)
	@BRENLOW_BUILD_DIR=$(BUILD) PYTHONPATH=$(BUILD)/stage $(PY) -m pytest -q tests

asan: setup
	@cmake -S . -B $(ROOT)/build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRENLOW_SANITIZE=ON \
		-DBRENLOW_PYTHON=OFF -DBRENLOW_PYTHON_EXECUTABLE=$(PY) > /dev/null
	@cmake --build $(ROOT)/build-asan -j $(JOBS)
	@cd $(ROOT)/build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure --no-tests=error -j $(JOBS)

tsan: setup
	@cmake -S . -B $(ROOT)/build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRENLOW_TSAN=ON \
		-DBRENLOW_PYTHON=OFF -DBRENLOW_PYTHON_EXECUTABLE=$(PY) > /dev/null
	@cmake --build $(ROOT)/build-tsan -j $(JOBS)
	@cd $(ROOT)/build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 history_size=7 suppressions=$(ROOT)/tools/tsan.supp" ctest --output-on-failure --no-tests=error -j $(JOBS)

fuzz: setup
	@JOBS=$(JOBS) bash scripts/fuzz.sh $(FUZZ_SECONDS)

wheel: setup
	@JOBS=$(JOBS) bash scripts/wheel.sh

wheel-test: wheel
	@bash scripts/check_wheel.sh

clean:
	rm -rf $(BUILD) $(ROOT)/build-asan $(ROOT)/build-tsan $(ROOT)/build-fuzz dist
