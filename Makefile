# Two commands do all set-up:
#   make run    build the tool and run the usage example on the simulated card
#   make test   build and run every test (plain, ASan+UBSan, TSan, fuzzing, VM)
BUILD ?= build/release

.PHONY: run build test clean

build:
	tools/install-deps.sh build
	cmake -S . -B $(BUILD) -G Ninja -DCANTEST_TESTS=OFF
	cmake --build $(BUILD)

run: build
	$(BUILD)/driver/cantest 16 0 3 0x1400 2 3 10 1000

test:
	tools/test-all.sh

clean:
	rm -rf build
