// The largest single block that operator new hands out on the calling thread while a probe
// is alive: lets a test show that hostile input costs no large buffer. The test program
// replaces the global operator new and delete for this (largest_allocation.cpp).
#pragma once

#include <cstddef>

namespace solvane::test {

class LargestAllocation {
 public:
  LargestAllocation();
  ~LargestAllocation();
  LargestAllocation(const LargestAllocation&) = delete;
  LargestAllocation& operator=(const LargestAllocation&) = delete;

  // The size of the largest block asked for so far, in bytes.
  std::size_t bytes() const;
};

}  // namespace solvane::test
