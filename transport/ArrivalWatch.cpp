#include "transport/ArrivalWatch.h"

#include <linux/io_uring.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace FarlinkTransport::Enet
{
    namespace
    {
        // Completions the ring holds. Arrivals between two looks are merged
        // by the kernel while its completion is pending, so a handful
        // suffices; more than this overflow, which the watch reports as an
        // arrival.
        constexpr unsigned kCompletions = 256;
        constexpr uint64_t kPollTag = 1;
        constexpr uint64_t kRemoveTag = 2;
        // How long destruction waits for the poll's end at most: 10 ms.
        constexpr int kEndChecks = 100;
        constexpr auto kEndCheckInterval = std::chrono::microseconds(100);

        int SetUp(unsigned entries, io_uring_params& parameters)
        {
            return static_cast<int>(syscall(__NR_io_uring_setup, entries, &parameters));
        }

        int Enter(int ring, unsigned submit, unsigned complete, unsigned flags)
        {
            return static_cast<int>(syscall(__NR_io_uring_enter, ring, submit, complete, flags, nullptr, 0));
        }

        template <class T>
        T* At(void* base, uint32_t offset)
        {
            return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
        }
    }

    struct ArrivalWatch::Ring
    {
        int fd = -1;
        void* rings = MAP_FAILED;
        size_t ringsBytes = 0;
        io_uring_sqe* entries = static_cast<io_uring_sqe*>(MAP_FAILED);
        size_t entriesBytes = 0;

        unsigned* submitTail = nullptr;
        unsigned* submitMask = nullptr;
        unsigned* submitArray = nullptr;
        unsigned* flags = nullptr;
        unsigned* completeHead = nullptr;
        unsigned* completeTail = nullptr;
        unsigned* completeMask = nullptr;
        io_uring_cqe* completions = nullptr;

        ~Ring()
        {
            if (entries != MAP_FAILED)
                munmap(entries, entriesBytes);
            if (rings != MAP_FAILED)
                munmap(rings, ringsBytes);
            if (fd >= 0)
                close(fd);
        }

        bool Open()
        {
            io_uring_params parameters{};
            // The kernel's work for an arrival waits until the owner asks for
            // it, and never wakes the owner (which it would, were the work
            // run at the owner's next return from the kernel): meanwhile a
            // flag in the shared ring says that there is some.
            parameters.flags = IORING_SETUP_CQSIZE | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN |
                               IORING_SETUP_TASKRUN_FLAG;
            parameters.cq_entries = kCompletions;
            fd = SetUp(1, parameters);
            if (fd < 0 || (parameters.features & IORING_FEAT_SINGLE_MMAP) == 0)
                return false;
            ringsBytes = std::max<size_t>(parameters.sq_off.array + parameters.sq_entries * sizeof(unsigned),
                                          parameters.cq_off.cqes + parameters.cq_entries * sizeof(io_uring_cqe));
            rings = mmap(nullptr, ringsBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQ_RING);
            entriesBytes = parameters.sq_entries * sizeof(io_uring_sqe);
            entries = static_cast<io_uring_sqe*>(
                mmap(nullptr, entriesBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, IORING_OFF_SQES));
            if (rings == MAP_FAILED || entries == MAP_FAILED)
                return false;
            submitTail = At<unsigned>(rings, parameters.sq_off.tail);
            submitMask = At<unsigned>(rings, parameters.sq_off.ring_mask);
            submitArray = At<unsigned>(rings, parameters.sq_off.array);
            flags = At<unsigned>(rings, parameters.sq_off.flags);
            completeHead = At<unsigned>(rings, parameters.cq_off.head);
            completeTail = At<unsigned>(rings, parameters.cq_off.tail);
            completeMask = At<unsigned>(rings, parameters.cq_off.ring_mask);
            completions = At<io_uring_cqe>(rings, parameters.cq_off.cqes);
            return true;
        }

        // One request, handed to the kernel at once; false when refused.
        bool Submit(const io_uring_sqe& request)
        {
            const unsigned tail = *submitTail;
            const unsigned index = tail & *submitMask;
            entries[index] = request;
            submitArray[index] = index;
            __atomic_store_n(submitTail, tail + 1, __ATOMIC_RELEASE);
            return Enter(fd, 1, 0, 0) == 1;
        }

        // Takes every completion posted so far; `sink` sees each.
        template <class Sink>
        void TakeCompletions(Sink&& sink)
        {
            unsigned head = *completeHead;
            const unsigned tail = __atomic_load_n(completeTail, __ATOMIC_ACQUIRE);
            for (; head != tail; ++head)
                sink(completions[head & *completeMask]);
            __atomic_store_n(completeHead, head, __ATOMIC_RELEASE);
        }
    };

    std::unique_ptr<ArrivalWatch> ArrivalWatch::Start(int socket)
    {
        auto ring = std::make_unique<Ring>();
        if (!ring->Open())
            return nullptr;
        std::unique_ptr<ArrivalWatch> watch(new ArrivalWatch(socket, std::move(ring)));
        if (!watch->Arm())
            return nullptr;
        return watch;
    }

    ArrivalWatch::ArrivalWatch(int socket, std::unique_ptr<Ring> ring)
        : m_socket(socket), m_ring(std::move(ring)), m_owner(std::this_thread::get_id())
    {
    }

    ArrivalWatch::~ArrivalWatch()
    {
        // The poll holds the socket: it must end before the socket closes.
        if (m_blind)
            return;
        io_uring_sqe remove{};
        remove.opcode = IORING_OP_POLL_REMOVE;
        remove.fd = -1;
        remove.addr = kPollTag;
        remove.user_data = kRemoveTag;
        if (!m_ring->Submit(remove))
            return;
        bool pollEnded = false;
        for (int i = 0; i < kEndChecks && !pollEnded; ++i)
        {
            if (i > 0)
                std::this_thread::sleep_for(kEndCheckInterval);
            // Runs what the kernel left for this thread, completions included.
            Enter(m_ring->fd, 0, 0, IORING_ENTER_GETEVENTS);
            m_ring->TakeCompletions([&](const io_uring_cqe& completion) {
                if (completion.user_data == kPollTag && (completion.flags & IORING_CQE_F_MORE) == 0)
                    pollEnded = true;
            });
        }
    }

    bool ArrivalWatch::Arm()
    {
        io_uring_sqe poll{};
        poll.opcode = IORING_OP_POLL_ADD;
        poll.fd = m_socket;
        poll.poll32_events = POLLIN;
        poll.len = IORING_POLL_ADD_MULTI;
        poll.user_data = kPollTag;
        return m_ring->Submit(poll);
    }

    bool ArrivalWatch::TakeArrivals()
    {
        if (m_blind)
            return true;
        const unsigned flags = __atomic_load_n(m_ring->flags, __ATOMIC_ACQUIRE);
        const bool pending = (flags & (IORING_SQ_CQ_OVERFLOW | IORING_SQ_TASKRUN)) != 0;
        if (!pending && *m_ring->completeHead == __atomic_load_n(m_ring->completeTail, __ATOMIC_ACQUIRE))
            return false;
        // Something arrived. The kernel's waiting work posts its completions
        // (and those that overflowed) and clears the flag, so that the next
        // arrival raises it again.
        bool arrived = pending;
        if (pending)
            Enter(m_ring->fd, 0, 0, IORING_ENTER_GETEVENTS);
        bool ended = false;
        m_ring->TakeCompletions([&](const io_uring_cqe& completion) {
            if (completion.user_data != kPollTag)
                return;
            arrived = true;
            if ((completion.flags & IORING_CQE_F_MORE) == 0)
                ended = true;
        });
        // The kernel ends a multishot poll now and then (an overflow, say).
        if (ended && !Arm())
            m_blind = true;
        return arrived || m_blind;
    }
}
