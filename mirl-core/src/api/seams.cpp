// g++ 12 takes Asio's recycling allocator for coroutine frames, inlined into
// the calling function, for a mismatched new and delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "api/seams.hpp"

#include "rt/future_await.hpp"

namespace mirl_core::api {

// Futures are awaited through a local: g++ 12 may destroy a temporary of a
// co_await expression twice.
rt::Awaitable<api::ApiResult> await_started(StartedCall started) {
    CallOffOnUnwind off(std::move(started.cancel));
    auto answer = rt::get(std::move(started.result));
    api::ApiResult result = co_await std::move(answer);
    co_return result;
}

rt::Awaitable<TokenResult> TokenSource::await_access_token() {
    return rt::get(access_token());
}

}  // namespace mirl_core::api
