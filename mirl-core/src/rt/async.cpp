/*
 * Builds schedulers: one posting each job to an Asio executor, one running it immediately on the
 * caller.
 */
#include "rt/async.hpp"

#include <boost/asio/post.hpp>
#include <utility>

namespace mirl_core::rt {

Scheduler on(const Executor& executor) {
    return [executor](Job job) { boost::asio::post(executor, std::move(job)); };
}

Scheduler inline_scheduler() {
    return [](Job job) { job(); };
}

}  // namespace mirl_core::rt
