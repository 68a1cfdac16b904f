// Futures the test completes by hand, and fake backends for the views.
#pragma once

#include <QPointer>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board_fakes.hpp"
#include "rt/future.hpp"
#include "service/core.hpp"
#include "shell/shell.hpp"
#include "views/sidebar.hpp"
#include "views/sign_in.hpp"
#include "views/title_bar.hpp"

namespace mirl_desktop::testing {

// The producing end of a future.
template <class T>
struct Promise {
    // The cell is shared by this promise and every future made from it.
    std::shared_ptr<mirl_core::rt::detail::OnceCell<T>> cell =
        std::make_shared<mirl_core::rt::detail::OnceCell<T>>();
    mirl_core::rt::Future<T> future() { return mirl_core::rt::Future<T>(cell); }
    // Filling the shared cell is what makes the future from future() ready.
    void put(T value) { cell->put(std::move(value)); }
};

// Every future handed out is kept so the test can answer it; unanswered ones
// are answered at the end so no callback stays parked.
template <class T>
struct Promises {
    Promises() = default;
    // A copy would hold the same cells, and both destructors would put into them.
    Promises(const Promises&) = delete;
    // Puts a default-constructed T into every kept cell, so T must be default-constructible; a
    // parked callback then gets that empty answer instead of waiting.
    ~Promises() {
        for (auto& p : all) {
            p.cell->put(T{});
        }
    }
    std::vector<Promise<T>> all;
    mirl_core::rt::Future<T> next() {
        // Appending may reallocate, so references taken earlier from last() or at() are invalid
        // after this call; the futures stay tied to their shared cells.
        all.emplace_back();
        return all.back().future();
    }
    Promise<T>& last() { return all.back(); }
    // Throws std::out_of_range for an index past the futures handed out so far.
    Promise<T>& at(std::size_t i) { return all.at(i); }
    std::size_t size() const { return all.size(); }
};

struct FakeSignIn : views::sign_in::SignInBackend {
    struct PasswordCall {
        std::string email, password;
    };
    struct SignUpCall {
        std::string email, password;
        std::optional<std::string> name;
    };
    std::vector<PasswordCall> password_calls;
    std::vector<SignUpCall> sign_up_calls;
    std::vector<std::uint8_t> browser_calls;
    int cancels = 0;
    std::vector<std::string> opened;
    // Password and browser sign-ins draw from this one queue in call order: after password() and
    // then browser(), at(0) answers the password and at(1) answers the browser.
    Promises<mirl_core::service::AuthResult> auth;
    Promises<mirl_core::service::SignUpOutcome> sign_ups;

    mirl_core::rt::Future<mirl_core::service::AuthResult> password(std::string email,
                                                                   std::string password) override {
        password_calls.push_back({std::move(email), std::move(password)});
        return auth.next();
    }
    mirl_core::rt::Future<mirl_core::service::SignUpOutcome> sign_up(
        std::string email, std::string password, std::optional<std::string> name) override {
        sign_up_calls.push_back({std::move(email), std::move(password), std::move(name)});
        return sign_ups.next();
    }
    mirl_core::rt::Future<mirl_core::service::AuthResult> browser(
        std::uint8_t provider, std::function<void(std::string)> unopened) override {
        browser_calls.push_back(provider);
        // Only the latest browser sign-in's callback is kept; an earlier one is replaced.
        this->unopened = std::move(unopened);
        return auth.next();
    }
    void cancel_browser() override { ++cancels; }
    bool open_url(std::string url) override {
        opened.push_back(std::move(url));
        return browser_opens;
    }
    // Whether the browser opens; the last browser sign-in's way of saying it did not.
    bool browser_opens = true;
    std::function<void(std::string)> unopened;
    // Counts sign-in attempts of all three kinds; cancels and opened URLs are not included.
    std::size_t requests() const {
        return password_calls.size() + sign_up_calls.size() + browser_calls.size();
    }
};

struct FakeLastOpen : views::sidebar::LastOpen {
    Promises<std::optional<boost::json::value>> loads;
    std::vector<boost::json::value> saved;
    mirl_core::rt::Future<std::optional<boost::json::value>> load() override {
        return loads.next();
    }
    void save(boost::json::value record) override { saved.push_back(std::move(record)); }
};

struct FakeAccount : views::title_bar::Account {
    Promises<std::optional<std::uint64_t>> counts;
    Promises<mirl_core::service::Done> sign_outs;
    Promises<std::optional<mirl_core::update::Release>> releases;
    mirl_core::rt::Future<std::optional<std::uint64_t>> unsent_count() override {
        return counts.next();
    }
    mirl_core::rt::Future<mirl_core::service::Done> sign_out() override { return sign_outs.next(); }
    mirl_core::rt::Future<std::optional<mirl_core::update::Release>> latest_release() override {
        return releases.next();
    }
};

// The release check's clock: the test runs what is due by hand.
struct FakeLater {
    struct Pending {
        std::chrono::seconds delay;
        QPointer<QObject> guard;
        std::function<void()> fn;
    };
    std::vector<Pending> pending;
    views::title_bar::Later later() {
        // Captures this, so the FakeLater must outlive every function it hands out.
        return [this](std::chrono::seconds d, QObject* g, std::function<void()> fn) {
            pending.push_back({d, g, std::move(fn)});
        };
    }
    // Runs everything waiting, as if its time had come.
    void run_due() {
        // Taking the list first means work scheduled by a callback lands in the fresh list and
        // runs on the next call, not in this loop; clear() makes the moved-from vector certainly
        // empty.
        auto due = std::move(pending);
        pending.clear();
        for (auto& p : due) {
            // The guard turns null once its QObject is destroyed, and that entry is dropped; the
            // recorded delay is never checked.
            if (p.guard) {
                p.fn();
            }
        }
    }
};

// Every backend the shell needs, each answering only when the test does.
struct FakeBackends {
    std::shared_ptr<FakeSignIn> sign_in = std::make_shared<FakeSignIn>();
    std::shared_ptr<FakeLastOpen> last_open = std::make_shared<FakeLastOpen>();
    std::shared_ptr<FakeAccount> account = std::make_shared<FakeAccount>();
    std::shared_ptr<FakeBoards> boards = std::make_shared<FakeBoards>();
    FakeLater later;
    shell::Backends backends() {
        // The shell shares these fakes, so the test keeps reaching them through the members; the
        // fifth entry is left null.
        return {sign_in, last_open, account, later.later(), nullptr, boards};
    }
};

}  // namespace mirl_desktop::testing
