// The main of every benchmark without one of its own. As every program of the
// product, it binds its libraries at start, so the programs a benchmark starts
// inherit LD_BIND_NOW=1 and start as they do under the application.
#include <benchmark/benchmark.h>

#include "corvanthel/foundation/library_binding.hpp"

int main(int argc, char** argv) {
    corvanthel::bind_libraries_at_start(argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
