#pragma once

#include <functional>

namespace ql::detail {

// Runs work(item, worker) for items 0..count-1, claimed in ascending order by the calling thread
// and by up to threads - 1 helpers from the global thread pool (worker 0 is the caller). The
// caller takes part, so the run finishes even when no helper ever gets a pool thread, and a
// helper that starts late finds nothing to claim and touches nothing of the caller's. work
// returns false to stop: every item before that one still runs, items after it that have not
// begun are skipped. Returns when every item begun has finished.
void runClaimed(int count, int threads, const std::function<bool(int, int)> &work);

// Threads worth using for this many independent items of file work.
int workerThreads(long long items);

} // namespace ql::detail
