// A read-only shared mapping of a file that other processes may cut short.
// Reading a page past the file's new end raises SIGBUS; a handler, installed
// while such a mapping exists, puts a page of zeros in its place and marks
// the mapping as damaged, so the read goes on and its reader learns
// afterwards that what it read is not to be believed. Every other SIGBUS (a
// fault elsewhere, one sent by kill) meets the disposition that was there
// before: ignored, default, or the previous handler called as it would be.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "tolvane/recall_index/recall_index.hpp"

namespace tolvane::recall_index {

namespace {

// The live mappings, as the handler sees them: a fixed table of atomics, so
// that it reads them without a lock. A slot is in use while `claimed`.
struct Slot {
    std::atomic<bool> claimed{false};
    std::atomic<uintptr_t> begin{0}, end{0};
    std::atomic<bool> faulted{false};
};
constexpr size_t kSlots = 64;
Slot g_slots[kSlots];

std::atomic<uintptr_t> g_page_mask{0};
std::mutex g_install;
size_t g_users = 0;
struct sigaction g_previous;
std::atomic<bool> g_have_previous{false};

void on_sigbus(int sig, siginfo_t* info, void* context);

bool ours(const struct sigaction& sa) {
    return (sa.sa_flags & SA_SIGINFO) && sa.sa_sigaction == &on_sigbus;
}

// Whether the kernel raised the signal for an access that faults again when
// the handler returns (a page past a mapped file's end, one that could not be
// read): only such a fault can be one of ours. A signal sent by a process
// (kill, sigqueue, tgkill: a code of zero or below) or reported once by the
// kernel comes only this once, whatever address it carries.
bool refaults(const siginfo_t* info) {
    if (!info) return false;
    switch (info->si_code) {
        case BUS_ADRALN:
        case BUS_ADRERR:
        case BUS_OBJERR:
#ifdef BUS_MCEERR_AR
        case BUS_MCEERR_AR:
#endif
            return true;
        default:
            return false;
    }
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
    const bool fault = refaults(info);
    if (fault && (info->si_code == BUS_ADRERR || info->si_code == BUS_OBJERR)) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
        for (Slot& s : g_slots) {
            const uintptr_t begin = s.begin.load(std::memory_order_acquire);
            if (begin == 0 || at < begin || at >= s.end.load(std::memory_order_acquire)) continue;
            const uintptr_t mask = g_page_mask.load(std::memory_order_relaxed);
            void* zero = ::mmap(reinterpret_cast<void*>(at & ~mask), static_cast<size_t>(mask + 1), PROT_READ,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (zero != MAP_FAILED) {
                s.faulted.store(true, std::memory_order_release);
                return;  // the read is made again, of zeros
            }
            break;
        }
    }
    // Not ours: as if this handler had never been installed.
    if (g_have_previous.load(std::memory_order_acquire)) {
        const struct sigaction& prev = g_previous;
        // One value whichever member was set: a function, SIG_DFL or SIG_IGN.
        void (*const handler)(int) = prev.sa_handler;
        if (handler != SIG_DFL && handler != SIG_IGN) {
            // With the signals it blocks while it runs; the kernel puts the
            // mask back when this handler returns.
            ::pthread_sigmask(SIG_BLOCK, &prev.sa_mask, nullptr);
            if (prev.sa_flags & SA_SIGINFO) {
                prev.sa_sigaction(sig, info, context);
            } else {
                handler(sig);
            }
            return;
        }
        // Ignored, unless it is a fault: the kernel does not let a process
        // ignore a fault, which would only come back.
        if (handler == SIG_IGN && !fault) return;
    }
    // The default action: a fault made again now ends the process as it
    // would have; a signal sent is raised again, to arrive once this
    // handler returns.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGBUS, &dfl, nullptr);
    if (!fault) ::raise(SIGBUS);
}

// Installs the handler for a new user (again, if someone replaced it since).
void install() {
    std::lock_guard<std::mutex> lock(g_install);
    struct sigaction now{};
    ::sigaction(SIGBUS, nullptr, &now);
    if (!ours(now)) {
        struct sigaction sa{};
        sa.sa_sigaction = &on_sigbus;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        g_have_previous.store(false, std::memory_order_release);
        g_previous = now;
        g_have_previous.store(true, std::memory_order_release);
        ::sigaction(SIGBUS, &sa, nullptr);
    }
    ++g_users;
}

// The last user gone, the handler that was there before comes back (unless
// someone replaced this one meanwhile: theirs stays).
void uninstall() {
    std::lock_guard<std::mutex> lock(g_install);
    if (--g_users != 0) return;
    struct sigaction now{};
    ::sigaction(SIGBUS, nullptr, &now);
    if (ours(now)) ::sigaction(SIGBUS, &g_previous, nullptr);
}

}  // namespace

bool SharedPages::map(int fd, size_t size) {
    if (size == 0) return true;
    g_page_mask.store(static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE)) - 1, std::memory_order_relaxed);
    Slot* slot = nullptr;
    for (Slot& s : g_slots) {
        bool free = false;
        if (s.claimed.compare_exchange_strong(free, true)) {
            slot = &s;
            break;
        }
    }
    if (!slot) return false;
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) {
        slot->claimed.store(false);
        return false;
    }
    install();
    slot->faulted.store(false, std::memory_order_relaxed);
    slot->end.store(reinterpret_cast<uintptr_t>(at) + size, std::memory_order_release);
    slot->begin.store(reinterpret_cast<uintptr_t>(at), std::memory_order_release);
    at_ = at;
    size_ = size;
    slot_ = static_cast<int>(slot - g_slots);
    return true;
}

void SharedPages::release(size_t upto) const {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t whole = std::min(upto, size_) / page * page;
    if (whole) (void)::madvise(at_, whole, MADV_DONTNEED);
}

bool SharedPages::faulted() const {
    return slot_ >= 0 && g_slots[slot_].faulted.load(std::memory_order_acquire);
}

SharedPages::~SharedPages() {
    if (slot_ < 0) return;
    Slot& s = g_slots[slot_];
    s.begin.store(0, std::memory_order_release);
    s.end.store(0, std::memory_order_release);
    ::munmap(at_, size_);
    uninstall();
    s.claimed.store(false, std::memory_order_release);
}

}  // namespace tolvane::recall_index
