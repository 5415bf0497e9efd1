// A page's many large bridge calls: once they are answered, the process's memory is back where it was.
#include "base/page_bounds.hpp"
#include "support/process_status.hpp"
#include "support/shell_harness.hpp"
#include "support/web_view_script.hpp"

#include <gtest/gtest.h>

#include <iostream>

namespace quorel::test {
namespace {

TEST(PageMemory, ManyNearBoundCallsLeaveTheProcessMemoryWhereItWas) {
    if (sanitizer_allocator) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
    ShellHarness harness;
    ASSERT_TRUE(harness.wait_for_load());
    // Emits whose argument text is just under the bound: each payload is parsed, written out
    // again as JSON text on a worker and delivered back to a listener of the page.
    ASSERT_TRUE(call_async_script(harness.web_view(),
                                  "window.__received = 0;"
                                  "await __SHELL__.event.listen('large', () => window.__received++); return true;"));
    auto large_calls = [&](int count) {
        const auto outcome = call_async_script(
            harness.web_view(),
            "const text = 'x'.repeat(" + std::to_string(bounds::max_argument_bytes) +
                " - 1 - JSON.stringify({event: 'large', payload: ''}).length);"
                "for (let i = 0; i < " + std::to_string(count) + "; i++) await __SHELL__.event.emit('large', text);"
                "return true;",
            120s);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->value_or(""), "true");
    };
    // The first calls set up what stays for the rest of the run (message buffers, script heap).
    large_calls(10);
    harness.run_for(1s);
    const long before = self_status("VmRSS");
    large_calls(100);
    ASSERT_TRUE(harness.run_until([&] { return harness.evaluate("window.__received").value_or("") == "110"; }));
    harness.run_for(1s);
    const long after = self_status("VmRSS");
    std::cout << "resident memory around 100 calls of 1 MiB: " << before / 1024 << " MiB before, " << after / 1024
              << " MiB after" << std::endl;
    EXPECT_LT(after - before, 16 * 1024);
}

}  // namespace
}  // namespace quorel::test
