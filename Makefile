# vexlordb developer entry points.
#   make test   set up the machine, build, run the C++ and Python tests, then
#               the C++ tests again under AddressSanitizer and UBSan
#   make demo   set up the machine, build, run examples/quickstart.py
#   make bench  build and run the benchmarks

BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
VENV      := .venv
PY        := $(CURDIR)/$(VENV)/bin/python
# CMake and Ninja come from .venv (requirements-dev.txt), not from the system.
CMAKE     := $(CURDIR)/$(VENV)/bin/cmake
CTEST     := $(CURDIR)/$(VENV)/bin/ctest
GENERATOR := -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

.PHONY: all setup configure build test ctest pytest sanitize demo bench clean

all: build

setup:
	@scripts/setup

$(BUILD_DIR)/build.ninja: CMakeLists.txt | setup
	$(CMAKE) -S . -B $(BUILD_DIR) $(GENERATOR) \
	  -DCMAKE_BUILD_TYPE=Release \
	  -DVEXLORDB_WERROR=ON -DVEXLORDB_CHECKED_LOCKS=ON \
	  -DPython_EXECUTABLE=$(PY) $(CMAKE_ARGS)

configure: setup $(BUILD_DIR)/build.ninja

build: configure
	$(CMAKE) --build $(BUILD_DIR) -j $(JOBS)

ctest: build
	cd $(BUILD_DIR) && $(CTEST) --output-on-failure -j $(JOBS)

pytest: build
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) -m pytest -q python/tests

# The C++ tests built with AddressSanitizer and UndefinedBehaviorSanitizer
# (no Python module: the interpreter is not built with the sanitizers).
sanitize: setup
	$(CMAKE) -S . -B $(ASAN_DIR) $(GENERATOR) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
	  -DVEXLORDB_SANITIZE=ON -DVEXLORDB_CHECKED_LOCKS=ON \
	  -DVEXLORDB_BUILD_PYTHON=OFF -DVEXLORDB_BUILD_BENCH=OFF \
	  -DPython_EXECUTABLE=$(PY) $(CMAKE_ARGS)
	$(CMAKE) --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $(CTEST) --output-on-failure -j $(JOBS)

test: ctest pytest sanitize

demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) examples/quickstart.py

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR)
