# Every target sets up what it needs on a fresh machine: a virtual environment in .venv and the
# project installed into it with its test extras.
PYTHON ?= python3
VENV ?= .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip
BUILD_TYPE ?= Release

.PHONY: demo test install bench asan clean

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PIP) install --quiet --upgrade pip
	$(PIP) install --quiet "scikit-build-core>=0.8" cmake ninja

install: $(PY)
	$(PIP) install --quiet --no-build-isolation -C cmake.build-type=$(BUILD_TYPE) ".[test]"

test: install
	$(VENV)/bin/pytest -q

# The benchmark suite (bench/run.py): every workload under every profiler, fresh processes,
# interleaved rounds; prints a table and writes bench/results/latest.json. BENCH_ARGS passes options.
BENCH_ARGS ?= --instructions
bench: $(PY)
	$(PIP) install --quiet --no-build-isolation -C cmake.build-type=$(BUILD_TYPE) ".[test,bench]"
	$(PY) bench/run.py $(BENCH_ARGS)

demo: install
	@bash examples/demo.sh $(VENV)

clean:
	rm -rf build $(VENV) .quor
