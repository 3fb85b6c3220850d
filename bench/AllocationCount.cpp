// libstdc++'s array forms of operator new and delete forward to the ones
// replaced here; the aligned forms do not, and the library uses none. The
// nothrow forms are replaced too, since a sanitizer's own would not forward.
#include "AllocationCount.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Plain numbers need no constructor, so they are there before the first allocation.
thread_local long t_operatorNewCalls = 0;
#if defined(OPTISWAP_BENCH_COUNTS_MALLOC)
thread_local long t_mallocCalls = 0;
#endif

}

long OperatorNewCalls() { return t_operatorNewCalls; }

void* operator new(std::size_t size)
{
    ++t_operatorNewCalls;
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    ++t_operatorNewCalls;
    return std::malloc(size == 0 ? 1 : size);
}

void operator delete(void* memory) noexcept { std::free(memory); }

void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

#if defined(OPTISWAP_BENCH_COUNTS_MALLOC)

long MallocCalls() { return t_mallocCalls; }

// glibc's own entry points, under the names it exports for allocators that wrap it.
extern "C" void* __libc_malloc(std::size_t size) noexcept;
extern "C" void* __libc_calloc(std::size_t count, std::size_t size) noexcept;
extern "C" void* __libc_realloc(void* memory, std::size_t size) noexcept;

extern "C" void* malloc(std::size_t size) noexcept
{
    ++t_mallocCalls;
    return __libc_malloc(size);
}

extern "C" void* calloc(std::size_t count, std::size_t size) noexcept
{
    ++t_mallocCalls;
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* memory, std::size_t size) noexcept
{
    ++t_mallocCalls;
    return __libc_realloc(memory, size);
}

#endif
