# make run   : install what is missing, build, run the worker
# make test  : install what is missing, build, run every test
# make windows      : the whole worker for Windows, build-windows/zent-gpu-worker.exe
#                     (MinGW-w64, static), against the libraries scripts/windows-deps.sh
#                     cross-builds from Debian's sources into a cache outside the clone
# make test-windows : make windows, then every Windows test program and the worker's
#                     whole life under Wine; part of `make test`
# make package      : the Debian package zent-gpu-worker_<version>_<arch>.deb in the
#                     build directory; `make test-package` checks it (part of `make test`)
# make installer [SIGN_CERT=cert.pem SIGN_KEY=key.pem SIGN_TS=url] : the Windows setup
#                     zent-gpu-worker-setup-<version>.exe (NSIS) around
#                     build-windows/zent-gpu-worker.exe, the worker, uninstaller and setup
#                     signed (Authenticode) with that certificate and time-stamped, each
#                     signature checked, or said to be unsigned (scripts/sign-exe.sh
#                     lists SIGN_PKCS11_MODULE and the other signing settings);
#                     `make test-installer` signs with a throwaway certificate, checks
#                     every signature, installs, updates and uninstalls it under Wine
#                     (part of `make test`)
# make demo         : the worker against the reference coordinator on loopback with a
#                     small queue, told in a few lines; `make test-demo` runs it with a
#                     time limit (part of `make test`)
# make uninstall    : removes what `make run` wrote: the sign-in entry that starts this
#                     build's worker, and config.yaml, logs/, work/ and timeshare.log
#                     beside it; worker.key (identity and payout address) stays
# make soak [SOAK_HANDOVERS=1000] [SOAK_WARMUP=25] [SOAK_JOBS=llama|blender] : the
#                     worker's memory, threads and descriptors over many hand-overs
#                     between idle work and paid jobs (a benchmark, not part of make test)
# SANITIZE=address|thread builds into build-<sanitizer> and tests there
# (Linux only). TESTS=regex builds and runs only the tests whose names
# match.
# make fuzz FUZZ_SECONDS=N [FUZZ_TARGETS=regex] [FUZZ_RUNS=M] : runs each fuzz
#   target N s, or until it has tried M inputs when that comes first
# make test-fuzz : replays each fuzz corpus and fuzzes briefly; part of
#                  `make test`
SANITIZE ?=
ifeq ($(SANITIZE),)
BUILD_DIR ?= build
else
BUILD_DIR ?= build-$(SANITIZE)
endif
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ARGS ?=
TESTS ?=
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
FUZZ_RUNS ?= 0
FUZZ_CXX ?= clang++-16
SOAK_HANDOVERS ?= 1000
SOAK_WARMUP ?= 25
SOAK_JOBS ?= llama
# make installer's Authenticode certificate and key (PEM, or the key in a
# PKCS#11 token) and the RFC 3161 time-stamping service a signature needs;
# none given: the setup is unsigned. scripts/sign-exe.sh says what each means.
SIGN_CERT ?=
SIGN_KEY ?=
SIGN_TS ?=
SIGN_TIMESTAMP_URL ?=
SIGN_NO_TIMESTAMP ?=
SIGN_CA ?=
SIGN_TS_CA ?=
SIGN_PKCS11_MODULE ?=
SIGN_PKCS11_ENGINE ?=
SIGN_PKCS11_PIN ?=
# Configures a Linux build against the HTTP(S)-only libcurl that
# scripts/linux-deps.sh builds once per machine (cached outside the clone).
CONFIGURE = curl_prefix=$$(bash scripts/linux-deps.sh) && cmake -S . -DZENT_CURL_PREFIX="$$curl_prefix"

.PHONY: deps build run test windows test-windows fuzz-build fuzz test-fuzz package test-package installer test-installer demo-programs demo test-demo soak uninstall clean

deps:
	@bash scripts/install-deps.sh

build: deps
	$(CONFIGURE) -B $(BUILD_DIR) -DZENT_SANITIZE=$(SANITIZE)
ifeq ($(TESTS),)
	cmake --build $(BUILD_DIR) -j $(JOBS)
else
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $$(cd $(BUILD_DIR) && ctest -N -R '$(TESTS)' | sed -n 's/^ *Test *#[0-9]*: //p')
endif

run: build
	./$(BUILD_DIR)/zent-gpu-worker $(ARGS)

# Each step says when it starts, so a slow run shows where its time went.
STEP = @echo "make test: $(1) at $$(date +%T)"
test: build
	$(call STEP,the Linux suite)
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(if $(TESTS),-R '$(TESTS)')
ifeq ($(SANITIZE),)
	$(call STEP,the fuzz targets)
	@$(MAKE) --no-print-directory test-fuzz
	$(call STEP,the Windows half)
	@$(MAKE) --no-print-directory test-windows
	$(call STEP,the installer)
	@$(MAKE) --no-print-directory test-installer
	$(call STEP,the Debian package)
	@$(MAKE) --no-print-directory test-package
	$(call STEP,the demo)
	@$(MAKE) --no-print-directory test-demo
endif

windows: deps
	JOBS=$(JOBS) bash scripts/build-windows.sh build-windows

test-windows: deps
	LINUX_BUILD_DIR=$(BUILD_DIR) JOBS=$(JOBS) bash scripts/test-windows.sh build-windows

# The fuzz build: every module with Clang, ASan+UBSan and libFuzzer's hooks.
fuzz-build: deps
	$(CONFIGURE) -B build-fuzz -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DZENT_FUZZ=ON -DZENT_SANITIZE=address -DZENT_TESTS=OFF
	cmake --build build-fuzz -j $(JOBS) --target fuzz

fuzz: fuzz-build
	bash scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS) '$(FUZZ_TARGETS)' $(FUZZ_RUNS)

test-fuzz: fuzz-build
	cd build-fuzz && ctest --output-on-failure -j $(JOBS) -L fuzz

uninstall:
	bash scripts/uninstall.sh $(BUILD_DIR)

clean:
	rm -rf build build-address build-thread build-windows build-fuzz

# Only what the package installs is built (not the tests).
package: deps
	$(CONFIGURE) -B $(BUILD_DIR) -DZENT_SANITIZE=$(SANITIZE)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target zent-package-files
	cd $(BUILD_DIR) && cpack -G DEB

test-package: package
	bash scripts/test-package.sh $(BUILD_DIR)

installer: deps
	SIGN_CERT="$(SIGN_CERT)" SIGN_KEY="$(SIGN_KEY)" SIGN_TS="$(SIGN_TS)" SIGN_TIMESTAMP_URL="$(SIGN_TIMESTAMP_URL)" \
	  SIGN_NO_TIMESTAMP="$(SIGN_NO_TIMESTAMP)" SIGN_CA="$(SIGN_CA)" SIGN_TS_CA="$(SIGN_TS_CA)" \
	  SIGN_PKCS11_MODULE="$(SIGN_PKCS11_MODULE)" SIGN_PKCS11_ENGINE="$(SIGN_PKCS11_ENGINE)" \
	  SIGN_PKCS11_PIN="$(SIGN_PKCS11_PIN)" \
	  bash scripts/build-installer.sh build-windows/zent-gpu-worker.exe build-windows

# After the Windows worker's build (test-windows builds it) and the Linux
# build, whose reference coordinator the installed worker registers with.
test-installer: deps
	bash scripts/test-installer.sh build-windows $(BUILD_DIR)

# The programs the demo runs, and nothing else: the worker, the coordinator
# and the idle work's mirror with the tests' substitute miner.
demo-programs: deps
	$(CONFIGURE) -B $(BUILD_DIR) -DZENT_SANITIZE=$(SANITIZE)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target zent-gpu-worker zent-coordinator zent-demo-idlework

# LLAMA_CLI_PATH=... MODEL_PATH=... add a llama job to the queue.
demo: demo-programs
	LLAMA_CLI_PATH="$(LLAMA_CLI_PATH)" MODEL_PATH="$(MODEL_PATH)" bash scripts/demo.sh $(BUILD_DIR)

test-demo: demo-programs
	bash scripts/test-demo.sh $(BUILD_DIR)

# The soak benchmark: built with the tests' substitutes, run once, figures on
# standard output (about a quarter of an hour for the default 1,025 hand-overs).
soak: deps
	$(CONFIGURE) -B $(BUILD_DIR) -DZENT_SANITIZE=$(SANITIZE)
	cmake --build $(BUILD_DIR) -j $(JOBS) --target zent-soak
	ZENT_BUILD_DIR=$(abspath $(BUILD_DIR)) ZENT_SOURCE_DIR=$(CURDIR) \
	  ./$(BUILD_DIR)/tools/zent-soak $(SOAK_HANDOVERS) $(SOAK_WARMUP) $(SOAK_JOBS)
