#include "AllocationCount.h"

#include <cstdlib>
#include <new>

// The counting operator new hands out malloc memory; GCC cannot see that the
// matching operator delete frees it with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

std::atomic<uint64_t> g_allocations{0};

void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
