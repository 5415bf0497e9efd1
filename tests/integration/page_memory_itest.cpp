// A page's very large bridge call: once it is answered, the process's memory is back where it was.
#include "support/process_status.hpp"
#include "support/shell_harness.hpp"
#include "support/web_view_script.hpp"

#include <gtest/gtest.h>

#include <iostream>

namespace quorel::test {
namespace {

TEST(PageMemory, LargeCallsLeaveTheProcessMemoryWhereItWas) {
#ifdef QUOREL_OWN_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
    ShellHarness harness;
    ASSERT_TRUE(harness.wait_for_load());
    // 50 MB of arguments; the event's payload is written out again as JSON text on a worker.
    auto large_call = [&] {
        const auto outcome = call_async_script(harness.web_view(),
                                               "const big = 'x'.repeat(50 * 1024 * 1024);"
                                               "await __SHELL__.event.emit('large', big); return true;",
                                               120s);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->value_or(""), "true");
    };
    // The first call sets up what stays for the rest of the run (message buffers, script heap).
    large_call();
    harness.run_for(1s);
    const long before = self_status("VmRSS");
    for (int i = 0; i < 3; ++i) large_call();
    harness.run_for(1s);
    const long after = self_status("VmRSS");
    std::cout << "resident memory around three 50 MB calls: " << before / 1024 << " MiB before, " << after / 1024
              << " MiB after" << std::endl;
    EXPECT_LT(after - before, 16 * 1024);
}

}  // namespace
}  // namespace quorel::test
