# vexlordb developer entry points.
#   make test   set up the machine, build, run the C++ and Python tests
#   make demo   set up the machine, build, run examples/quickstart.py
#   make bench  build and run the benchmarks

BUILD_DIR ?= build
VENV      := .venv
PY        := $(CURDIR)/$(VENV)/bin/python
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

.PHONY: all setup configure build test ctest pytest demo bench clean

all: build

setup:
	@scripts/setup

$(BUILD_DIR)/build.ninja: CMakeLists.txt | setup
	$(VENV)/bin/cmake -S . -B $(BUILD_DIR) -G Ninja \
	  -DCMAKE_BUILD_TYPE=Release \
	  -DVEXLORDB_WERROR=ON -DVEXLORDB_CHECKED_LOCKS=ON \
	  -DPython_EXECUTABLE=$(PY) $(CMAKE_ARGS)

configure: setup $(BUILD_DIR)/build.ninja

build: configure
	$(VENV)/bin/cmake --build $(BUILD_DIR) -j $(JOBS)

ctest: build
	cd $(BUILD_DIR) && $(CURDIR)/$(VENV)/bin/ctest --output-on-failure -j $(JOBS)

pytest: build
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) -m pytest -q python/tests

test: ctest pytest

demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) examples/quickstart.py

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD_DIR)
