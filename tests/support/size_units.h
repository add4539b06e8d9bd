// Sizes in bytes, for images, partitions and offsets.
#pragma once

#include <cstdint>

namespace pelmo_test {

inline constexpr uint64_t MiB = 1ull << 20;
inline constexpr uint64_t GiB = 1ull << 30;

}  // namespace pelmo_test
