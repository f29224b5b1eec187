# vexlordb developer entry points.
#   make test   set up the machine, build, run the C++ and Python tests, then
#               the C++ tests again under AddressSanitizer and UBSan
#   make demo   set up the machine, build, run examples/quickstart.py
#   make bench  build and run the benchmarks

BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
VENV      := .venv
PY        := $(CURDIR)/$(VENV)/bin/python
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

.PHONY: all setup configure build test ctest pytest sanitize demo bench clean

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

# The C++ tests built with AddressSanitizer and UndefinedBehaviorSanitizer
# (no Python module: the interpreter is not built with the sanitizers).
sanitize: setup
	$(VENV)/bin/cmake -S . -B $(ASAN_DIR) -G Ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
	  -DVEXLORDB_SANITIZE=ON -DVEXLORDB_CHECKED_LOCKS=ON \
	  -DVEXLORDB_BUILD_PYTHON=OFF -DVEXLORDB_BUILD_BENCH=OFF \
	  -DPython_EXECUTABLE=$(PY) $(CMAKE_ARGS)
	$(VENV)/bin/cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $(CURDIR)/$(VENV)/bin/ctest --output-on-failure -j $(JOBS)

test: ctest pytest sanitize

demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) examples/quickstart.py

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR)
