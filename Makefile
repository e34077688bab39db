# make run   - install what is missing, build (Release) and start meshval on port 8755
# make test  - install what is missing, build with warnings as errors and run every test
# make bench - build (Release) and run the benchmarks

BUILD := build
JOBS := $(shell nproc)

.PHONY: run test bench setup build clean

setup:
	./scripts/setup

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DMESHVAL_WERROR=ON
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/meshval

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	./bench/run $(BUILD)

clean:
	rm -rf $(BUILD)
