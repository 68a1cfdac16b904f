// The release check itself: the backend's manifest fetched through the
// bounded download and vetted by update::parse.
#pragma once

#include <optional>
#include <string>

#include "net/http.hpp"
#include "rt/async.hpp"
#include "rt/future.hpp"
#include "service/update.hpp"

namespace mirl_core::update {

// Fetches the manifest below `base` through the bounded download with
// `client` and vets it; none on any failure.
rt::Awaitable<std::optional<Release>> latest_release(net::Client client, std::string base);
// The same with the shared download client.
rt::Awaitable<std::optional<Release>> latest_release(std::string base);

// What the facade's release check hands back: the check started at once as a
// task on `executor`; none also when that task ends without a result.
rt::Future<std::optional<Release>> spawn_latest_release(const rt::Executor& executor,
                                                        std::string base);
rt::Future<std::optional<Release>> spawn_latest_release(const rt::Executor& executor,
                                                        net::Client client, std::string base);

}  // namespace mirl_core::update
