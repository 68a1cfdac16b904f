/*
 * Connects the board screen to the core. CoreBoards opens each board through the core and wraps
 * its handle in a CoreLink, which passes every BoardLink call straight to that handle. Web pages
 * go to the platform's opener.
 */
#include "views/board/backend.hpp"

#include <QUrl>

#include "platform/opener.hpp"
#include "ui/text.hpp"

namespace mirl_desktop::views::board {

namespace {

class CoreLink : public BoardLink {
  public:
    explicit CoreLink(mirl_core::service::BoardHandle handle) : handle_(std::move(handle)) {}
    const std::string& board_id() const override { return handle_.board_id(); }
    mirl_core::sync::reduce::RowChanges changes_since(
        const mirl_core::sync::BoardState& known, mirl_core::sync::ViewMark& mark) const override {
        return handle_.changes_since(known, mark);
    }
    std::optional<mirl_core::driver::BoardMeta> meta() const override { return handle_.meta(); }
    std::string mutate(mirl_core::sync::Mutation mutation) override {
        return handle_.mutate(std::move(mutation));
    }

  private:
    mirl_core::service::BoardHandle handle_;
};

}  // namespace

std::unique_ptr<BoardLink> CoreBoards::open(const std::string& board_id) {
    auto handle = core_.open_board(board_id);
    // The core gives no handle when it cannot open the board, and the screen then gets no link.
    if (!handle) {
        return nullptr;
    }
    return std::make_unique<CoreLink>(std::move(*handle));
}

bool CoreBoards::open_url(const std::string& url) {
    // Strict mode marks a malformed url invalid instead of repairing it, and the opener's answer
    // is returned unchanged.
    return platform::open_url(QUrl(platform::qstr(url), QUrl::StrictMode));
}

}  // namespace mirl_desktop::views::board
