#pragma once
// Counts every heap allocation made through operator new in the process, so
// that a benchmark can show that its loop allocates nothing per record.
// Linking AllocationCount.cpp replaces the global operator new and delete.
#include <atomic>
#include <cstdint>

extern std::atomic<uint64_t> g_allocations;

// Allocations so far.
inline uint64_t AllocationCount() { return g_allocations.load(std::memory_order_relaxed); }
