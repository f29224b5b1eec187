# vexlordb developer entry points.
#   make test   set up the machine, build, run the C++ and Python tests, then
#               the C++ tests again under AddressSanitizer and UBSan, and
#               under ThreadSanitizer
#   make demo   set up the machine, build, run examples/quickstart.py
#   make bench  build and run the benchmarks

BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
TSAN_DIR  ?= build-tsan
VENV      := .venv
PY        := $(CURDIR)/$(VENV)/bin/python
# CMake and Ninja come from .venv (requirements-dev.txt), not from the system.
CMAKE     := $(CURDIR)/$(VENV)/bin/cmake
CTEST     := $(CURDIR)/$(VENV)/bin/ctest
GENERATOR := -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

.PHONY: all setup configure build test ctest pytest sanitize tsan demo bench clean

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

# The Python tests run in $(JOBS) worker processes (pytest-xdist); each test
# gets its own temporary directory and databases, so they run in any order.
pytest: build
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) -m pytest -q -n $(JOBS) python/tests

# The C++ tests built with AddressSanitizer and UndefinedBehaviorSanitizer
# (no Python module: the interpreter is not built with the sanitizers).
# -Og, not -O1: with both sanitizers' checks in every function, g++ takes
# about twice as long at -O1 and this build was the longest stage of the run;
# every check is still there (fewer optimizations only leave more accesses
# to check), and line tables (-g1) keep the reports' stack traces readable.
sanitize: setup
	$(CMAKE) -S . -B $(ASAN_DIR) $(GENERATOR) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-Og -g1" \
	  -DVEXLORDB_SANITIZE=ON -DVEXLORDB_CHECKED_LOCKS=ON \
	  -DVEXLORDB_BUILD_PYTHON=OFF -DVEXLORDB_BUILD_BENCH=OFF \
	  -DPython_EXECUTABLE=$(PY) $(CMAKE_ARGS)
	$(CMAKE) --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  $(CTEST) --output-on-failure -j $(JOBS)

# The C++ tests built with ThreadSanitizer. libstdc++ 12's
# std::atomic<std::shared_ptr> guards its pointer with a lock bit that
# ThreadSanitizer cannot see, so races reported inside it are suppressed
# (tsan.supp); nothing else is. Thread leaks are not reported: a forked
# child inherits the parent's threads as finished-but-unjoined, and leaves
# them so by design (base/fork.h).
tsan: setup
	$(CMAKE) -S . -B $(TSAN_DIR) $(GENERATOR) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
	  -DVEXLORDB_SANITIZE_THREAD=ON -DVEXLORDB_CHECKED_LOCKS=ON \
	  -DVEXLORDB_BUILD_PYTHON=OFF -DVEXLORDB_BUILD_BENCH=OFF \
	  -DPython_EXECUTABLE=$(PY) $(CMAKE_ARGS)
	$(CMAKE) --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 report_thread_leaks=0 suppressions=$(CURDIR)/tsan.supp" \
	  $(CTEST) --output-on-failure -j $(JOBS)

test: ctest pytest sanitize tsan

demo: build
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR)/python $(PY) examples/quickstart.py

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR)
