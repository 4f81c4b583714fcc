#pragma once

#include <QFutureWatcher>
#include <QObject>
#include <QPromise>
#include <QThreadPool>
#include <memory>
#include <type_traits>
#include <utility>

namespace ql {

// Runs `work` on the global thread pool and hands what it returns to `deliver` on the thread of
// `owner`, from that thread's event loop, once the work has ended. When `owner` is destroyed
// before then, the result is dropped and `deliver` never runs; the work itself still runs to its
// end (give it a cancel flag of its own to stop it early).
//
// Threads: call on `owner`'s thread. `work` runs on a pool thread, so it must hold copies of its
// inputs (or shared state that is safe across threads) and never touch `owner`; `deliver` runs on
// `owner`'s thread while `owner` is alive and may use it freely. The result type must be
// copyable, as QFuture keeps it.
template<typename Work, typename Deliver> void runOnPool(QObject *owner, Work work, Deliver deliver)
{
    using Result = std::invoke_result_t<Work &>;
    // The watcher is the owner's child: it goes with the owner, and the result with it.
    auto *watcher = new QFutureWatcher<Result>(owner);
    QObject::connect(watcher, &QFutureWatcher<Result>::finished, owner,
                     [watcher, deliver = std::move(deliver)]() mutable {
                         Result result = watcher->future().result();
                         watcher->deleteLater();
                         deliver(std::move(result));
                     });
    auto promise = std::make_shared<QPromise<Result>>();
    watcher->setFuture(promise->future());
    promise->start();
    QThreadPool::globalInstance()->start([promise, work = std::move(work)]() mutable {
        promise->addResult(work());
        promise->finish();
    });
}

} // namespace ql
