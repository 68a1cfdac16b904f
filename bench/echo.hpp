// The realtime echo of the benchmarks that run a driver against the local fake
// service: whether the service tells what it writes, and the realtime client
// that hears it.
//
//   MIRL_ECHO            unset or 0: no realtime; 1 (or "all"): every row the
//                        service writes is told, the siblings a placement
//                        renumbered included; "placed": only the row each
//                        call names, its renumbering left untold.
//   MIRL_ECHO_LEAD_MS    how long before its answer a call's rows go out (20
//                        by default; 0: at about the same time).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "driver/hub.hpp"
#include "fake_service/service.hpp"
#include "realtime/client.hpp"

namespace mirl_bench {

enum class Echo { None, All, Placed };

inline Echo echo_mode() {
    const char* set = std::getenv("MIRL_ECHO");
    if (set == nullptr || *set == '\0' || std::strcmp(set, "0") == 0) {
        return Echo::None;
    }
    return std::strcmp(set, "placed") == 0 ? Echo::Placed : Echo::All;
}

inline std::chrono::milliseconds echo_lead() {
    const char* set = std::getenv("MIRL_ECHO_LEAD_MS");
    const int ms = set != nullptr && *set != '\0' ? std::clamp(std::atoi(set), 0, 600'000) : 20;
    return std::chrono::milliseconds(ms);
}

inline const char* echo_text(Echo echo) {
    return echo == Echo::None  ? "no realtime"
           : echo == Echo::All ? "every written row told over realtime before the answer"
                               : "each call's own row told before the answer, renumbering untold";
}

// Sets the service up to tell rows as the mode asks.
inline void set_echo(mirl_fake::FakeService& service, Echo echo) {
    service.echo_first(echo == Echo::None ? std::chrono::milliseconds(0) : echo_lead());
    service.realtime().tell_renumbering(echo == Echo::All);
}

// The realtime client against the fake service's socket.
class SocketConnector final : public mirl_core::driver::Connector {
  public:
    explicit SocketConnector(std::string base_url) : base_url_(std::move(base_url)) {}
    std::shared_ptr<mirl_core::api::Transport> transport(
        std::shared_ptr<mirl_core::api::TokenSource>) override {
        return nullptr;
    }
    mirl_core::driver::LinkStart realtime(mirl_core::rt::Executor executor,
                                          std::string access_token) override {
        auto [client, events] = mirl_core::realtime::Realtime::connect_with(
            std::move(executor), base_url_, mirl_fake::default_publishable_key,
            std::move(access_token), mirl_core::realtime::RealtimeOptions{});
        return {std::make_unique<mirl_core::driver::RealtimeClientLink>(std::move(client)),
                std::move(events)};
    }

  private:
    std::string base_url_;
};

// A hub on the fake service's socket when the mode asks for realtime.
inline std::shared_ptr<mirl_core::driver::Hub> echo_hub(Echo echo, const std::string& base_url,
                                                        mirl_core::rt::Handle runtime) {
    if (echo == Echo::None) {
        return nullptr;
    }
    auto hub = mirl_core::driver::Hub::create(std::make_shared<SocketConnector>(base_url),
                                              std::move(runtime));
    hub->set_token("bench-token");
    return hub;
}

}  // namespace mirl_bench
