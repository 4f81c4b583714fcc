#include "delivery/parallel.h"

#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>

namespace ql::detail {

namespace {

// Verification and assembly are bound by hashing and decompression; more threads than this
// mostly compete for memory bandwidth and the disk.
constexpr int MaxWorkerThreads = 8;

} // namespace

int workerThreads(long long items)
{
    const long long ideal = std::min<long long>(QThread::idealThreadCount(), MaxWorkerThreads);
    return int(std::clamp<long long>(ideal, 1, std::max<long long>(items, 1)));
}

void runClaimed(int count, int threads, const std::function<bool(int, int)> &work)
{
    struct State
    {
        std::atomic<int> next { 0 };
        // The lowest item whose work asked to stop; later items are skipped.
        std::atomic<int> stopAt { std::numeric_limits<int>::max() };
        int count = 0;
        int done = 0;
        std::mutex mutex;
        std::condition_variable allDone;
        std::function<bool(int, int)> work;
    };
    if (count <= 0)
        return;
    auto state = std::make_shared<State>();
    state->count = count;
    state->work = work;
    const auto loop = [](const std::shared_ptr<State> &s, int worker) {
        for (;;) {
            const int item = s->next.fetch_add(1);
            if (item >= s->count)
                return;
            // Compared by position, not by time: an item claimed before the one that stopped
            // still runs even when its thread gets to it late, so the run is the same as one
            // item after the other up to the stop.
            if (item < s->stopAt.load() && !s->work(item, worker)) {
                int lowest = s->stopAt.load();
                while (item < lowest && !s->stopAt.compare_exchange_weak(lowest, item)) { }
            }
            std::lock_guard lock(s->mutex);
            if (++s->done == s->count)
                s->allDone.notify_all();
        }
    };
    for (int worker = 1; worker < std::min(threads, count); ++worker)
        QThreadPool::globalInstance()->start([state, worker, loop] { loop(state, worker); });
    loop(state, 0);
    std::unique_lock lock(state->mutex);
    state->allDone.wait(lock, [&] { return state->done >= state->count; });
}

} // namespace ql::detail
