#include "delivery/parallel.h"

#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <condition_variable>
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
        std::atomic<bool> stop { false };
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
            if (!s->stop.load() && !s->work(item, worker))
                s->stop.store(true);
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
