// Heap allocations made by the calling thread, the library's included: the
// benchmark program replaces the global operator new and malloc. A controller
// works on its caller's thread; the far ends' threads are not counted.
#ifndef OPTISWAP_BENCH_ALLOCATION_COUNT_H
#define OPTISWAP_BENCH_ALLOCATION_COUNT_H

// Sanitizers bring their own malloc, which must stay the only one.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define OPTISWAP_BENCH_COUNTS_MALLOC 1
#endif

/// This thread's calls of operator new so far (all forms but the aligned ones).
long OperatorNewCalls();

#if defined(OPTISWAP_BENCH_COUNTS_MALLOC)
/// This thread's calls of malloc, calloc and realloc so far, those behind operator new included.
long MallocCalls();
#endif

#endif
