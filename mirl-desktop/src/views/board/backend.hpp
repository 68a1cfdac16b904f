// What the board screen reaches the core through: opening a board, and
// opening its web pages. Tests put fakes here.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "driver/meta.hpp"
#include "service/core.hpp"
#include "sync/engine.hpp"
#include "sync/model.hpp"
#include "sync/reduce.hpp"

namespace mirl_desktop::views::board {

// One open board. Dropping it releases the core's hold on the board.
class BoardLink {
  public:
    virtual ~BoardLink() = default;
    virtual const std::string& board_id() const = 0;
    // The rows of the board as it looks with every pending change applied
    // that are not the ones `known` holds, where `known` is the board as it
    // was at `mark` (a default mark: at no time known); moves `mark` to now.
    // The board is never copied.
    virtual mirl_core::sync::reduce::RowChanges changes_since(
        const mirl_core::sync::BoardState& known, mirl_core::sync::ViewMark& mark) const = 0;
    virtual std::optional<mirl_core::driver::BoardMeta> meta() const = 0;
    // Records the change and announces it; the returned id is not needed here.
    virtual std::string mutate(mirl_core::sync::Mutation mutation) = 0;
};

class BoardBackend {
  public:
    virtual ~BoardBackend() = default;
    // None while nobody is signed in.
    virtual std::unique_ptr<BoardLink> open(const std::string& board_id) = 0;
    // In the default browser; false when the browser could not be asked to.
    virtual bool open_url(const std::string& url) = 0;
};

class CoreBoards : public BoardBackend {
  public:
    explicit CoreBoards(mirl_core::service::Core core) : core_(std::move(core)) {}
    std::unique_ptr<BoardLink> open(const std::string& board_id) override;
    bool open_url(const std::string& url) override;

  private:
    mirl_core::service::Core core_;
};

}  // namespace mirl_desktop::views::board
