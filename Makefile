# make run   : install what is missing, build, run the worker
# make test  : install what is missing, build, run every test
# make test-windows : cross-build the host modules for Windows (MinGW-w64) and
#                     run their tests under Wine; part of `make test`
# make package      : the Debian package zent-gpu-worker_<version>_<arch>.deb in the
#                     build directory; `make test-package` checks it (part of `make test`)
# make demo         : the worker against the reference coordinator on loopback with a
#                     small queue, told in a few lines; `make test-demo` runs it with a
#                     time limit (part of `make test`)
# SANITIZE=address|thread builds into build-<sanitizer> and tests there
# (Linux only).
SANITIZE ?=
ifeq ($(SANITIZE),)
BUILD_DIR ?= build
else
BUILD_DIR ?= build-$(SANITIZE)
endif
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ARGS ?=

.PHONY: deps build run test test-windows package test-package demo-programs demo test-demo clean

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -DZENT_SANITIZE=$(SANITIZE)
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/zent-gpu-worker $(ARGS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
ifeq ($(SANITIZE),)
	@$(MAKE) --no-print-directory test-windows
	@$(MAKE) --no-print-directory test-package
	@$(MAKE) --no-print-directory test-demo
endif

test-windows: deps
	JOBS=$(JOBS) bash scripts/test-windows.sh build-windows

clean:
	rm -rf build build-address build-thread build-windows

# Only what the package installs is built (not the tests).
package: deps
	cmake -S . -B $(BUILD_DIR) -DZENT_SANITIZE=$(SANITIZE)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target zent-package-files
	cd $(BUILD_DIR) && cpack -G DEB

test-package: package
	bash scripts/test-package.sh $(BUILD_DIR)

# The two programs the demo runs, and nothing else.
demo-programs: deps
	cmake -S . -B $(BUILD_DIR) -DZENT_SANITIZE=$(SANITIZE)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target zent-gpu-worker zent-coordinator

# LLAMA_CLI_PATH=... MODEL_PATH=... add a llama job to the queue.
demo: demo-programs
	LLAMA_CLI_PATH="$(LLAMA_CLI_PATH)" MODEL_PATH="$(MODEL_PATH)" bash scripts/demo.sh $(BUILD_DIR)

test-demo: demo-programs
	bash scripts/test-demo.sh $(BUILD_DIR)
