# The two commands of the README, and a few helpers around them.
#   make run    install what is missing, build an optimised program, start it
#   make test   install what is missing, build, run every test
BUILD ?= build
# `make run` builds apart from the tests' build: optimised, without the tests.
RUN_BUILD ?= build-run
JOBS ?= $(shell nproc)
# The end-to-end runs mostly wait on a browser, so the tests run a few more
# at once than there are cores: the unit tests fill the time they wait.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))
CMAKE_FLAGS ?=
# Let ccache share its results between checkouts in different folders.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: run test build setup bench clean

setup:
	@bash scripts/setup.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(RUN_BUILD)/build.ninja:
	cmake -S . -B $(RUN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLEN_BUILD_TESTS=OFF $(CMAKE_FLAGS)

run: setup $(RUN_BUILD)/build.ninja
	cmake --build $(RUN_BUILD) -j $(JOBS) --target dunmir
	$(RUN_BUILD)/desktop/dunmir

test: build
	@bash scripts/check-programs.sh
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

bench: setup
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLEN_BUILD_BENCH=ON
	cmake --build build-bench -j $(JOBS)

clean:
	rm -rf $(BUILD) $(RUN_BUILD) build-bench
