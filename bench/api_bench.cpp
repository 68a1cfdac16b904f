// Cost of one application-API tool call through AppApi (envelope, HTTP client,
// answer sorting) awaited in a task, against two floors: a bare blocking Beast
// request/response loop on one kept-alive connection sending the same POST to
// the same fake service on loopback, and the same loop with Beast's async
// operations in a task on the core runtime. The core's HTTP client alone, and
// the future form from a task and from another thread, show where the time
// goes.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "api/app_api.hpp"
#include "fake_service/service.hpp"
#include "net/http.hpp"
#include "rt/future_await.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace api = mirl_core::api;
namespace util = mirl_core::util;
namespace net = mirl_core::net;
namespace rt = mirl_core::rt;

constexpr int calls_per_batch = 1000;
constexpr std::string_view token = "bench-token";
constexpr std::string_view envelope =
    R"({"tool":"workspaces_list","args":{},"workspaceId":null,"apiVersion":2})";
constexpr auto use_awaitable = asio::use_awaitable_t<rt::Executor>{};

// One fake service and one runtime for the whole program.
struct World {
    mirl_fake::FakeService service;
    std::unique_ptr<rt::Runtime> runtime;

    static World& get() {
        static World world = make();
        return world;
    }

  private:
    static World make() {
        mirl_fake::Options options;
        options.seed_demo = true;
        auto service = mirl_fake::FakeService::start(options);
        if (!service) {
            throw std::runtime_error("fake service: " + service.error());
        }
        auto runtime = rt::Runtime::start();
        if (!runtime) {
            throw std::runtime_error("runtime: " + runtime.error());
        }
        return World{std::move(*service), std::move(*runtime)};
    }
};

// Runs one batch as a task on the core runtime and waits for it.
void run_batch(benchmark::State& state, rt::Awaitable<int> batch) {
    auto task = rt::spawn(World::get().runtime->handle().executor, std::move(batch));
    auto done = rt::future_of(std::move(task), [](const rt::TaskError&) { return 0; });
    if (std::move(done).wait() != calls_per_batch) {
        state.SkipWithError("the batch failed");
    }
}

http::request<http::string_body> bare_request() {
    http::request<http::string_body> req(http::verb::post, "/api/app/v1", 11);
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::authorization, "Bearer " + std::string(token));
    req.set(http::field::content_type, "application/json");
    req.keep_alive(true);
    req.body() = envelope;
    req.prepare_payload();
    return req;
}

// The floor: blocking Beast on one kept-alive connection.
void BM_BareBeast(benchmark::State& state) {
    World& w = World::get();
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    stream.connect(resolver.resolve("127.0.0.1", std::to_string(w.service.port())));
    beast::flat_buffer buffer;
    for (auto _ : state) {
        for (int i = 0; i < calls_per_batch; ++i) {
            auto req = bare_request();
            http::write(stream, req);
            http::response<http::string_body> res;
            http::read(stream, buffer, res);
            if (res.result_int() != 200 || res.body().empty()) {
                state.SkipWithError("a request failed");
                return;
            }
            benchmark::DoNotOptimize(res.body().data());
        }
    }
    beast::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
}

// What any asynchronous client on the core runtime starts from: the same
// loop with Beast's async operations in a task.
rt::Awaitable<int> async_beast_batch(std::uint16_t port) {
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    co_await stream.async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_awaitable);
    beast::flat_buffer buffer;
    for (int i = 0; i < calls_per_batch; ++i) {
        auto req = bare_request();
        co_await http::async_write(stream, req, use_awaitable);
        http::response<http::string_body> res;
        co_await http::async_read(stream, buffer, res, use_awaitable);
        if (res.result_int() != 200) {
            co_return 0;
        }
    }
    co_return calls_per_batch;
}

void BM_AsyncBeastOnRuntime(benchmark::State& state) {
    for (auto _ : state) {
        run_batch(state, async_beast_batch(World::get().service.port()));
    }
}

// The core's HTTP client alone, with the same request.
rt::Awaitable<int> client_batch(net::Client client, std::string url) {
    for (int i = 0; i < calls_per_batch; ++i) {
        net::Request r;
        r.method = net::Method::Post;
        r.url = url;
        r.headers.add("authorization", "Bearer " + std::string(token));
        r.headers.add("content-type", "application/json");
        r.body = envelope;
        auto sending = client.send(std::move(r));
        auto got = co_await std::move(sending);
        if (!got || got->status != 200) {
            co_return 0;
        }
    }
    co_return calls_per_batch;
}

void BM_NetClientOnRuntime(benchmark::State& state) {
    auto client = net::Client::create();
    if (!client) {
        state.SkipWithError("no client");
        return;
    }
    for (auto _ : state) {
        run_batch(state, client_batch(*client, World::get().service.base_url() + "/api/app/v1"));
    }
}

api::AppApi make_api() {
    World& w = World::get();
    return api::AppApi::create(
        util::Config::from_lookup([&](std::string_view name) -> std::optional<std::string> {
            if (name == "MIRL_URL") {
                return w.service.base_url();
            }
            return std::nullopt;
        }),
        w.runtime->handle().executor);
}

bool answered(const api::ApiResult& r) {
    return r && r->is_object();
}

// Sequential calls awaited in a task on the core runtime, as the sync driver
// and the list fetches make them: the exchange runs in the task itself.
rt::Awaitable<int> app_api_awaited_batch(api::AppApi api) {
    for (int i = 0; i < calls_per_batch; ++i) {
        auto call = api.await_call(std::string(token), "workspaces_list", std::nullopt,
                                   boost::json::object{});
        if (!answered(co_await std::move(call))) {
            co_return 0;
        }
    }
    co_return calls_per_batch;
}

void BM_AppApiAwaitedInTask(benchmark::State& state) {
    World& w = World::get();
    api::AppApi api = make_api();
    const auto connections_before = w.service.connection_count();
    for (auto _ : state) {
        run_batch(state, app_api_awaited_batch(api));
    }
    state.counters["connections"] =
        static_cast<double>(w.service.connection_count() - connections_before);
}

// The future form awaited from a task: each call is a task of its own.
rt::Awaitable<int> app_api_batch(api::AppApi api) {
    for (int i = 0; i < calls_per_batch; ++i) {
        auto call = rt::get(
            api.call(std::string(token), "workspaces_list", std::nullopt, boost::json::object{}));
        if (!answered(co_await std::move(call))) {
            co_return 0;
        }
    }
    co_return calls_per_batch;
}

void BM_AppApiFromTask(benchmark::State& state) {
    World& w = World::get();
    api::AppApi api = make_api();
    const auto connections_before = w.service.connection_count();
    for (auto _ : state) {
        run_batch(state, app_api_batch(api));
    }
    state.counters["connections"] =
        static_cast<double>(w.service.connection_count() - connections_before);
}

// The same calls awaited one by one from a thread outside the runtime (where
// the UI stands): two more thread hand-overs per call.
void BM_AppApiFromOutside(benchmark::State& state) {
    api::AppApi api = make_api();
    for (auto _ : state) {
        for (int i = 0; i < calls_per_batch; ++i) {
            auto call = api.call(std::string(token), "workspaces_list", std::nullopt,
                                 boost::json::object{});
            if (!answered(std::move(call).wait())) {
                state.SkipWithError("a call failed");
                return;
            }
        }
    }
}

#define MIRL_BATCH(fn) BENCHMARK(fn)->Iterations(1)->Repetitions(7)->Unit(benchmark::kMillisecond)
MIRL_BATCH(BM_BareBeast);
MIRL_BATCH(BM_AsyncBeastOnRuntime);
MIRL_BATCH(BM_NetClientOnRuntime);
MIRL_BATCH(BM_AppApiAwaitedInTask);
MIRL_BATCH(BM_AppApiFromTask);
MIRL_BATCH(BM_AppApiFromOutside);

// Keeps the median of each benchmark's repetitions (one batch of 1,000 calls).
class Recorder : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> batch_ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
                batch_ms[r.run_name.function_name] = r.GetAdjustedRealTime();  // unit is ms
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    auto per_call_us = [&](const std::string& name) {
        auto it = rec.batch_ms.find(name);
        return it == rec.batch_ms.end() ? -1.0 : it->second * 1000.0 / calls_per_batch;
    };
    const double floor = per_call_us("BM_BareBeast");
    const double async_floor = per_call_us("BM_AsyncBeastOnRuntime");
    const auto ratio = [](double us, double base) { return base > 0 ? us / base : 0.0; };
    auto line = [&](const char* what, const char* name, const char* note) {
        const double us = per_call_us(name);
        std::printf("  %-44s %8.1f us = %.2fx blocking, %.2fx async%s\n", what, us,
                    ratio(us, floor), ratio(us, async_floor), note);
    };
    std::printf(
        "\nPer tool call, median of 7 batches of %d sequential calls on loopback,\n"
        "against blocking Beast and against async Beast in a task on the runtime:\n",
        calls_per_batch);
    line("bare Beast, blocking, one kept-alive conn.:", "BM_BareBeast", " (floor)");
    line("async Beast in a task on the runtime:", "BM_AsyncBeastOnRuntime", " (async floor)");
    line("AppApi awaited in a task (await_call):", "BM_AppApiAwaitedInTask",
         " (targets <= 1.5, <= 1.2)");
    std::printf("  where the time goes:\n");
    line("  net::Client in a task on the runtime:", "BM_NetClientOnRuntime", "");
    line("AppApi future awaited in a task:", "BM_AppApiFromTask", " (for information)");
    line("AppApi awaited from another thread:", "BM_AppApiFromOutside", " (for information)");
    benchmark::Shutdown();
    return 0;
}
