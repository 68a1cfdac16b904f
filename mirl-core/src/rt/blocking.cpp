/*
 * Posts run_blocking's job to the pool executor through boost::asio::post.
 */
#include "rt/blocking.hpp"

#include <boost/asio/post.hpp>

namespace mirl_core::rt::detail {

void post_job(const Executor& executor, Job job) {
    boost::asio::post(executor, std::move(job));
}

}  // namespace mirl_core::rt::detail
