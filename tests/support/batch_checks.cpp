#include "tests/support/batch_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "app/disk_dump_app.h"
#include "platform/kernel/report.h"
#include "tests/support/window_driver.h"

namespace pelmo_test {

int DriveBatch(CDiskDumpApp* app, const std::function<void(int)>& hook, int maxSteps) {
    // Execute as the main window's command, and each call as the loop's
    // step, each with its own reasons, as the program's loop runs them.
    {
        const platform::ReasonScope command;
        app->Execute();
    }
    // A batch that has not ended after maxSteps calls and two minutes is
    // stuck; a busy machine alone makes the calls many, not the batch stuck.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int step = 1;
    for (; app->GetRunState() == Dumping &&
           (step < maxSteps || std::chrono::steady_clock::now() < deadline);
         ++step) {
        if (hook) hook(step);
        {
            const platform::ReasonScope reasons(platform::ReasonScope::Step);
            app->OnIdle(step);
        }
        if (step % 32 == 0) ProcessEvents();
    }
    return step;
}

uint64_t CopiedPrefix(const std::vector<uint8_t>& now, const std::vector<uint8_t>& before,
                      const std::vector<uint8_t>& source, uint64_t start, uint64_t length) {
    EXPECT_EQ(now.size(), before.size()) << "the destination disk changed size";
    // The range is cut to the shorter disk, so the comparison stays inside both buffers.
    const uint64_t end = std::min<uint64_t>({now.size(), source.size(), start + length});
    uint64_t copied = 0;
    while (start + copied < end && now[start + copied] == source[start + copied]) ++copied;
    // A mismatch after 1000 equal bytes gives 512, since the other 488 matched by chance. A range
    // copied to its end is not rounded.
    if (start + copied < end) copied -= copied % 512;
    for (uint64_t i = 0; i < now.size() && i < before.size(); ++i) {
        if (i >= start && i < start + copied) continue;
        if (now[i] != before[i]) {
            // One report is enough, so the loop stops at the first changed byte.
            ADD_FAILURE() << "byte " << i << " of the destination disk changed";
            break;
        }
    }
    return copied;
}

}  // namespace pelmo_test
