// What the batch tests share: driving a batch of dumps one idle call at a
// time as the main loop drives it, and checking what a dump left on its
// destination disk.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class CDiskDumpApp;

namespace pelmo_test {

// Executes the application's queue and makes idle calls until the batch has
// ended, or until both `maxSteps` calls and two minutes have gone by; `hook`
// runs before every call with the number of calls made so far. Returns the
// number of calls made. The toolkit's own events are handled every few calls.
int DriveBatch(CDiskDumpApp* app, const std::function<void(int)>& hook = {}, int maxSteps = 400000);

// How many bytes of the destination partition, from `start` and at most
// `length`, hold the source's bytes at the same place; every other byte of
// the destination disk (`now` against `before`) must have kept its old value,
// else the test fails. Dumps move whole sectors, so a byte past the copied
// range that happens to equal the source's does not count.
uint64_t CopiedPrefix(const std::vector<uint8_t>& now, const std::vector<uint8_t>& before,
                      const std::vector<uint8_t>& source, uint64_t start, uint64_t length);

}  // namespace pelmo_test
