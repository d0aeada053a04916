# Front for the two everyday commands:
#   make run   - build and run the varstore tool on its default image
#   make test  - build and run every test (include layer check, normal build,
#                ASan+UBSan build, freestanding check of the driver images,
#                fuzz smoke runs); the normal build also builds the PE32+ images,
#                runs the black-box suites against them and prints the SMM stack
#                high-water mark
#   make soak  - the long power-cut campaign: 50 seeds per tearing mode (each
#                torn state checked once) and a second cut in the recovery of
#                every first one, in SOAK_SHARDS processes (default JOBS)
JOBS ?= $(shell nproc)
BUILD ?= build
SAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")

.PHONY: all run test check-layers test-normal test-sanitize check-freestanding images fuzz-smoke soak bench clean

all: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo

# Builds the tool alone, not the tests and benchmarks.
run: $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target varstore
	./$(BUILD)/varstore $(ARGS)

test: check-layers check-freestanding images fuzz-smoke test-sanitize test-normal

# ctest hides what passing tests print: the campaign totals are read back from its log.
test-normal: all
	cd $(BUILD) && { ctest --output-on-failure -j $(JOBS); s=$$?; python3 ../tools/campaign-totals.py Testing/Temporary/LastTest.log; exit $$s; }
	@if [ -f $(BUILD)/images/VarStoreSmm.efi ]; then \
	  cat $(BUILD)/images/*.sha256; \
	  ./$(BUILD)/varstore_tests --gtest_filter='ImageMachine.DeepestRequestStaysWithinTheSmmStack' | grep 'high-water'; \
	fi

test-sanitize:
	cmake -S . -B $(SAN_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DVARSTORE_SANITIZE=ON -DVARSTORE_BENCH=OFF
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

check-layers:
	tools/check-layers.sh

check-freestanding:
	tools/firmware/check-freestanding.sh

images:
	tools/firmware/build-images.sh

fuzz-smoke:
	cmake -S . -B $(FUZZ_BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DVARSTORE_FUZZ=ON -DVARSTORE_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	tools/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The soak runs as SOAK_SHARDS test processes side by side; their totals are summed.
SOAK_SHARDS ?= $(JOBS)
SOAK_FILTER := *PowerCut*:*PowerLoss*:ReclaimVerify.*:FlashStore*:MirrorTest.*:*SetVariableStore.*
soak: all
	cd $(BUILD) && rm -f soak-*.log && s=0 && pids="" && \
	for i in $$(seq 0 $$(($(SOAK_SHARDS) - 1))); do \
	  VARSTORE_SOAK=1 GTEST_TOTAL_SHARDS=$(SOAK_SHARDS) GTEST_SHARD_INDEX=$$i \
	    ./varstore_tests --gtest_filter='$(SOAK_FILTER)' > soak-$$i.log 2>&1 & pids="$$pids $$!"; \
	done; \
	for p in $$pids; do wait $$p || s=1; done; \
	grep -hE '^\[ power-cut \]|FAILED|PASSED' soak-*.log | grep -v '\] all scenarios:'; \
	cat soak-*.log | python3 ../tools/campaign-totals.py /dev/stdin; exit $$s

bench: all
	./$(BUILD)/varstore_bench

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD) build-freestanding build-images
