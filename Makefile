# make test: everything from a fresh machine to a passing test run.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
JOBS ?= $(shell nproc)
DEBIAN_PACKAGES := g++ make cmake pkg-config libyaml-cpp-dev libgtest-dev libpcap-dev
CAPTURE ?= data/sample.pcap
export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)

.PHONY: all deps venv build cpp-test sanitize-test pytest test run bench clean dev dev-test

all: build

# Debian's own python3.13 (Debian 13) comes without its headers and without
# ensurepip: those are python3.13-dev and python3.13-venv. pyenv's has both.
deps:
	@pkgs="$(DEBIAN_PACKAGES)"; \
	case "$$(tools/find_python.sh 2>/dev/null)" in ""|/usr/bin/*) pkgs="$$pkgs python3.13 python3.13-dev python3.13-venv";; esac; \
	missing=""; for p in $$pkgs; do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -qq && apt-get install -y -qq $$missing; \
	fi

$(PY):
	"$$(tools/find_python.sh)" -m venv $(VENV)

venv: $(PY)
	@$(PY) -c 'import pybind11, scikit_build_core, numpy, pytest, cryptography, cryptography_vectors' 2>/dev/null || \
	  $(PY) -m pip install -q "pybind11>=3.0.2,<4" "scikit-build-core>=0.10" numpy pytest cryptography cryptography_vectors cmake ninja

build: deps venv
	$(PY) -m pip install -q --no-build-isolation --no-deps .

cpp-test: deps venv
	$(VENV)/bin/cmake -S . -B build/cpp -G Ninja -DCORVILAN_BUILD_TESTS=ON -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja
	$(VENV)/bin/cmake --build build/cpp
	cd build/cpp && $(abspath $(VENV))/bin/ctest --output-on-failure -j $(JOBS)

# The C++ tests again under AddressSanitizer and UBSan.
sanitize-test: deps venv
	$(VENV)/bin/cmake -S . -B build/asan -G Ninja -DCORVILAN_BUILD_TESTS=ON -DCORVILAN_SANITIZE=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja
	$(VENV)/bin/cmake --build build/asan
	cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(abspath $(VENV))/bin/ctest --output-on-failure -j $(JOBS)

pytest: build
	$(PY) -m pytest -q

test: build cpp-test sanitize-test
	$(PY) -m pytest -q

clean:
	rm -rf build

# Development build for one working copy: the module lands in $(DEV_BUILD)
# and tests run against it without installing (CORVILAN_MODULE_DIR).
DEV_BUILD ?= build/dev
dev: deps venv
	$(VENV)/bin/cmake -S . -B $(DEV_BUILD) -G Ninja -DCORVILAN_BUILD_MODULE=ON -DCORVILAN_BUILD_TESTS=ON \
	  -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) \
	  -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja
	$(VENV)/bin/cmake --build $(DEV_BUILD)

dev-test: dev
	cd $(DEV_BUILD) && $(abspath $(VENV))/bin/ctest --output-on-failure -j $(JOBS)
	CORVILAN_MODULE_DIR=$(abspath $(DEV_BUILD)) $(PY) -m pytest -q $(PYTEST_ARGS)

# The main job: the whole-file run over a capture (the bundled sample unless
# CAPTURE=path): its flow table, the feature dictionary of its largest flow
# and its counters. FILTER='tcp and port 443' filters, ROWS=all (or a number)
# lists more than 50 flows, PACKETS=1 prints the packet listing first.
run: build
	@$(PY) tools/flow_report.py "$(CAPTURE)" $(if $(FILTER),--filter '$(FILTER)') \
	  $(if $(ROWS),--rows '$(ROWS)') $(if $(filter-out 0 no,$(PACKETS)),--packets)

# Benchmarks (not tests): a generated capture of about a million packets in a
# temporary directory; our loops, the whole-file run and, side by side, the
# tools users pick today (tshark from Debian; nfstream and dpkt from PyPI in
# their own environment, $(PEERS_VENV)), each on one core, in BENCH_ROUNDS
# rounds given as medians and spreads. A peer that cannot be installed is
# skipped, and the benchmark says so.
BENCH_PACKETS ?= 1000000
BENCH_ROUNDS ?= 3
BENCH_CPU ?=
PEERS_VENV := .venv-peers
PEERS_PY := $(PEERS_VENV)/bin/python
# The peers' interpreter: our Python 3.13 unless another is named (a peer
# without wheels for it: PEERS_PYTHON=~/.pyenv/versions/3.12.1/bin/python).
PEERS_PYTHON ?= $$(tools/find_python.sh)
bench: build
	$(VENV)/bin/cmake -S . -B build/bench -G Ninja -DCORVILAN_BUILD_BENCH=ON -DCMAKE_MAKE_PROGRAM=$(abspath $(VENV))/bin/ninja
	$(VENV)/bin/cmake --build build/bench
	@command -v tshark >/dev/null || { export DEBIAN_FRONTEND=noninteractive; apt-get update -qq && apt-get install -y -qq tshark; } || \
	  echo "tshark could not be installed: its row is skipped"
	@[ -x $(PEERS_PY) ] || "$(PEERS_PYTHON)" -m venv $(PEERS_VENV) || \
	  echo "no environment for the Python peers: their rows are skipped"
	@for peer in nfstream dpkt; do \
	  [ -x $(PEERS_PY) ] || break; \
	  $(PEERS_PY) -c "import $$peer" 2>/dev/null || $(PEERS_PY) -m pip install -q $$peer || \
	    echo "$$peer could not be installed: its row is skipped"; \
	done
	@$(PY) bench/run_bench.py --packets $(BENCH_PACKETS) --rounds $(BENCH_ROUNDS) $(if $(BENCH_CPU),--cpu $(BENCH_CPU)) \
	  --native-dir build/bench/bench --peers-python $(PEERS_PY)
