/*
 * Holds the cards and the visible limit handed to a scroll area that takes no keyboard focus, and
 * repaints its viewport whenever the cards change. Its geometry and hit queries answer with empty
 * rectangles and no id, so callers such as the board view find no card under a point and no title
 * to cover. Wheel events are scrolled by the base class and then always accepted, so they never
 * reach the parent.
 */
#include "board/card_list.hpp"

#include <QPushButton>

namespace mirl_desktop::board {

// A bare list that keeps its cards and draws nothing yet.
struct CardList::Impl {};

CardList::CardList(QWidget* parent) : QAbstractScrollArea(parent), impl_(std::make_unique<Impl>()) {
    setFocusPolicy(Qt::NoFocus);
}
CardList::~CardList() = default;

// Copies the cards; only the first limit of them count as shown.
void CardList::set_cards(const std::vector<ticket_card::Card>& cards, std::size_t limit) {
    cards_ = cards;
    limit_ = limit;
    viewport()->update();
}
void CardList::set_selected(const std::optional<QString>&) {}
void CardList::set_renaming(const std::optional<QString>&, int) {}
void CardList::set_drop_indicator(const std::optional<QString>&) {}
// Example: 30 cards with a limit of 20 show 20; 5 cards with the same limit show 5.
std::size_t CardList::shown() const {
    return std::min(limit_, cards_.size());
}
QRect CardList::card_rect(const QString&) const {
    return {};
}
QRect CardList::title_rect(const QString&) const {
    return {};
}
std::optional<QString> CardList::slot_at(QPoint) const {
    return std::nullopt;
}
std::optional<QString> CardList::card_at(QPoint) const {
    return std::nullopt;
}
void CardList::ensure_visible(const QString&) {}
QSize CardList::sizeHint() const {
    return {288, 0};
}
QSize CardList::minimumSizeHint() const {
    return {0, 0};
}
void CardList::paintEvent(QPaintEvent*) {}
void CardList::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
}
void CardList::scrollContentsBy(int, int) {}
void CardList::mousePressEvent(QMouseEvent*) {}
void CardList::mouseMoveEvent(QMouseEvent*) {}
void CardList::mouseReleaseEvent(QMouseEvent*) {}
void CardList::mouseDoubleClickEvent(QMouseEvent*) {}
void CardList::leaveEvent(QEvent*) {}
void CardList::wheelEvent(QWheelEvent* event) {
    QAbstractScrollArea::wheelEvent(event);
    event->accept();
}
bool CardList::viewportEvent(QEvent* event) {
    return QAbstractScrollArea::viewportEvent(event);
}

}  // namespace mirl_desktop::board
