# Front for the two everyday commands:
#   make run   - build and run the varstore tool on its default image
#   make test  - build and run every test (include layer check, normal build,
#                ASan+UBSan build, freestanding check of the driver images,
#                fuzz smoke runs); the normal build also builds the PE32+ images,
#                runs the black-box suites against them and prints the SMM stack
#                high-water mark
#   make soak  - the long power-cut campaign: 50 seeds per tearing mode (each
#                torn state checked once) and a second cut in the recovery of
#                every first one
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

soak: all
	cd $(BUILD) && VARSTORE_SOAK=1 ./varstore_tests --gtest_filter='*PowerCut*:*PowerLoss*:ReclaimVerify.*:FlashStore*:MirrorTest.*:*SetVariableStore.*' | grep -E '^\[ power-cut \]|FAILED|PASSED'

bench: all
	./$(BUILD)/varstore_bench

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD) build-freestanding build-images
