// A fake board backend: boards held in memory, changes applied with the
// core's own reducer so the view sees creates and moves land.
#pragma once

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sync/reduce.hpp"
#include "views/board/backend.hpp"

namespace mirl_desktop::testing {

// One board's state is shared by every link opened on it. Tests edit state directly, and links
// apply mutations to the same object.
struct FakeBoard {
    mirl_core::sync::BoardState state;
    std::optional<mirl_core::driver::BoardMeta> meta;
    // Every mutation is recorded in call order, and the count also numbers the ids that mutate
    // returns.
    std::vector<mirl_core::sync::Mutation> mutations;
    // Each changes_since call adds one, so tests can count how often the view reads the board.
    int state_reads = 0;
    // The FakeLink constructor raises this and its destructor lowers it, so a test can tell
    // whether the view still holds a link.
    int links_alive = 0;

    void add_list(const std::string& id, const std::string& title, std::int64_t position,
                  bool needs_person = false) {
        mirl_core::sync::SyncList l;
        l.id = id;
        // Every list gets board id "b", whatever board it is added to.
        l.board_id = "b";
        l.title = title;
        l.position = position;
        if (needs_person) {
            // needs_person is stored in extra only when it is true; otherwise extra is left as it
            // is.
            l.extra = mirl_core::sync::Columns(boost::json::object{{"needs_person", true}});
        }
        // A list with an existing id replaces the old one.
        state.lists[id] = mirl_core::sync::share(std::move(l));
    }
    void add_ticket(const std::string& id, const std::string& list, const std::string& title,
                    std::int64_t position, boost::json::object extra = {}) {
        mirl_core::sync::SyncTicket t;
        t.id = id;
        t.list_id = list;
        t.title = title;
        t.position = position;
        t.extra = mirl_core::sync::Columns(std::move(extra));
        // A ticket with an existing id replaces the row, so a test can rename a ticket by
        // re-adding it.
        state.tickets[id] = mirl_core::sync::share(std::move(t));
    }
    void set_meta(boost::json::object board) {
        // Every meta row belongs to workspace "w".
        meta = mirl_core::driver::BoardMeta{"w", std::move(board)};
    }
};

class FakeLink : public views::board::BoardLink {
  public:
    FakeLink(std::string id, std::shared_ptr<FakeBoard> board)
        : id_(std::move(id)), board_(std::move(board)) {
        ++board_->links_alive;
    }
    ~FakeLink() override { --board_->links_alive; }
    const std::string& board_id() const override { return id_; }
    // Tests change the board's state in place, so every read walks it whole.
    mirl_core::sync::reduce::RowChanges changes_since(const mirl_core::sync::BoardState& known,
                                                      mirl_core::sync::ViewMark&) const override {
        ++board_->state_reads;
        // Each read compares the whole current state with what the caller knows, so edits made
        // directly to state are also returned.
        return mirl_core::sync::reduce::row_changes(known, board_->state);
    }
    std::optional<mirl_core::driver::BoardMeta> meta() const override { return board_->meta; }
    std::string mutate(mirl_core::sync::Mutation m) override {
        // In place, as the core applies a local change.
        mirl_core::sync::reduce::apply_mutation_in_place(board_->state, m);
        board_->mutations.push_back(std::move(m));
        // The first mutation returns "o1", the second "o2", and so on.
        return "o" + std::to_string(board_->mutations.size());
    }

  private:
    std::string id_;
    std::shared_ptr<FakeBoard> board_;
};

struct FakeBoards : views::board::BoardBackend {
    std::map<std::string, std::shared_ptr<FakeBoard>> boards;
    bool signed_in = true;
    std::vector<std::string> opened;
    std::vector<std::string> urls;

    // The board is created on first use. The reference points into the map, so it stays valid
    // while that entry exists.
    std::shared_ptr<FakeBoard>& board(const std::string& id) {
        auto& b = boards[id];
        if (!b) {
            b = std::make_shared<FakeBoard>();
        }
        return b;
    }
    std::unique_ptr<views::board::BoardLink> open(const std::string& id) override {
        // Every open attempt is recorded, even when signed out, and then nullptr is returned.
        opened.push_back(id);
        if (!signed_in) {
            return nullptr;
        }
        return std::make_unique<FakeLink>(id, board(id));
    }
    bool open_url(const std::string& url) override {
        // Each URL is recorded, and the result is whatever browser_opens holds.
        urls.push_back(url);
        return browser_opens;
    }
    bool browser_opens = true;
};

}  // namespace mirl_desktop::testing
