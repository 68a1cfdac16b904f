// The vocabulary of the core's asynchronous layer over Asio: which executor
// type work runs on, what a coroutine returns, and a scheduler that posts to
// an executor. The plain types (time, jobs, schedulers) are in rt/types.hpp.
//
// Cancellation follows Asio: an aborted wait throws boost::system::system_error
// with boost::asio::error::operation_aborted out of the co_await. Code inside a
// task must let that exception through (or rethrow it); it is how an abort
// unwinds the task.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "rt/types.hpp"

namespace mirl_core::rt {

using Executor = boost::asio::any_io_executor;

// What an asynchronous function of the core returns.
template <class T = void>
using Awaitable = boost::asio::awaitable<T, Executor>;

// A scheduler that posts jobs to an Asio executor.
Scheduler on(const Executor& executor);

}  // namespace mirl_core::rt
