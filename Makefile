# make run   : install what is missing, build, run the worker
# make test  : install what is missing, build, run every test
# make windows : cross-build build-windows/zent-gpu-worker.exe (MinGW-w64,
#                static) with every module and the Windows tests
# make test-windows : make windows, then run the Windows tests under Wine
#                     (with a virtual display); part of `make test`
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

.PHONY: deps build run test windows test-windows clean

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
endif

windows: deps
	JOBS=$(JOBS) bash scripts/build-windows.sh build-windows

test-windows: deps
	JOBS=$(JOBS) bash scripts/test-windows.sh build-windows

clean:
	rm -rf build build-address build-thread build-windows
