// What the kernel layer counts of the transfers a process makes: how many
// reads and writes, the largest of each, how many writes were in flight at
// once at most, and how many reads began while a write was in flight. The
// tests read it to see the shape of a dump's transfers.
#pragma once

#include <cstdint>

namespace platform {

struct TransferCounts {
    uint64_t reads = 0;   // ReadFile calls that read
    uint64_t writes = 0;  // WriteFile calls that wrote
    uint32_t largestRead = 0;
    uint32_t largestWrite = 0;
    uint32_t mostWritesInFlight = 0;  // on all handles together
    uint64_t readsDuringWrites = 0;   // reads begun while any write was in flight
};

TransferCounts ReadTransferCounts();
void ResetTransferCounts();

}  // namespace platform
