// The helper's benchmark, run where the benchmarks are built: the sanitizer
// build leaves them out.
#include "corvanthel/foundation/process.hpp"
#include "loader_record.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace corvanthel::protected_p256 {
namespace {

namespace fs = std::filesystem;

// The helper's benchmark starts the helper as the account service does, with
// LD_BIND_NOW set, though the benchmark was started without it: its figures are
// the product's, not a helper running itself again on every call.
TEST(HelperBenchmark, StartsTheHelperBoundAsTheProductDoes) {
    const fs::path bench = fs::path(CORVANTHEL_BINARY_DIR) / "bench/helper_bench";
    if (!fs::exists(bench)) {
        GTEST_SKIP() << "the benchmarks are not built (CORVANTHEL_BENCHMARKS=OFF)";
    }
    testing::LoaderRecord record;
    auto ran = run_process({.program = bench,
                            .args = {"--benchmark_filter=BM_HelperDescribe/"},
                            .timeout = std::chrono::seconds(120),
                            .environment = record.environment()});
    ASSERT_TRUE(ran && ran->success()) << (ran ? ran->stdout_text + ran->stderr_text : "");
    EXPECT_TRUE(record.started_bound("corvanthel-protected-p256-helper"));
}

} // namespace
} // namespace corvanthel::protected_p256
