// Bounded downloads: one GET whose body is refused beyond 8 MiB (max_body),
// over an HTTP client shared by the whole process. Board logos and the release
// manifest come through here.
//
// Redirects are followed, at most five and only to https (plain http only
// from this computer to this computer, which is what tests use); every hop
// falls under the same size limit and the one 30 s deadline of the request.
#pragma once

#include <string>

#include "net/http.hpp"
#include "rt/async.hpp"
#include "rt/future.hpp"
#include "service/download.hpp"

namespace mirl_core::download {

// The shared client's settings: 30 s per request with its redirects, bodies up
// to max_body, five redirects.
net::ClientOptions client_options();

// The process's one download client, built by whichever caller comes first
// (from any thread). Stops the program when it can't be built: no download
// could ever succeed.
const net::Client& client();

// GET `url` with `client` (whose options should be client_options(), plus
// test roots in tests). A task aborted meanwhile unwinds as usual.
rt::Awaitable<Result> download(net::Client client, std::string url);
// The same with the shared client.
rt::Awaitable<Result> download(std::string url);

// What the facade's download hands back: the download started at once as a
// task on `executor`. A task that ends without a result (the runtime shut
// down first) yields Network.
rt::Future<Result> spawn_download(const rt::Executor& executor, std::string url);
rt::Future<Result> spawn_download(const rt::Executor& executor, net::Client client,
                                  std::string url);

}  // namespace mirl_core::download
