# SPDX-License-Identifier: GPL-3.0-or-later
# Copyright (C) 2026 The setzirn developers
# Thin front door over CMake. `make` builds build/setzirn; `make check` runs the
# whole suite twice (plain, then under AddressSanitizer and UBSan), ending any
# test that hangs after TEST_TIMEOUT seconds; `make demo` builds the tool and
# the simulator alone (in build-demo/) and updates boards of a simulated rack; `make install PREFIX=DIR` installs
# that same build, without the tests (default /usr/local, DESTDIR honoured); `make package` makes the Debian
# packages in build/; `make bench` measures full updates of every board type
# and the test suite, and writes reports/performance.md; `make ansible` builds
# the Ansible collection zirn.boards into build/.
BUILD      ?= build
BUILD_SAN  ?= build-sanitize
BUILD_DEMO ?= build-demo
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
PREFIX     ?= /usr/local
BUILD_FUZZ ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_CHECK_SECONDS ?= 20
BUILD_BENCH ?= build-bench
BENCH_RUNS  ?= 5
TEST_TIMEOUT ?= 600

ANSIBLE_GALAXY ?= /usr/bin/ansible-galaxy
ANSIBLE_PLAYBOOK ?= /usr/bin/ansible-playbook

.PHONY: all deps deps-demo deps-ansible build build-tool check check-plain check-sanitize demo install package clean bench ansible

all: build

deps:
	@sh tools/install-deps.sh check

deps-demo:
	@sh tools/install-deps.sh demo

deps-ansible:
	@sh tools/install-deps.sh ansible

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

check: check-plain check-sanitize check-fuzz

check-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout $(TEST_TIMEOUT)

check-sanitize: deps
	cmake -S . -B $(BUILD_SAN) -DZIRN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS) >/dev/null
	cmake --build $(BUILD_SAN) -j $(JOBS)
	cd $(BUILD_SAN) && ctest --output-on-failure -j $(JOBS) --timeout $(TEST_TIMEOUT)

# The tool, the simulator and their manual pages, and nothing else: no test,
# benchmark or fuzz target, and a configuration without the test suite, whose
# packages it does not install. The demo runs it, `make install` installs it.
DEMO_TARGETS = setzirn zirnsim zirnsim_preload manpages

build-tool: deps-demo
	cmake -S . -B $(BUILD_DEMO) -DZIRN_TESTS=OFF $(CMAKE_ARGS) >/dev/null
	cmake --build $(BUILD_DEMO) -j $(JOBS) --target $(DEMO_TARGETS)

demo: build-tool
	sh tools/demo.sh $(BUILD_DEMO)

install: build-tool
	cmake --install $(BUILD_DEMO) --prefix $(PREFIX)

package: build
	cd $(BUILD) && cpack -G DEB

# The collection's tarball, beside the packages: build/zirn-boards-VERSION.tar.gz.
ansible: deps-ansible
	mkdir -p $(BUILD)
	$(ANSIBLE_GALAXY) collection build ansible --output-path $(BUILD) --force

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_DEMO) $(BUILD_BENCH) $(BUILD_FUZZ)

# Not part of `check`: it takes some minutes. The benchmarks run from a
# release build of their own; the suite's time is that of the plain build,
# run with ctest's time-out at the limit a test must keep.
bench: build
	cmake -S . -B $(BUILD_BENCH) -DCMAKE_BUILD_TYPE=Release -DZIRN_TESTS=OFF $(CMAKE_ARGS) >/dev/null
	cmake --build $(BUILD_BENCH) -j $(JOBS) --target setzirn zirnsim zirnsim_preload zirn_request_bench zirn_update_bench zirn_library_floor
	rm -f $(BUILD_BENCH)/ansible-cost.txt
	if [ -x $(ANSIBLE_PLAYBOOK) ]; then /usr/bin/python3 tests/ansible/plant_cost.py \
	    --setzirn $(BUILD_BENCH)/setzirn --zirnsim $(BUILD_BENCH)/zirnsim \
	    --preload $(BUILD_BENCH)/libzirnsim.so --collection ansible \
	    --runs $(BENCH_RUNS) --output $(BUILD_BENCH)/ansible-cost.txt; fi
	$(BUILD_BENCH)/zirn_update_bench --setzirn $(BUILD_BENCH)/setzirn \
	    --library-floor $(BUILD_BENCH)/zirn_library_floor \
	    --preload $(BUILD_BENCH)/libzirnsim.so --request-bench $(BUILD_BENCH)/zirn_request_bench \
	    --suite-build $(BUILD) --ansible-cost $(BUILD_BENCH)/ansible-cost.txt \
	    --jobs $(JOBS) --runs $(BENCH_RUNS) --output reports/performance.md

.PHONY: fault-matrix fuzz fuzz-build check-fuzz

# Every board kind under every fault the simulator injects, end to end;
# writes the table of what the tool does: reports/fault-matrix.md.
fault-matrix: build
	ZIRN_FAULT_MATRIX_DOC=$(CURDIR)/reports/fault-matrix.md $(BUILD)/fault_matrix

# The libFuzzer targets (clang, AddressSanitizer and UBSan), each run for
# FUZZ_SECONDS; `check` runs them for FUZZ_CHECK_SECONDS from the seeds.
fuzz-build: deps
	cmake -S . -B $(BUILD_FUZZ) -DCMAKE_CXX_COMPILER=clang++ -DZIRN_FUZZ=ON -DZIRN_SANITIZE=ON \
	    -DZIRN_TESTS=OFF $(CMAKE_ARGS) >/dev/null
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_command_line fuzz_reports fuzz_engines fuzz_records

fuzz: fuzz-build
	sh fuzz/run.sh $(BUILD_FUZZ) $(FUZZ_SECONDS) keep

check-fuzz: fuzz-build
	sh fuzz/run.sh $(BUILD_FUZZ) $(FUZZ_CHECK_SECONDS)
