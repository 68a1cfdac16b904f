#include "views/board/card_list.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QContextMenuEvent>
#include <QCursor>
#include <QHash>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QToolTip>
#include <QWheelEvent>
#include <algorithm>

#include "platform/theme.hpp"
#include "ui/button.hpp"
#include "views/board/card_paint.hpp"

namespace mirl_desktop::views::board {

namespace cp = card_paint;
using ticket_card::Card;

namespace {

constexpr int indicator_inset = 4;
constexpr int indicator_top = 2;
constexpr int indicator_height = 3;
constexpr int scroll_step = 20;
// Measured beyond the view on either side, so a short scroll finds its
// cards measured.
constexpr int measure_margin = 200;
// Taller than any screen: the size hint measures no further.
constexpr int tallest_screen = 4000;
// The card width before the list has its own: a column's list, the column
// less its 1 px border on either side, less the body's padding. A list that
// is not shown yet measures its cards at it, so that the column it is laid
// out in first is the column it shows.
constexpr int provisional_width = cp::column_width - 2 - 2 * cp::body_side;
// How often the measures of one pass may follow the scroll bar coming or
// going: once each way is all a width change can need; a pass stops after
// that rather than chase estimates back and forth.
constexpr int width_changes_per_pass = 2;

// One shown card's measure: exact once measured, an estimate until then.
struct Entry {
    std::size_t source = 0;  // the first shown card with this id; itself when unique
    bool exact = false;
    std::optional<int> rename;  // the rename state `layout` is for
    cp::Layout layout;
};

// The slot holding content row `y`, or the nearest one: the last slot whose
// top is at or above it.
std::size_t slot_index(const std::vector<int>& tops, int y) {
    const auto after = std::upper_bound(tops.begin(), tops.end(), y);
    return after == tops.begin() ? 0 : static_cast<std::size_t>(after - tops.begin() - 1);
}

}  // namespace

struct CardList::Impl {
    // Parallel to the shown cards. A repeated id's entry stands for the first
    // card with it: its data, layout and height.
    std::vector<Entry> entries;
    QHash<QString, std::size_t> index;  // shown cards by id, the first of equal ids
    std::vector<int> tops;              // each shown card's slot top, content coordinates
    int width = provisional_width;      // the card width the entries are for
    qreal char_width = 0;               // for estimates; 0 until first needed
    int content_height = 0;
    int hint_height = -1;
    bool measuring = false;
    bool settling_bar = false;  // the scroll bar is being shown or hidden now
    std::optional<QString> selected;
    std::optional<QString> renaming;
    int rename_height = 0;
    std::optional<QString> drop_before;
    std::optional<QString> hovered;
    // The primary press that may become a click or a drag.
    std::optional<QString> pressed;
    QPoint press_pos;
    QPushButton* more = nullptr;  // owned by the viewport, hidden when not needed
    int more_top = 0;             // its top in content coordinates
    // The screen reader's view of each shown card, registered with (and so
    // owned by) QAccessible until the card leaves the list.
    QHash<QString, QAccessible::Id> accessible;

    const cp::Layout& layout_of(std::size_t i) const { return entries[entries[i].source].layout; }
    std::optional<int> rename_for(const QString& id) const {
        if (renaming && *renaming == id) {
            return rename_height;
        }
        return std::nullopt;
    }
};

namespace {

// One shown card as a list item for assistive technology.
class CardAccessible : public QAccessibleInterface {
  public:
    CardAccessible(CardList* list, QString id) : list_(list), id_(std::move(id)) {}

    bool isValid() const override { return list_ && index().has_value(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return list_ ? list_->window()->windowHandle() : nullptr; }
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(
        QAccessible::Relation) const override {
        return {};
    }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override {
        return list_ ? QAccessible::queryAccessibleInterface(list_.data()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override {
        const Card* card = this->card();
        if (card == nullptr) {
            return {};
        }
        switch (t) {
            case QAccessible::Name:
                return card->title;
            case QAccessible::Description:
                return cp::description(*card);
            default:
                return {};
        }
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!list_) {
            return {};
        }
        const QRect r = list_->card_rect(id_);
        return r.isNull() ? QRect() : QRect(list_->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!list_) {
            s.invalid = true;
            return s;
        }
        s.selectable = true;
        s.selected = list_->is_selected(id_);
        const QRect r = list_->card_rect(id_);
        s.invisible = r.isNull() || !list_->viewport()->rect().intersects(r);
        s.offscreen = s.invisible;
        return s;
    }

    std::optional<std::size_t> index() const {
        return list_ ? list_->shown_index(id_) : std::nullopt;
    }

  private:
    const Card* card() const {
        const auto i = index();
        return i ? &list_->cards()[*i] : nullptr;
    }
    QPointer<CardList> list_;
    QString id_;
};

}  // namespace

// The list itself: its children are the shown cards, not its scroll bars.
class CardListAccessible : public QAccessibleWidget {
  public:
    explicit CardListAccessible(CardList* list) : QAccessibleWidget(list, QAccessible::List) {}

    int childCount() const override { return static_cast<int>(list()->shown()); }
    QAccessibleInterface* child(int i) const override {
        if (i < 0 || static_cast<std::size_t>(i) >= list()->shown()) {
            return nullptr;
        }
        const QString& id = list()->cards()[static_cast<std::size_t>(i)].id;
        auto& ids = list()->impl_->accessible;
        auto it = ids.find(id);
        if (it == ids.end()) {
            it = ids.insert(
                id, QAccessible::registerAccessibleInterface(new CardAccessible(list(), id)));
        }
        return QAccessible::accessibleInterface(*it);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto* card = dynamic_cast<const CardAccessible*>(child);
        if (card == nullptr) {
            return -1;
        }
        const auto i = card->index();
        return i ? static_cast<int>(*i) : -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        const QPoint at = list()->viewport()->mapFromGlobal(QPoint(x, y));
        const auto id = list()->card_at(at);
        if (!id) {
            return nullptr;
        }
        const auto i = list()->shown_index(*id);
        return i ? child(static_cast<int>(*i)) : nullptr;
    }

  private:
    CardList* list() const { return static_cast<CardList*>(widget()); }
};

namespace {

QAccessibleInterface* make_accessible(const QString&, QObject* object) {
    if (auto* list = qobject_cast<CardList*>(object)) {
        return new CardListAccessible(list);
    }
    return nullptr;
}

}  // namespace

CardList::CardList(QWidget* parent) : QAbstractScrollArea(parent), impl_(std::make_unique<Impl>()) {
    static const bool factory = (QAccessible::installFactory(make_accessible), true);
    Q_UNUSED(factory);
    setFocusPolicy(Qt::NoFocus);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    viewport()->setMouseTracking(true);
    viewport()->setFocusPolicy(Qt::NoFocus);
    verticalScrollBar()->setSingleStep(scroll_step);
    impl_->more =
        ui::make_button(QString(), ui::ButtonStyle::Ghost, ui::ButtonSize::Small, viewport());
    impl_->more->setFocusPolicy(Qt::NoFocus);
    impl_->more->hide();
    connect(impl_->more, &QPushButton::clicked, this, &CardList::show_more_clicked);
    place();
}

CardList::~CardList() {
    for (const QAccessible::Id id : std::as_const(impl_->accessible)) {
        QAccessible::deleteAccessibleInterface(id);
    }
}

std::optional<std::size_t> CardList::shown_index(const QString& id) const {
    auto it = impl_->index.find(id);
    if (it == impl_->index.end()) {
        return std::nullopt;
    }
    return *it;
}

bool CardList::is_selected(const QString& id) const {
    return impl_->selected && *impl_->selected == id;
}

std::optional<int> CardList::real_width() const {
    if (!isVisible() || viewport()->width() <= 0) {
        return std::nullopt;
    }
    return std::max(0, viewport()->width() - 2 * cp::body_side);
}

void CardList::estimate(std::size_t i) {
    Impl& d = *impl_;
    if (d.char_width <= 0) {
        d.char_width = cp::title_char_width();
    }
    Entry& e = d.entries[i];
    e.rename = d.rename_for(cards_[i].id);
    e.layout = cp::estimate(cards_[i], d.width, e.rename, d.char_width);
    e.exact = false;
}

void CardList::use_width(int width) {
    Impl& d = *impl_;
    if (width == d.width) {
        return;
    }
    d.width = width;
    // A measured card that the paint or the column's height reads (near the
    // view, or at the column's head) is measured again at once: turned into
    // an estimate it would paint empty, and the column would ask for the
    // height of guesses until the next paint. Those further down wait for
    // the view, as before.
    const int value = verticalScrollBar()->value();
    const int view_end = value + viewport()->height() + measure_margin;
    const auto read_soon = [&](std::size_t i) {
        const int top = i < d.tops.size() ? d.tops[i] : 0;
        return top < tallest_screen || (top >= value - measure_margin && top < view_end);
    };
    for (std::size_t i = 0; i < d.entries.size(); ++i) {
        if (d.entries[i].source != i) {
            continue;
        }
        Entry& e = d.entries[i];
        if (e.exact && read_soon(i)) {
            e.rename = d.rename_for(cards_[i].id);
            e.layout = cp::layout(cards_[i], d.width, e.rename);
        } else {
            estimate(i);
        }
    }
    place();
}

void CardList::adopt(const std::vector<Card>& old, std::size_t old_shown) {
    Impl& d = *impl_;
    const std::size_t n = shown();
    // A card that changed while measured is measured again at once, so an
    // edit in view moves nothing that need not move; others wait for the view.
    const bool sized = real_width() == d.width;
    const auto renew = [&](std::size_t i, bool was_exact) {
        if (was_exact && sized) {
            Entry& e = d.entries[i];
            e.rename = d.rename_for(cards_[i].id);
            e.layout = cp::layout(cards_[i], d.width, e.rename);
            e.exact = true;
        } else {
            estimate(i);
        }
    };

    bool same_ids = old_shown == n;
    for (std::size_t i = 0; same_ids && i < n; ++i) {
        same_ids = old[i].id == cards_[i].id;
    }
    if (same_ids) {
        // The usual update: the ids and so the index and repeats stay.
        for (std::size_t i = 0; i < n; ++i) {
            if (d.entries[i].source == i && !(old[i] == cards_[i])) {
                renew(i, d.entries[i].exact);
            }
        }
        return;
    }

    // Ids came, went or moved: match the measures by id once.
    std::vector<Entry> entries(n);
    QHash<QString, std::size_t> index;
    index.reserve(static_cast<qsizetype>(n));
    std::swap(entries, d.entries);
    for (std::size_t i = 0; i < n; ++i) {
        const QString& id = cards_[i].id;
        if (const auto first = index.constFind(id); first != index.cend()) {
            d.entries[i].source = *first;
            continue;
        }
        index.insert(id, i);
        d.entries[i].source = i;
        const auto before = d.index.constFind(id);
        if (before != d.index.cend() && *before < old_shown && old[*before] == cards_[i]) {
            d.entries[i] = std::move(entries[*before]);
            d.entries[i].source = i;
        } else {
            renew(i, before != d.index.cend() && *before < old_shown && entries[*before].exact);
        }
    }
    d.index = std::move(index);
    for (auto it = d.accessible.begin(); it != d.accessible.end();) {
        if (d.index.contains(it.key())) {
            ++it;
        } else {
            QAccessible::deleteAccessibleInterface(*it);
            it = d.accessible.erase(it);
        }
    }
}

void CardList::place() {
    Impl& d = *impl_;
    const std::size_t n = d.entries.size();
    d.tops.resize(n);
    int y = 0;
    for (std::size_t i = 0; i < n; ++i) {
        d.tops[i] = y;
        y += cp::slot_gap + d.layout_of(i).height;
    }
    y += cp::body_bottom;

    const bool more = count_ > limit_;
    if (more) {
        const std::size_t rest = std::min(count_ - limit_, page_size);
        ui::set_button_text(d.more, QStringLiteral("Show %1 more").arg(rest));
        d.more->setFixedWidth(d.width);
        y += cp::more_top;
        d.more_top = y;
        y += d.more->sizeHint().height();
        show_more_ = d.more;
    } else {
        show_more_ = nullptr;
    }
    d.more->setVisible(more);

    d.content_height = y;
    // Corrections far down a long column change no column's height.
    const int hint = std::min(y, tallest_screen);
    if (hint != d.hint_height) {
        d.hint_height = hint;
        updateGeometry();
    }
    place_more();
    // Last: the scroll bar coming or going changes the width, and the cards
    // are placed again for it inside this call; nothing here may follow
    // with the places made above.
    update_scroll_range();
}

bool CardList::measure(const std::function<std::pair<int, int>()>& span) {
    Impl& d = *impl_;
    if (d.measuring || d.entries.empty()) {
        return false;
    }
    d.measuring = true;
    QScrollBar* bar = verticalScrollBar();
    bool moved = false;
    int width_changes = 0;
    // Each round measures at least one more card at one width, so this ends;
    // corrections can bring further estimated cards into the span.
    for (;;) {
        const auto [from, to] = span();
        const int value = bar->value();
        const std::size_t anchor = slot_index(d.tops, value);
        const int offset = value - d.tops[anchor];
        bool measured = false;
        bool changed = false;
        for (std::size_t i = slot_index(d.tops, from); i < d.entries.size() && d.tops[i] < to;
             ++i) {
            const std::size_t s = d.entries[i].source;
            Entry& e = d.entries[s];
            if (e.exact) {
                continue;
            }
            const int before = e.layout.height;
            e.rename = d.rename_for(cards_[s].id);
            e.layout = cp::layout(cards_[s], d.width, e.rename);
            e.exact = true;
            measured = true;
            changed = changed || e.layout.height != before;
        }
        if (!measured) {
            break;
        }
        if (changed) {
            const int width = d.width;
            place();
            // The card at the top of the view stays where it was on screen.
            bar->setValue(d.tops[anchor] + offset);
            moved = true;
            if (d.width != width && ++width_changes > width_changes_per_pass) {
                // The scroll bar came or went and the width with it: the
                // measured cards were measured again for it, and the next
                // rounds measure the rest of the span at the new width.
                break;
            }
        }
    }
    d.measuring = false;
    return moved;
}

bool CardList::measure_near_view() {
    QScrollBar* bar = verticalScrollBar();
    const int height = viewport()->height();
    return measure([&] {
        const int value = bar->value();
        return std::pair{value - measure_margin, value + height + measure_margin};
    });
}

void CardList::measure_view() {
    if (measure_near_view()) {
        viewport()->update();
        Q_EMIT geometry_changed();
    }
}

// Hit tests and rectangles answer for what is on screen, so the view is
// measured first; a list not yet shown answers from its estimates.
void CardList::settle() const {
    auto* self = const_cast<CardList*>(this);
    if (const auto width = real_width()) {
        self->use_width(*width);
        self->measure_view();
    }
}

void CardList::update_scroll_range() {
    QScrollBar* bar = verticalScrollBar();
    const int page_height = viewport()->height();
    bar->setPageStep(std::max(1, page_height));
    bar->setRange(0, std::max(0, impl_->content_height - page_height));
    // Qt shows or hides the bar only a turn of the event loop later: a frame
    // in between would show the cards at the other width, chips cut short.
    // Now, then, once: the cards take the new width at once, and what that
    // width changes in turn is left to Qt.
    if (!impl_->settling_bar && bar->isVisibleTo(this) != (bar->maximum() > 0)) {
        impl_->settling_bar = true;
        QEvent request(QEvent::LayoutRequest);
        QCoreApplication::sendEvent(this, &request);
        impl_->settling_bar = false;
    }
}

void CardList::place_more() {
    QPushButton* more = impl_->more;
    if (show_more_ == nullptr) {
        return;
    }
    const int top = impl_->more_top - verticalScrollBar()->value();
    more->setGeometry(cp::body_side, top, more->width(), more->sizeHint().height());
}

void CardList::set_cards(const std::vector<Card>& cards, std::size_t limit) {
    Impl& d = *impl_;
    if (const auto width = real_width()) {
        use_width(*width);
    }
    const std::vector<int> old_tops = d.tops;
    const std::size_t old_shown = shown();
    const auto end = cards.begin() + static_cast<std::ptrdiff_t>(std::min(limit, cards.size()));
    std::vector<Card> old = std::exchange(cards_, std::vector<Card>(cards.begin(), end));
    count_ = cards.size();
    limit_ = limit;
    adopt(old, old_shown);
    place();
    if (real_width()) {
        // A card that arrived in view is measured before the places are
        // compared, so the paint finds nothing to correct.
        measure_near_view();
    }
    if (d.tops == old_tops && shown() == old_shown) {
        // Same places: repaint only the cards whose data changed.
        for (std::size_t i = 0; i < shown(); ++i) {
            if (!(old[i] == cards_[i])) {
                viewport()->update(slot_rect(i));
            }
        }
    } else {
        viewport()->update();
    }
    if (d.hovered && !d.index.contains(*d.hovered)) {
        d.hovered.reset();
    }
    if (QAccessible::isActive()) {
        QAccessibleEvent changed(this, QAccessible::ObjectReorder);
        QAccessible::updateAccessibility(&changed);
    }
    Q_EMIT geometry_changed();
}

bool CardList::holds(const std::vector<Card>& cards, std::size_t limit) const {
    const std::size_t shown = std::min(limit, cards.size());
    return limit == limit_ && cards.size() == count_ && shown == cards_.size() &&
           std::equal(cards_.begin(), cards_.end(), cards.begin());
}

QRect CardList::slot_rect(std::size_t i) const {
    const int top = impl_->tops[i] - verticalScrollBar()->value();
    const int height = cp::slot_gap + impl_->layout_of(i).height;
    return {0, top, viewport()->width(), height};
}

void CardList::update_card(const std::optional<QString>& id) {
    if (!id) {
        return;
    }
    auto it = impl_->index.find(*id);
    if (it != impl_->index.end()) {
        viewport()->update(slot_rect(*it));
    }
}

void CardList::set_selected(const std::optional<QString>& id) {
    if (impl_->selected == id) {
        return;
    }
    update_card(impl_->selected);
    impl_->selected = id;
    update_card(id);
}

void CardList::set_renaming(const std::optional<QString>& id, int input_height) {
    if (impl_->renaming == id && (!id || impl_->rename_height == input_height)) {
        return;
    }
    const std::optional<QString> before = std::exchange(impl_->renaming, id);
    impl_->rename_height = id ? std::max(0, input_height) : 0;
    // A press that began before the rename must not turn into its drag.
    impl_->pressed.reset();
    for (const auto& which : {before, id}) {
        if (!which) {
            continue;
        }
        if (const auto it = impl_->index.constFind(*which); it != impl_->index.cend()) {
            estimate(*it);
        }
    }
    place();
    viewport()->update();
    Q_EMIT geometry_changed();
}

void CardList::set_drop_indicator(const std::optional<QString>& before) {
    if (impl_->drop_before == before) {
        return;
    }
    update_card(impl_->drop_before);
    impl_->drop_before = before;
    update_card(before);
}

QRect CardList::card_rect(const QString& id) const {
    settle();
    auto it = impl_->index.find(id);
    if (it == impl_->index.end()) {
        return {};
    }
    const QRect slot = slot_rect(*it);
    return {cp::body_side, slot.top() + cp::slot_gap, impl_->layout_of(*it).width,
            slot.height() - cp::slot_gap};
}

QRect CardList::title_rect(const QString& id) const {
    const QRect card = card_rect(id);
    if (card.isNull()) {
        return {};
    }
    const std::size_t i = *impl_->index.find(id);
    return impl_->layout_of(i).title_rect.toAlignedRect().translated(card.topLeft());
}

std::optional<std::size_t> CardList::slot_index_at(QPoint viewport_pos) const {
    settle();
    const Impl& d = *impl_;
    if (d.tops.empty() || viewport_pos.y() < 0 || viewport_pos.x() < 0 ||
        viewport_pos.x() >= viewport()->width()) {
        return std::nullopt;
    }
    const int y = viewport_pos.y() + verticalScrollBar()->value();
    const std::size_t i = slot_index(d.tops, y);
    const int bottom = d.tops[i] + cp::slot_gap + d.layout_of(i).height;
    if (y < d.tops[i] || y >= bottom) {
        return std::nullopt;
    }
    return i;
}

std::optional<QString> CardList::slot_at(QPoint viewport_pos) const {
    const auto i = slot_index_at(viewport_pos);
    if (!i) {
        return std::nullopt;
    }
    return cards_[*i].id;
}

std::optional<QString> CardList::card_at(QPoint viewport_pos) const {
    const auto i = slot_index_at(viewport_pos);
    if (!i) {
        return std::nullopt;
    }
    const QString& id = cards_[*i].id;
    if (!card_rect(id).contains(viewport_pos)) {
        return std::nullopt;
    }
    return id;
}

void CardList::ensure_visible(const QString& id) {
    Impl& d = *impl_;
    auto it = d.index.find(id);
    if (it == d.index.end()) {
        return;
    }
    const std::size_t i = *it;
    QScrollBar* bar = verticalScrollBar();
    const int height = viewport()->height();
    const auto bottom_of = [&] { return d.tops[i] + cp::slot_gap + d.layout_of(i).height; };
    if (const auto width = real_width()) {
        use_width(*width);
        // Wherever the view ends up around the card is measured first, so
        // the card lands exactly and no later correction moves it.
        if (measure([&] {
                return std::pair{d.tops[i] - height - measure_margin,
                                 bottom_of() + height + measure_margin};
            })) {
            viewport()->update();
        }
    }
    const int top = d.tops[i];
    const int bottom = bottom_of();
    if (top < bar->value()) {
        bar->setValue(top);
    } else if (bottom > bar->value() + height) {
        bar->setValue(bottom - height);
    }
}

QSize CardList::sizeHint() const {
    // Measured exactly, also before the list shows (at the width it will
    // have): a height from estimates would lay the column out at a height
    // its first paint corrects.
    auto* self = const_cast<CardList*>(this);
    if (const auto width = real_width()) {
        self->use_width(*width);
    }
    if (self->measure([] { return std::pair{0, tallest_screen}; })) {
        self->viewport()->update();
    }
    return {cp::column_width, std::min(impl_->content_height, tallest_screen)};
}

QSize CardList::minimumSizeHint() const {
    return {0, 0};
}

void CardList::paintEvent(QPaintEvent* event) {
    const Impl& d = *impl_;
    if (viewport()->width() > 0) {
        // Painted means sized, also when rendered while hidden.
        use_width(std::max(0, viewport()->width() - 2 * cp::body_side));
        measure_view();
    }
    QPainter painter(viewport());
    const QRect dirty = event->rect();
    const int scroll = verticalScrollBar()->value();
    const int first_y = dirty.top() + scroll;
    const int last_y = dirty.bottom() + scroll;
    auto it = std::upper_bound(d.tops.begin(), d.tops.end(), first_y);
    std::size_t i = it == d.tops.begin() ? 0 : static_cast<std::size_t>(it - d.tops.begin() - 1);
    for (; i < d.tops.size() && d.tops[i] <= last_y; ++i) {
        // A repeated id paints the first card with it: its layout and data
        // always belong together.
        const Entry& m = d.entries[d.entries[i].source];
        const Card& card = cards_[d.entries[i].source];
        const cp::Layout& at = m.layout;
        const bool selected = d.selected && *d.selected == card.id;
        const bool hovered = d.hovered && *d.hovered == card.id;
        const QPointF origin(cp::body_side, d.tops[i] + cp::slot_gap - scroll);
        cp::paint(painter, origin, card, at, {selected, hovered});
        if (d.drop_before && *d.drop_before == card.id) {
            const QRectF line(indicator_inset + cp::body_side, d.tops[i] - scroll + indicator_top,
                              viewport()->width() - 2 * (cp::body_side + indicator_inset),
                              indicator_height);
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(platform::theme::current().color(platform::theme::Role::Ring));
            painter.drawRoundedRect(line, indicator_height / 2.0, indicator_height / 2.0);
        }
    }
}

void CardList::resizeEvent(QResizeEvent* event) {
    QAbstractScrollArea::resizeEvent(event);
    if (const auto width = real_width()) {
        use_width(*width);
    }
    place();
    viewport()->update();
    Q_EMIT geometry_changed();
}

void CardList::scrollContentsBy(int, int) {
    place_more();
    // The cards moved under a resting pointer: the hover look follows.
    if (impl_->hovered || viewport()->underMouse()) {
        const QPoint at = viewport()->mapFromGlobal(QCursor::pos());
        impl_->hovered = viewport()->underMouse() && QApplication::mouseButtons() == Qt::NoButton
                             ? card_at(at)
                             : std::nullopt;
    }
    viewport()->update();
    Q_EMIT geometry_changed();
}

void CardList::mousePressEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    const std::optional<QString> id = card_at(pos);
    impl_->pressed.reset();
    if (!id) {
        event->ignore();
        return;
    }
    event->accept();
    if (event->button() == Qt::RightButton) {
        Q_EMIT menu_requested(*id, event->globalPosition().toPoint());
        return;
    }
    if (event->button() == Qt::LeftButton) {
        impl_->pressed = id;
        impl_->press_pos = pos;
    }
}

void CardList::mouseMoveEvent(QMouseEvent* event) {
    Impl& d = *impl_;
    const QPoint pos = event->position().toPoint();
    if (!(event->buttons() & Qt::LeftButton)) {
        d.pressed.reset();
    }
    if (d.pressed && (pos - d.press_pos).manhattanLength() >= QApplication::startDragDistance()) {
        const QString id = *d.pressed;
        d.pressed.reset();
        if (!(d.renaming && *d.renaming == id)) {
            Q_EMIT drag_requested(id);
            return;
        }
    }
    const std::optional<QString> over = event->buttons() == Qt::NoButton ? card_at(pos) : d.hovered;
    if (over != d.hovered) {
        update_card(d.hovered);
        d.hovered = over;
        update_card(over);
    }
}

void CardList::mouseReleaseEvent(QMouseEvent* event) {
    Impl& d = *impl_;
    if (event->button() != Qt::LeftButton || !d.pressed) {
        return;
    }
    const QString id = *std::exchange(d.pressed, std::nullopt);
    const std::optional<QString> over = card_at(event->position().toPoint());
    if (over && *over == id && !(d.renaming && *d.renaming == id)) {
        Q_EMIT clicked(id);
    }
}

void CardList::mouseDoubleClickEvent(QMouseEvent* event) {
    impl_->pressed.reset();
    if (event->button() != Qt::LeftButton) {
        return;
    }
    if (const auto id = card_at(event->position().toPoint())) {
        Q_EMIT double_clicked(*id);
    }
}

void CardList::leaveEvent(QEvent* event) {
    QAbstractScrollArea::leaveEvent(event);
    update_card(impl_->hovered);
    impl_->hovered.reset();
}

void CardList::wheelEvent(QWheelEvent* event) {
    QAbstractScrollArea::wheelEvent(event);
    // Also at either end of the range: the board's strip must never scroll
    // sideways under a wheel turned over a column.
    event->accept();
}

bool CardList::viewportEvent(QEvent* event) {
    switch (event->type()) {
        case QEvent::ToolTip: {
            auto* help = static_cast<QHelpEvent*>(event);
            const std::optional<QString> id = card_at(help->pos());
            if (id) {
                const auto i = *impl_->index.find(*id);
                const Card& card = cards_[i];
                const QRect badge = impl_->layout_of(i).priority_rect.toAlignedRect().translated(
                    card_rect(card.id).topLeft());
                if (card.priority && badge.contains(help->pos())) {
                    QToolTip::showText(help->globalPos(), cp::priority_label(*card.priority),
                                       viewport(), badge);
                    return true;
                }
            }
            QToolTip::hideText();
            event->ignore();
            return true;
        }
        case QEvent::ContextMenu:
            // The menu came with the press; the column must not open another.
            if (card_at(static_cast<QContextMenuEvent*>(event)->pos())) {
                event->accept();
                return true;
            }
            return QAbstractScrollArea::viewportEvent(event);
        case QEvent::Leave:
            leaveEvent(event);
            return true;
        default:
            return QAbstractScrollArea::viewportEvent(event);
    }
}

}  // namespace mirl_desktop::views::board
