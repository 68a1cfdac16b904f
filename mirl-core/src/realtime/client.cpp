// g++ 12 reports the frames of coroutines that it inlines into the spawning
// one as a mismatched new and delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "realtime/client.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <variant>

#include "net/websocket.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/time.hpp"
#include "util/text.hpp"

namespace mirl_core::realtime {

namespace {

namespace asio = boost::asio;
namespace urls = boost::urls;
namespace in = channel_input;
namespace act = channel_action;

// Items taken from a queue in one turn before the others get a look in: one
// multi-way wait per message would make a burst of row changes slower to take
// in than to receive.
constexpr std::size_t batch = 64;

using Command = std::variant<in::Subscribe, in::Unsubscribe, in::SetAccessToken>;

// What the socket side tells the connection task: the outcome of a
// connection attempt, and what the reader takes off the socket. Each names
// its attempt or session, so that news of one the task has given up on is
// dropped (a late connection closes with it).
struct Opened {
    std::uint64_t attempt;
    net::WebSocket socket;
};
struct OpenFailed {
    std::uint64_t attempt;
};
struct Received {
    std::uint64_t session;
    std::string text;
};
// The session's stream ended: a close message, an error or the end of the stream.
struct Ended {
    std::uint64_t session;
};
using News = std::variant<Opened, OpenFailed, Received, Ended>;

using Target = std::shared_ptr<const net::WebSocket::Target>;

}  // namespace

namespace detail {

// The handle's ends of the command queue and of the lifeline, a queue on which
// nothing is sent: both end with the last handle, and the lifeline's end
// alone says so even while commands wait.
struct Inbox {
    rt::QueueSender<Command> tx;
    rt::QueueSender<std::monostate> lifeline;
};

}  // namespace detail

namespace {

// One connection attempt as a task of its own, so that the connection task
// keeps serving its queues meanwhile.
rt::Awaitable<void> open_connection(std::optional<Target> target, rt::Executor ex,
                                    rt::QueueSender<News> news, std::uint64_t attempt) {
    std::optional<net::WebSocket> socket;
    if (target) {
        try {
            auto work = net::WebSocket::connect(*target, ex);
            auto got = co_await std::move(work);
            if (got) {
                socket.emplace(std::move(*got));
            }
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted) {
                throw;
            }
        } catch (const std::exception&) {
        }
    }
    if (socket) {
        news.send(News(Opened{attempt, std::move(*socket)}));
    } else {
        news.send(News(OpenFailed{attempt}));
    }
}

rt::Awaitable<bool> write_frame(net::WebSocket socket, std::string text) {
    auto write = socket.write_text(std::move(text));
    co_return (co_await std::move(write)).has_value();
}

// Moves every text message of the session to the connection task, then
// reports how the stream ended.
rt::Awaitable<void> read_frames(net::WebSocket socket, rt::QueueSender<News> news,
                                std::uint64_t session) {
    for (;;) {
        auto read = socket.read_text();
        auto got = co_await std::move(read);
        if (!got) {
            news.send(News(Ended{session}));
            co_return;
        }
        news.send(News(Received{session, std::move(*got)}));
    }
}

// ---------------------------------------------------------------------------
// The connection task: owns the socket and the channel, and carries out what
// the channel decides.

class Task {
  public:
    Task(std::optional<Target> target, RealtimeOptions options, std::string token,
         rt::QueueReceiver<Command> commands, rt::QueueReceiver<std::monostate> lifeline,
         rt::QueueSender<RealtimeEvent> events)
        : target_(std::move(target)),
          clock_(options.clock),
          channel_(ChannelTiming{std::move(options.backoff), options.heartbeat,
                                 options.reply_timeout, connect_limit},
                   std::move(token)),
          commands_(std::move(commands)),
          lifeline_(std::move(lifeline)),
          events_(std::move(events)) {
        auto [tx, rx] = rt::make_queue<News>();
        news_tx_.emplace(std::move(tx));
        news_.emplace(std::move(rx));
    }

    static rt::Awaitable<void> run(std::unique_ptr<Task> self) {
        auto body = self->run_loop();
        co_await std::move(body);
    }

  private:
    rt::Awaitable<void> run_loop() {
        strand_ = co_await asio::this_coro::executor;
        {
            auto first = carry_out(channel_.start(clock_.now()));
            co_await std::move(first);
        }
        while (!ended_) {
            auto wait = rt::select(commands_.ready(), news_->ready(), events_.closed(),
                                   rt::sleep_until(clock_, channel_.next_deadline()));
            const std::size_t woke = co_await std::move(wait);
            if (woke == 0) {
                auto step = take_commands();
                co_await std::move(step);
            } else if (woke == 1) {
                auto step = take_news();
                co_await std::move(step);
            } else if (woke == 2) {
                ended_ = true;
            } else {
                auto step = feed(in::Tick{});
                co_await std::move(step);
            }
        }
        auto closing = finish();
        co_await std::move(closing);
    }

    rt::Awaitable<void> take_commands() {
        for (std::size_t n = 0; n < batch && !ended_; ++n) {
            auto item = commands_.try_recv();
            if (!item) {
                // The last handle has gone.
                ended_ = item.error() == rt::TryRecvError::Closed;
                co_return;
            }
            auto step = feed(std::visit([](auto& c) { return ChannelInput(std::move(c)); }, *item));
            co_await std::move(step);
        }
    }

    rt::Awaitable<void> take_news() {
        for (std::size_t n = 0; n < batch && !ended_; ++n) {
            auto item = news_->try_recv();
            if (!item) {
                co_return;
            }
            std::optional<ChannelInput> input;
            if (auto* opened = std::get_if<Opened>(&*item)) {
                if (opened->attempt == attempt_ && attempt_task_) {
                    attempt_task_.reset();
                    start_session(std::move(opened->socket));
                    input = in::Connected{};
                }
            } else if (auto* failed = std::get_if<OpenFailed>(&*item)) {
                if (failed->attempt == attempt_ && attempt_task_) {
                    attempt_task_.reset();
                    input = in::ConnectFailed{};
                }
            } else if (auto* got = std::get_if<Received>(&*item)) {
                if (got->session == session_ && socket_) {
                    input = in::Frame{std::move(got->text)};
                }
            } else if (auto* end = std::get_if<Ended>(&*item)) {
                if (end->session == session_ && socket_) {
                    drop();
                    input = in::ConnectionLost{};
                }
            }
            if (input) {
                auto step = feed(std::move(*input));
                co_await std::move(step);
            }
        }
    }

    rt::Awaitable<void> feed(ChannelInput input) {
        auto step = carry_out(channel_.step(std::move(input), clock_.now()));
        co_await std::move(step);
    }

    // Carries out the channel's actions in order. A failed write ends the
    // session: the frames after it can't be sent, the rest still happens,
    // and then the channel hears of the loss.
    rt::Awaitable<void> carry_out(std::vector<ChannelAction> actions) {
        while (!actions.empty()) {
            bool lost = false;
            std::vector<std::string> behind;
            for (auto& action : actions) {
                if (ended_) {
                    // Nothing more is sent or reported once the client ends.
                    co_return;
                }
                if (auto* send = std::get_if<act::Send>(&action)) {
                    if (!socket_) {
                        continue;
                    }
                    auto write = send_within(std::move(send->text));
                    if (!co_await std::move(write)) {
                        if (ended_) {
                            co_return;  // finish() closes the connection
                        }
                        drop();
                        lost = true;
                    }
                } else if (auto* emit = std::get_if<act::Emit>(&action)) {
                    if (!hand_over(std::move(emit->event), behind)) {
                        ended_ = true;  // the consumer has gone
                    }
                } else if (std::holds_alternative<act::Connect>(action)) {
                    start_attempt();
                } else {
                    drop();
                }
            }
            actions.clear();
            if (ended_) {
                break;
            }
            if (!behind.empty()) {
                std::ranges::sort(behind);
                behind.erase(std::ranges::unique(behind).begin(), behind.end());
                for (auto& topic : behind) {
                    std::ranges::move(
                        channel_.step(in::ConsumerBehind{std::move(topic)}, clock_.now()),
                        std::back_inserter(actions));
                }
            }
            if (lost) {
                std::ranges::move(channel_.step(in::ConnectionLost{}, clock_.now()),
                                  std::back_inserter(actions));
            }
        }
    }

    // Hands an event to the consumer; false when it has gone. The client
    // never waits for the consumer, and row changes wait for it only while
    // fewer than event_capacity events do: a consumer that far behind would
    // take longer to catch up change by change than to fetch again. Then
    // every waiting change goes, and their topics are noted in `behind`, to
    // fail (so that their consumers fetch what they missed) and join again.
    bool hand_over(RealtimeEvent event, std::vector<std::string>& behind) {
        auto* change = std::get_if<realtime_event::Change>(&event);
        if (change == nullptr || events_.size() < event_capacity) {
            return events_.send(std::move(event));
        }
        behind.push_back(std::move(change->topic));
        for (auto& dropped : events_.take_if([](const RealtimeEvent& e) {
                 return std::holds_alternative<realtime_event::Change>(e);
             })) {
            behind.push_back(std::move(std::get<realtime_event::Change>(dropped).topic));
        }
        return !events_.is_closed();
    }

    // A write, given until the channel's send deadline. False when it failed
    // or ran out of time (the connection is cut then: it is of no further
    // use), or when the last handle or the consumer went meanwhile (the
    // client ends; finish() closes the connection, within its limit, once
    // the write is done). The write runs as a task of its own: a stuck write
    // ends only once its socket is cut.
    rt::Awaitable<bool> send_within(std::string text) {
        auto write = rt::spawn(strand_, write_frame(*socket_, std::move(text)));
        auto wait = rt::select(write.wait(), rt::sleep_until(clock_, channel_.send_deadline()),
                               lifeline_.ready(), events_.closed());
        const std::size_t woke = co_await std::move(wait);
        if (woke == 0) {
            auto written = write.try_join();
            co_return written&&* written&&** written;
        }
        if (woke >= 2) {
            ended_ = true;
            co_return false;
        }
        socket_->cut();
        write.abort();
        co_return false;
    }

    void start_attempt() {
        drop();
        attempt_task_.emplace(
            rt::spawn(strand_, open_connection(target_, strand_, *news_tx_, ++attempt_)));
    }

    void start_session(net::WebSocket socket) {
        socket_.emplace(std::move(socket));
        reader_.emplace(rt::spawn(strand_, read_frames(*socket_, *news_tx_, ++session_)));
    }

    // Ends the connection or the attempt under way, without a close handshake.
    void drop() {
        if (attempt_task_) {
            attempt_task_->abort();
            attempt_task_.reset();
        }
        if (reader_) {
            reader_->abort();
            reader_.reset();
        }
        if (socket_) {
            socket_->cut();
            socket_.reset();
        }
    }

    // Ends the client: a connection gets the close handshake, briefly.
    rt::Awaitable<void> finish() {
        if (socket_) {
            auto socket = std::move(*socket_);
            socket_.reset();
            auto closing = socket.close();
            co_await std::move(closing);
        }
        drop();
    }

    std::optional<Target> target_;  // none when the address can't be used
    rt::Clock clock_;
    Channel channel_;
    rt::QueueReceiver<Command> commands_;
    rt::QueueReceiver<std::monostate> lifeline_;
    rt::QueueSender<RealtimeEvent> events_;
    std::optional<rt::QueueSender<News>> news_tx_;  // handed to the attempt and reader tasks
    std::optional<rt::QueueReceiver<News>> news_;
    std::optional<net::WebSocket> socket_;
    std::optional<rt::JoinHandle<void>> attempt_task_;
    std::optional<rt::JoinHandle<void>> reader_;
    std::uint64_t attempt_ = 0;  // numbers the connection attempts
    std::uint64_t session_ = 0;  // numbers the sessions
    bool ended_ = false;
    rt::Executor strand_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Addresses

std::string websocket_url(std::string_view supabase_url, std::string_view publishable_key) {
    std::string base(supabase_url);
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    if (base.starts_with("https://")) {
        base.replace(0, 8, "wss://");
    } else if (base.starts_with("http://")) {
        base.replace(0, 7, "ws://");
    }
    base += "/realtime/v1/websocket";
    auto parsed = urls::parse_absolute_uri(base);
    if (!parsed) {
        return base;
    }
    urls::url u(*parsed);
    std::string query = u.has_query() ? std::string(u.encoded_query()) : std::string();
    if (!query.empty() && !query.ends_with('&')) {
        query += '&';
    }
    query += "apikey=" + text::form_encode(publishable_key) + "&vsn=1.0.0";
    u.set_encoded_query(query);
    // Scheme and host only: Boost.URL 1.81 also decodes "%26" and the like in
    // paths and queries, which would change what the key says.
    u.normalize_scheme();
    u.normalize_authority();
    return std::string(u.buffer());
}

// ---------------------------------------------------------------------------
// The handle

std::pair<Realtime, EventReceiver> Realtime::connect(rt::Executor executor,
                                                     std::string_view supabase_url,
                                                     std::string_view publishable_key,
                                                     std::string access_token) {
    return connect_with(std::move(executor), supabase_url, publishable_key, std::move(access_token),
                        RealtimeOptions{});
}

std::pair<Realtime, EventReceiver> Realtime::connect_with(rt::Executor executor,
                                                          std::string_view supabase_url,
                                                          std::string_view publishable_key,
                                                          std::string access_token,
                                                          RealtimeOptions options) {
    auto [commands_tx, commands_rx] = rt::make_queue<Command>();
    auto [lifeline_tx, lifeline_rx] = rt::make_queue<std::monostate>();
    auto [events_tx, events_rx] = rt::make_queue<RealtimeEvent>();

    net::WebSocketOptions socket_options;
    socket_options.extra_roots_pem = options.extra_roots_pem;
    socket_options.close_limit = close_limit;
    std::optional<Target> target;
    // An address that can't be used leaves every attempt failing.
    if (auto prepared =
            net::WebSocket::prepare(websocket_url(supabase_url, publishable_key), socket_options)) {
        target = std::move(*prepared);
    }

    auto task = std::make_unique<Task>(std::move(target), std::move(options),
                                       std::move(access_token), std::move(commands_rx),
                                       std::move(lifeline_rx), std::move(events_tx));
    // Not tracked: it ends by itself once the handles or the consumer go.
    rt::spawn(executor, Task::run(std::move(task)));
    auto inbox = std::make_shared<detail::Inbox>(
        detail::Inbox{std::move(commands_tx), std::move(lifeline_tx)});
    return {Realtime(std::move(inbox)), std::move(events_rx)};
}

void Realtime::subscribe(std::string topic, std::vector<PgChange> changes) const {
    inbox_->tx.send(Command(in::Subscribe{std::move(topic), std::move(changes)}));
}

void Realtime::unsubscribe(std::string topic) const {
    inbox_->tx.send(Command(in::Unsubscribe{std::move(topic)}));
}

void Realtime::set_access_token(std::string token) const {
    inbox_->tx.send(Command(in::SetAccessToken{std::move(token)}));
}

}  // namespace mirl_core::realtime
