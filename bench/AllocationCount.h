#pragma once

// Counts every heap allocation and release of the whole process: the C
// allocation functions and free, the global operator new and delete (through
// them) and mimalloc's own entry points (which the framework's default
// allocator and our networking layer use) are replaced here by versions that
// count and then call the next definition in the link order, so that what a
// library allocates inside (snappy's working memory, say) counts too. Include
// it in exactly one source file of a program; the program then counts from
// its start.

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace Bench
{
    inline std::atomic<uint64_t> g_allocationCount{0};
    inline std::atomic<uint64_t> g_freeCount{0};

    // Allocations made by this process so far, every thread.
    inline uint64_t AllocationCount()
    {
        return g_allocationCount.load(std::memory_order_relaxed);
    }

    // Blocks released so far, every thread (free of null not counted).
    inline uint64_t FreeCount()
    {
        return g_freeCount.load(std::memory_order_relaxed);
    }

    namespace detail
    {
        template <class Function>
        Function NextDefinition(const char* name)
        {
            return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
        }

        inline void CountAllocation()
        {
            g_allocationCount.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

#define BENCH_COUNTED_ALLOCATION(result, name, parameters, arguments)                                    \
    extern "C" result name parameters noexcept                                                          \
    {                                                                                                   \
        using Function = result(*) parameters;                                                          \
        static const Function next = Bench::detail::NextDefinition<Function>(#name);                    \
        Bench::detail::CountAllocation();                                                               \
        return next arguments;                                                                          \
    }

BENCH_COUNTED_ALLOCATION(void*, malloc, (size_t size), (size))
BENCH_COUNTED_ALLOCATION(void*, calloc, (size_t count, size_t size), (count, size))
BENCH_COUNTED_ALLOCATION(void*, realloc, (void* block, size_t size), (block, size))
BENCH_COUNTED_ALLOCATION(void*, aligned_alloc, (size_t alignment, size_t size), (alignment, size))
BENCH_COUNTED_ALLOCATION(int, posix_memalign, (void** block, size_t alignment, size_t size), (block, alignment, size))
BENCH_COUNTED_ALLOCATION(void*, memalign, (size_t alignment, size_t size), (alignment, size))
BENCH_COUNTED_ALLOCATION(void*, mi_malloc, (size_t size), (size))
BENCH_COUNTED_ALLOCATION(void*, mi_zalloc, (size_t size), (size))
BENCH_COUNTED_ALLOCATION(void*, mi_calloc, (size_t count, size_t size), (count, size))
BENCH_COUNTED_ALLOCATION(void*, mi_realloc, (void* block, size_t size), (block, size))
BENCH_COUNTED_ALLOCATION(void*, mi_malloc_aligned, (size_t size, size_t alignment), (size, alignment))

#undef BENCH_COUNTED_ALLOCATION

// glibc's own free, which needs no look-up (a look-up may itself free).
extern "C" void __libc_free(void* block) noexcept;

extern "C" void free(void* block) noexcept
{
    if (block != nullptr)
        Bench::g_freeCount.fetch_add(1, std::memory_order_relaxed);
    __libc_free(block);
}

extern "C" void mi_free(void* block) noexcept
{
    using Function = void (*)(void*);
    static const Function next = Bench::detail::NextDefinition<Function>("mi_free");
    if (block != nullptr)
        Bench::g_freeCount.fetch_add(1, std::memory_order_relaxed);
    next(block);
}

// The global operator new, through the counted malloc; delete goes to free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size)
{
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}
void* operator new[](size_t size)
{
    return operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new(size_t size, std::align_val_t alignment)
{
    const auto align = static_cast<size_t>(alignment);
    if (void* block = aligned_alloc(align, (size + align - 1) / align * align))
        return block;
    throw std::bad_alloc();
}
void* operator new[](size_t size, std::align_val_t alignment)
{
    return operator new(size, alignment);
}
void operator delete(void* block) noexcept
{
    std::free(block);
}
void operator delete[](void* block) noexcept
{
    std::free(block);
}
void operator delete(void* block, size_t) noexcept
{
    std::free(block);
}
void operator delete[](void* block, size_t) noexcept
{
    std::free(block);
}
void operator delete(void* block, std::align_val_t) noexcept
{
    std::free(block);
}
void operator delete[](void* block, std::align_val_t) noexcept
{
    std::free(block);
}
void operator delete(void* block, size_t, std::align_val_t) noexcept
{
    std::free(block);
}
void operator delete[](void* block, size_t, std::align_val_t) noexcept
{
    std::free(block);
}
#pragma GCC diagnostic pop
