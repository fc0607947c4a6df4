# Every target sets up what it needs on a fresh machine: a virtual environment in .venv and the
# project installed into it with its test extras. `make test PYTHON=python3.13` does the same for
# another interpreter in a virtual environment of its own (.venv-3.13), so builds never mix.
PYTHON ?= python3
ifeq ($(origin PYTHON),command line)
VENV ?= .venv-$(shell $(PYTHON) -c 'import sys; print("%d.%d" % sys.version_info[:2])')
else
VENV ?= .venv
endif
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
BUILD_TYPE ?= Release
# Written once the environment is complete: a .venv without it (a set-up that was interrupted or
# failed) is made again from scratch instead of being reused.
READY = $(VENV)/.quor-ready

.PHONY: demo test install bench asan format lint clean

$(READY):
	@$(PYTHON) -c 'import sys; sys.exit(not (3, 11) <= sys.version_info[:2] <= (3, 13))' 2>/dev/null || { \
		echo "quor needs CPython 3.11, 3.12 or 3.13, but $(PYTHON) is $$($(PYTHON) -V 2>&1 || echo 'not found'); run: make $(MAKECMDGOALS) PYTHON=python3.11" >&2; \
		exit 1; }
	$(PYTHON) -m venv --clear $(VENV)
	$(PIP) install --quiet --upgrade pip
	$(PIP) install --quiet "scikit-build-core>=0.8" cmake ninja
	@touch $(READY)

$(PY): $(READY)

install: $(READY)
	$(PIP) install --quiet --no-build-isolation -C cmake.build-type=$(BUILD_TYPE) ".[test,lint]"

test: install
	$(VENV)/bin/pytest -q

# The benchmark suite (bench/run.py): every workload under every profiler, fresh processes,
# interleaved rounds; prints a table and writes bench/results/latest.json. BENCH_ARGS passes options.
BENCH_ARGS ?= --instructions
bench: $(READY)
	$(PIP) install --quiet --no-build-isolation -C cmake.build-type=$(BUILD_TYPE) ".[test,bench]"
	$(PY) bench/run.py $(BENCH_ARGS)

demo: install
	@bash examples/demo.sh $(VENV)

# The whole test suite against a build with AddressSanitizer and UndefinedBehaviorSanitizer, in its
# own virtual environment. The sanitizer runtimes are preloaded into the (uninstrumented)
# interpreter; leak detection is off because CPython keeps memory until exit by design, and
# PYTHONMALLOC=malloc makes every Python object a separate allocation the sanitizer can watch.
ASAN_VENV ?= .venv-asan
ASAN_PRELOAD = $(shell $(CXX) -print-file-name=libasan.so):$(shell $(CXX) -print-file-name=libubsan.so)

asan:
	$(MAKE) --no-print-directory VENV=$(ASAN_VENV) $(ASAN_VENV)/.quor-ready
	$(ASAN_VENV)/bin/python -m pip install --quiet --no-build-isolation -C cmake.build-type=Debug \
		-C cmake.define.QUOR_SANITIZE=ON -C build-dir=build/asan ".[test]"
	LD_PRELOAD="$(ASAN_PRELOAD)" PYTHONMALLOC=malloc \
		ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_init_order=1 \
		UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		$(ASAN_VENV)/bin/pytest -q $(PYTEST_ARGS)

# Apply .clang-format to the extension's C++ sources and the C++ test programs.
format: $(READY)
	$(PIP) install --quiet clang-format
	$(VENV)/bin/clang-format -i src/*.cpp src/*.hpp tests/cpp/*.cpp tests/native/*.cpp

# The Python sources' format, lint and types (settings in pyproject.toml; `ruff format .` applies
# the format).
lint: install
	$(VENV)/bin/ruff format --check .
	$(VENV)/bin/ruff check .
	$(VENV)/bin/mypy

clean:
	rm -rf build .venv .venv-3.* $(ASAN_VENV) .quor
