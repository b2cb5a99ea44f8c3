#include "main/interrupt.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace corvel {

namespace {

std::atomic<unsigned> received{0};

}  // namespace

void watch_interrupts() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    // The signals stay blocked everywhere, so whether they reach the whole
    // process group or only this process, the watcher alone takes them.
    std::thread([set] {
        for (;;) {
            int signal = 0;
            if (sigwait(&set, &signal) == 0) received.fetch_add(1);
        }
    }).detach();
}

unsigned interrupt_count() { return received.load(); }

}  // namespace corvel
