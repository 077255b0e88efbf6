#pragma once

#include <cstddef>

namespace Brannock
{
    // Every block of memory the framework takes goes through this interface.
    // Each thread has a current allocator (see ScopedAllocator); objects keep
    // the allocator current at their construction and free through it.
    struct Allocator
    {
        virtual ~Allocator() = default;

        // A block of at least `size` bytes, or null when it cannot be served.
        // Never throws.
        virtual void* Allocate(size_t size) = 0;

        // Gives a block back; null is accepted.
        virtual void Free(void* block) = 0;

        // A size figure whose meaning is the allocator's own.
        virtual size_t Size(void* block) = 0;

        // The thread's current allocator, or the default one when none is set.
        // Never null. Inline: every framework object asks for it.
        static Allocator* Get();

        // The process-wide default allocator (mimalloc). It holds no state and
        // lives in static storage initialised before any code runs, so it is
        // usable from any thread at any time, during static destruction too,
        // and a library holding this code leaves nothing behind when unloaded.
        static Allocator* GetDefault();

        // Sets the thread's current allocator (null unsets it). Prefer
        // ScopedAllocator, which restores the previous one.
        static void Set(Allocator* allocator);
    };

    namespace details
    {
        // The thread's current allocator; null when none is set.
        extern constinit thread_local Allocator* t_currentAllocator;

    }

    inline Allocator* Allocator::Get()
    {
        Allocator* current = details::t_currentAllocator;
        return current ? current : GetDefault();
    }

    // Makes an allocator the thread's current one for the guard's lifetime.
    // Guards nest and must end in reverse order of construction.
    class ScopedAllocator
    {
    public:
        explicit ScopedAllocator(Allocator& allocator);
        ~ScopedAllocator();

        ScopedAllocator(const ScopedAllocator&) = delete;
        ScopedAllocator& operator=(const ScopedAllocator&) = delete;

    private:
        Allocator* m_previous;
    };

    // Mix-in that records the allocator current when the object is built.
    // Objects deriving from it free their memory (and are freed by
    // details::UniqueDeleter) through that allocator. A copy is a new object
    // and records the allocator current at the copy; assignment keeps the
    // target's, since the target's memory does not move.
    struct AllocatorCompatible
    {
        AllocatorCompatible() : m_allocator(Allocator::Get()) {}
        AllocatorCompatible(const AllocatorCompatible&) : m_allocator(Allocator::Get()) {}
        AllocatorCompatible& operator=(const AllocatorCompatible&) { return *this; }

        Allocator* GetAllocator() const { return m_allocator; }

    protected:
        Allocator* m_allocator;
    };
}
