// Replacements of the global operator new and delete that note the largest block asked for
// while a probe records on the calling thread. They allocate with malloc and free with free
// in every form, so that no allocator (the sanitizers' included) sees a block it did not
// hand out. The aligned forms keep the library's own pair.
#include "largest_allocation.hpp"

#include <cstdlib>
#include <new>

namespace {

// Plain thread-locals without constructors: readable from inside operator new at any time.
thread_local bool t_recording = false;
thread_local std::size_t t_largest = 0;

void* allocate(std::size_t n) {
  if (t_recording && n > t_largest) t_largest = n;
  if (n == 0) n = 1;
  for (;;) {
    if (void* p = std::malloc(n)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocate_or_null(std::size_t n) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace solvane::test {

LargestAllocation::LargestAllocation() {
  t_largest = 0;
  t_recording = true;
}

LargestAllocation::~LargestAllocation() { t_recording = false; }

std::size_t LargestAllocation::bytes() const { return t_largest; }

}  // namespace solvane::test
