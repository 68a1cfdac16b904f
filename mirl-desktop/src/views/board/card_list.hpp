// The cards of one column: one painted, scrolled widget that draws only the
// cards in view, so a column of hundreds of tickets costs no widget per card
// or per chip. Cards are kept by ticket id; a new list of cards repaints only
// what changed.
//
// Shaping titles is what costs, so only cards in or near the view are
// measured, and only at the list's real width; the others hold an estimate
// until they come near the view. Corrections keep the card at the top of the
// view where it is.
//
// The list accepts no drops itself: its column does, and asks `slot_at` which
// card a dragged ticket would land before. Drags, menus and renames are the
// board's; the list reports gestures and places nothing but its own
// "Show {} more" button.
#pragma once

#include <QAbstractScrollArea>
#include <QPointer>
#include <QString>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "views/board/model.hpp"  // page_size
#include "views/board/ticket_card.hpp"

class QPushButton;

namespace mirl_desktop::views::board {

class CardListAccessible;

class CardList : public QAbstractScrollArea {
    Q_OBJECT
  public:
    explicit CardList(QWidget* parent = nullptr);
    ~CardList() override;

    // Every card of the column in board order and how many of them show.
    // Only the shown ones are kept: a column of thousands of tickets costs
    // its page, not its length.
    void set_cards(const std::vector<ticket_card::Card>& cards, std::size_t limit);
    // Whether set_cards with these would change nothing.
    bool holds(const std::vector<ticket_card::Card>& cards, std::size_t limit) const;
    void set_selected(const std::optional<QString>& id);
    // The card in rename shows no title (the board lays its input over
    // `title_rect`), cannot be dragged and ignores single clicks.
    void set_renaming(const std::optional<QString>& id, int input_height = 0);
    // The drop indicator line above this card; none hides it.
    void set_drop_indicator(const std::optional<QString>& before);

    // The shown cards.
    const std::vector<ticket_card::Card>& cards() const { return cards_; }
    // Every card of the column, shown or not.
    std::size_t count() const { return count_; }
    std::size_t limit() const { return limit_; }
    std::size_t shown() const { return cards_.size(); }

    // In viewport coordinates; empty when the card is not shown.
    QRect card_rect(const QString& id) const;
    QRect title_rect(const QString& id) const;
    // The shown card whose drop slot (the card with the gap above it) holds
    // `viewport_pos`; none below the last shown card.
    std::optional<QString> slot_at(QPoint viewport_pos) const;
    std::optional<QString> card_at(QPoint viewport_pos) const;
    void ensure_visible(const QString& id);
    // The position of a shown card among the shown cards.
    std::optional<std::size_t> shown_index(const QString& id) const;
    bool is_selected(const QString& id) const;
    // The "Show {} more" button, when the column has more cards than shown.
    QPushButton* show_more_button() const { return show_more_; }

    // The full height of the shown cards and the button, the column asks for
    // it up to the strip's height; capped at a height no screen shows, so a
    // long column measures no more cards for it than that.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  Q_SIGNALS:
    // A single primary click (not on the card in rename), a double click.
    void clicked(const QString& id);
    void double_clicked(const QString& id);
    // A secondary click; the card is not selected by it.
    void menu_requested(const QString& id, QPoint global_pos);
    // The pointer moved past the drag distance with the button held on a
    // card that may be dragged; the board starts the drag.
    void drag_requested(const QString& id);
    void show_more_clicked();
    // Card positions moved on screen (scroll, resize, new cards): the board
    // moves its rename input.
    void geometry_changed();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool viewportEvent(QEvent* event) override;

  private:
    friend class CardListAccessible;
    struct Impl;
    void adopt(const std::vector<ticket_card::Card>& old, std::size_t old_shown);
    void estimate(std::size_t i);
    void use_width(int width);
    std::optional<int> real_width() const;
    void place();
    bool measure(const std::function<std::pair<int, int>()>& span);
    bool measure_near_view();
    void measure_view();
    void settle() const;
    void update_scroll_range();
    void place_more();
    QRect slot_rect(std::size_t i) const;
    void update_card(const std::optional<QString>& id);
    std::optional<std::size_t> slot_index_at(QPoint viewport_pos) const;

    std::vector<ticket_card::Card> cards_;  // the shown ones
    std::size_t count_ = 0;
    std::size_t limit_ = page_size;
    QPushButton* show_more_ = nullptr;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mirl_desktop::views::board
