/*
 * Builds the widgets of the board strip. A ColumnWidget stacks a header, which holds the title or
 * a rename input, the needs-person mark, the count pill and the menu button. Below the header come
 * the CardList or an empty label, then either the Add ticket button or a composer; the card list's
 * signals are passed on with the list id added. Ticket drags over a card slot show the card list's
 * drop indicator, and any other accepted drag highlights the whole column; a drop emits
 * ticket_dropped or list_dropped. AddListColumn accepts only list drags, and only while its
 * board_id is set.
 */
#include "views/board/column_widget.hpp"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "platform/theme.hpp"
#include "ui/button.hpp"
#include "ui/elided_label.hpp"
#include "ui/icons.hpp"
#include "ui/text.hpp"
#include "ui/text_input.hpp"
#include "views/board/card_list.hpp"
#include "views/board/card_paint.hpp"
#include "views/board/drag.hpp"

namespace mirl_desktop::views::board {

namespace {

using card_paint::column_width;
constexpr qreal column_radius = 14;

// Colours are looked up in the current theme on each call, so every repaint follows a theme
// switch.
QColor role(platform::theme::Role r) {
    return platform::theme::current().color(r);
}

// The rounded frame of a column; the border inside the widget's edge.
void paint_frame(QWidget& w, const QColor& fill, const QColor& border, Qt::PenStyle style) {
    QPainter p(&w);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the 1 px antialiased pen on whole pixels inside the widget rather
    // than half outside its edge, where it would be clipped.
    const QRectF r = QRectF(w.rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPen pen(border, 1, style);
    // Only the dashed style gets this pattern: 4 units of dash and 3 of gap, measured in pen
    // widths, which at width 1 are pixels.
    if (style == Qt::DashLine) {
        pen.setDashPattern({4, 3});
    }
    p.setPen(pen);
    p.setBrush(fill);
    p.drawRoundedRect(r, column_radius, column_radius);
}

// Unlike role(), the column background comes from the token set chosen by dark or light mode.
QColor column_bg() {
    return platform::theme::to_qcolor(
        platform::theme::tokens_for(platform::theme::is_dark()).column_bg);
}

}  // namespace

Pill::Pill(Look look, QWidget* parent) : QWidget(parent), look_(look) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFont(platform::theme::sized_font(font(), 12, QFont::Medium));
}

void Pill::set_text(const QString& text) {
    // An unchanged text returns early, so set_column can call this each time without causing a
    // relayout and a repaint.
    if (text == text_) {
        return;
    }
    text_ = text;
    // The accessible name follows the visible text, so assistive technology reads the count
    // itself.
    setAccessibleName(text);
    updateGeometry();
    update();
}

QSize Pill::sizeHint() const {
    // The width is the text's advance plus 6 px of padding on each side. The filled look is at
    // least 22 px wide, so with a 20 px height a short count gets near-round ends. Example: an
    // advance of 7 gives 19, which is widened to 22 when filled and stays 19 when outlined.
    const int w = fontMetrics().horizontalAdvance(text_) + 12;
    return {look_ == Look::Filled ? std::max(22, w) : w, 20};
}

void Pill::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (look_ == Look::Filled) {
        p.setPen(Qt::NoPen);
        p.setBrush(role(platform::theme::Role::Background));
        // A corner radius of half the height gives the filled pill fully round ends.
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    } else {
        p.setPen(QPen(role(platform::theme::Role::Border), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(r, 6, 6);
    }
    p.setPen(role(platform::theme::Role::MutedForeground));
    p.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text_);
}

IconMark::IconMark(QString path, int size, QWidget* parent)
    : QWidget(parent), path_(std::move(path)), size_(size) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize IconMark::sizeHint() const {
    return {size_, size_};
}

void IconMark::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QPixmap pm = ui::icon_pixmap(path_, role(platform::theme::Role::MutedForeground), size_,
                                       devicePixelRatioF());
    // Centres the icon in whatever size the layout gives the widget.
    p.drawPixmap(QPoint((width() - size_) / 2, (height() - size_) / 2), pm);
}

IconButton::IconButton(QString path, const QString& text, QWidget* parent)
    : QPushButton(parent), path_(std::move(path)) {
    ui::set_button_text(this, text);
    setProperty("variant", QStringLiteral("ghost"));
    setProperty("scale", QStringLiteral("small"));
    setCursor(Qt::PointingHandCursor);
    tint();
}

void IconButton::changeEvent(QEvent* event) {
    QPushButton::changeEvent(event);
    // The icon is re-tinted on palette and style changes, so it follows a theme switch.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        tint();
    }
}

void IconButton::tint() {
    setIcon(ui::icon(path_, role(platform::theme::Role::MutedForeground), 16));
}

ColumnHeader::ColumnHeader(QWidget* parent) : QWidget(parent) {}

void ColumnHeader::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // Only a left press arms a drag; the press point is kept in header coordinates.
        pressed_ = event->position().toPoint();
    }
    QWidget::mousePressEvent(event);
}

void ColumnHeader::mouseMoveEvent(QMouseEvent* event) {
    // A drag starts once the pointer, with the left button still held, has moved at least the
    // platform's drag distance (Manhattan length) from the press. While draggable is false,
    // presses still arm but never fire.
    if (pressed_ && draggable && (event->buttons() & Qt::LeftButton) &&
        (event->position().toPoint() - *pressed_).manhattanLength() >=
            QApplication::startDragDistance()) {
        // Disarming first means one press produces at most one drag_requested.
        pressed_.reset();
        Q_EMIT drag_requested();
        // Once the drag is reported, the base class does not also handle this move.
        return;
    }
    QWidget::mouseMoveEvent(event);
}

void ColumnHeader::mouseReleaseEvent(QMouseEvent* event) {
    // A release disarms, so a later move without a new press cannot start a drag.
    pressed_.reset();
    QWidget::mouseReleaseEvent(event);
}

ColumnWidget::ColumnWidget(std::string board_id, QString list_id, QWidget* parent)
    : QWidget(parent), board_id_(std::move(board_id)), list_id_(std::move(list_id)) {
    setObjectName(QStringLiteral("column-") + list_id_);
    // Every column has the card layout's fixed width; the Maximum vertical policy lets it shrink
    // below its height hint but never grow past it.
    setFixedWidth(column_width);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Maximum);
    setAcceptDrops(true);

    auto* body = new QVBoxLayout(this);
    // The 1 px margin keeps the children inside the border that paintEvent draws.
    body->setContentsMargins(1, 1, 1, 1);
    body->setSpacing(0);

    header_ = new ColumnHeader(this);
    header_->setObjectName(QStringLiteral("column-header-") + list_id_);
    header_->setFixedHeight(44);
    header_row_ = new QHBoxLayout(header_);
    header_row_->setContentsMargins(13, 0, 7, 0);
    header_row_->setSpacing(8);
    title_ = new ui::ElidedLabel({}, header_);
    title_->setFont(platform::theme::sized_font(title_->font(), 14, QFont::DemiBold));
    title_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    header_row_->addWidget(title_, 0);
    // The mark starts hidden; set_column shows it from the column's flag.
    needs_person_ = new IconMark(QStringLiteral("icons/eye.svg"), 14, header_);
    needs_person_->setObjectName(QStringLiteral("needs-person-") + list_id_);
    needs_person_->setAccessibleName(QStringLiteral("Needs a person"));
    needs_person_->setToolTip(ui::plain_tooltip(QStringLiteral(
        "Needs a person: tickets moved here are handed back for someone to look at. The board "
        "owner and the ticket's assignees are notified.")));
    needs_person_->hide();
    header_row_->addWidget(needs_person_);
    count_ = new Pill(Pill::Look::Filled, header_);
    count_->setObjectName(QStringLiteral("column-count-") + list_id_);
    header_row_->addWidget(count_);
    // The stretch pushes the menu button to the right end, while the title, mark and count stay
    // packed at the left.
    header_row_->addStretch(1);
    menu_ = new IconButton(QStringLiteral("icons/ellipsis.svg"), {}, header_);
    menu_->setObjectName(QStringLiteral("list-menu-") + list_id_);
    menu_->setAccessibleName(QStringLiteral("List actions"));
    menu_->setToolTip(QStringLiteral("List actions"));
    menu_->setFixedSize(24, 24);
    header_row_->addWidget(menu_);
    body->addWidget(header_);

    cards_ = new CardList(this);
    cards_->setObjectName(QStringLiteral("cards-") + list_id_);
    cards_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The card list starts hidden and the empty label shown until the first set_column decides
    // which one applies.
    cards_->hide();
    body->addWidget(cards_, 1);
    empty_ = ui::plain_label(QStringLiteral("No tickets yet"), this);
    empty_->setObjectName(QStringLiteral("column-empty-") + list_id_);
    empty_->setProperty("muted", true);
    empty_->setContentsMargins(13, 4, 13, 10);
    empty_->setFont(platform::theme::sized_font(empty_->font(), 14, QFont::Normal));
    body->addWidget(empty_);

    add_ticket_box_ = new QWidget(this);
    auto* add_row = new QVBoxLayout(add_ticket_box_);
    add_row->setContentsMargins(7, 6, 7, 7);
    add_ticket_ = new IconButton(QStringLiteral("icons/plus.svg"), QStringLiteral("Add ticket"),
                                 add_ticket_box_);
    add_ticket_->setObjectName(QStringLiteral("add-ticket-") + list_id_);
    add_ticket_->setProperty("muted", true);
    add_ticket_->setProperty("align", QStringLiteral("start"));
    add_row->addWidget(add_ticket_);
    body->addWidget(add_ticket_box_);
    composer_box_ = new QWidget(this);
    composer_box_->setObjectName(QStringLiteral("composer-box-") + list_id_);
    auto* composer_row = new QVBoxLayout(composer_box_);
    composer_row->setContentsMargins(7, 8, 7, 7);
    // The composer box starts hidden; show_composer swaps it with the Add ticket box.
    composer_box_->hide();
    body->addWidget(composer_box_);

    // Every report names the list it is about.
    connect(menu_, &QPushButton::clicked, this, [this] { Q_EMIT list_menu_requested(list_id_); });
    connect(add_ticket_, &QPushButton::clicked, this,
            [this] { Q_EMIT composer_requested(list_id_); });
    connect(header_, &ColumnHeader::drag_requested, this,
            [this] { Q_EMIT list_drag_requested(list_id_); });
    // Card signals that already name the ticket pass through unchanged; only the drag request
    // gains the list id.
    connect(cards_, &CardList::clicked, this, &ColumnWidget::ticket_clicked);
    connect(cards_, &CardList::double_clicked, this, &ColumnWidget::ticket_double_clicked);
    connect(cards_, &CardList::menu_requested, this, &ColumnWidget::card_menu_requested);
    connect(cards_, &CardList::drag_requested, this,
            [this](const QString& id) { Q_EMIT ticket_drag_requested(list_id_, id); });
    connect(cards_, &CardList::show_more_clicked, this,
            [this] { Q_EMIT show_more_requested(list_id_); });
    connect(cards_, &CardList::geometry_changed, this, &ColumnWidget::cards_moved);
}

void ColumnWidget::set_column(const column::Column& column, std::size_t limit) {
    // On the first call there is nothing to compare against, so the cards are always set. After
    // that, holds decides whether the card list already shows these cards at this limit.
    const bool cards_changed = !has_column_ || !cards_->holds(column.cards, limit);
    // When nothing shown differs, no widget is touched, so repeated updates of an unchanged column
    // cost only the comparison.
    if (has_column_ && !cards_changed && column.title == title_text_ &&
        column.needs_person == needs_person_flag_) {
        return;
    }
    if (cards_changed) {
        cards_->set_cards(column.cards, limit);
    }
    title_text_ = column.title;
    needs_person_flag_ = column.needs_person;
    limit_ = limit;
    has_column_ = true;
    title_->set_text(title_text_);
    setAccessibleName(title_text_);
    needs_person_->setVisible(needs_person_flag_);
    // The count covers all of the column's cards, not only the `limit` that show.
    count_->set_text(QString::number(column.cards.size()));
    // Exactly one of the card list and the empty label is visible.
    cards_->setVisible(!column.cards.empty());
    empty_->setVisible(column.cards.empty());
    updateGeometry();
}

void ColumnWidget::show_rename(ui::TextInput* input) {
    if (input == rename_input_) {
        return;
    }
    if (rename_input_) {
        // The previous input leaves the layout but is neither hidden nor deleted here.
        header_row_->removeWidget(rename_input_);
    }
    rename_input_ = input;
    if (input) {
        // Inserted at index 0 with stretch 1, the input takes the title's place and width, ahead
        // of the mark and the count.
        header_row_->insertWidget(0, input, 1);
        input->show();
    }
    title_->setVisible(!input);
    // During a rename, pressing and moving in the header no longer starts a list drag.
    header_->draggable = !input;
}

void ColumnWidget::show_composer(ui::TextInput* input) {
    if (input == composer_input_) {
        return;
    }
    // The cast holds because the constructor gave composer_box_ a QVBoxLayout.
    auto* row = static_cast<QVBoxLayout*>(composer_box_->layout());
    if (composer_input_) {
        row->removeWidget(composer_input_);
    }
    composer_input_ = input;
    if (input) {
        row->addWidget(input);
        input->show();
    }
    // The composer box and the Add ticket box are always shown opposite each other.
    composer_box_->setVisible(input);
    add_ticket_box_->setVisible(!input);
}

// Stops follow their top-to-bottom order: the header's rename input, the menu, Add ticket, then
// the composer. Add ticket is listed even while the composer hides it.
std::vector<QWidget*> ColumnWidget::tab_stops() const {
    std::vector<QWidget*> stops;
    if (rename_input_) {
        stops.push_back(rename_input_);
    }
    stops.push_back(menu_);
    stops.push_back(add_ticket_);
    if (composer_input_) {
        stops.push_back(composer_input_);
    }
    return stops;
}

QWidget* ColumnWidget::stop_below_cards() const {
    if (composer_input_) {
        return composer_input_;
    }
    return add_ticket_;
}

void ColumnWidget::set_selected(const std::optional<QString>& id) {
    // The selection is forwarded only when it changes.
    if (id != selected_) {
        selected_ = id;
        cards_->set_selected(id);
    }
}

void ColumnWidget::set_renaming(const std::optional<QString>& id, int input_height) {
    // A change of the ticket or of the height alone is passed on, because the card list reserves
    // that height for the rename input.
    if (id != renaming_ || input_height != renaming_height_) {
        renaming_ = id;
        renaming_height_ = input_height;
        cards_->set_renaming(id, input_height);
    }
}

void ColumnWidget::set_highlight(bool on) {
    if (on != highlight_) {
        highlight_ = on;
        update();
    }
}

// The highlight changes only the border, to the ring colour; the fill stays the column background.
void ColumnWidget::paintEvent(QPaintEvent*) {
    paint_frame(*this, column_bg(),
                role(highlight_ ? platform::theme::Role::Ring : platform::theme::Role::Border),
                Qt::SolidLine);
}

void ColumnWidget::wheelEvent(QWheelEvent* event) {
    // Scrolling over a column never moves the strip.
    event->accept();
}

std::optional<QString> ColumnWidget::slot_at(QPoint pos) const {
    if (!cards_->isVisible()) {
        return std::nullopt;
    }
    // CardList::slot_at takes viewport coordinates. Points outside the viewport, such as over the
    // header or Add ticket, mean no card.
    const QPoint in_viewport = cards_->viewport()->mapFrom(this, pos);
    if (!cards_->viewport()->rect().contains(in_viewport)) {
        return std::nullopt;
    }
    return cards_->slot_at(in_viewport);
}

void ColumnWidget::clear_drag_looks() {
    set_highlight(false);
    cards_->set_drop_indicator(std::nullopt);
}

void ColumnWidget::dragEnterEvent(QDragEnterEvent* event) {
    const QMimeData* mime = event->mimeData();
    // Only ticket and list drags are accepted. Entering runs the move logic at once, so the
    // indicator or highlight shows before the first move.
    if (drag::ticket_from(mime) || drag::list_from(mime)) {
        event->acceptProposedAction();
        dragMoveEvent(event);
    } else {
        event->ignore();
    }
}

void ColumnWidget::dragMoveEvent(QDragMoveEvent* event) {
    const QMimeData* mime = event->mimeData();
    if (drag::ticket_from(mime)) {
        const auto before = slot_at(event->position().toPoint());
        // Over a card slot the indicator marks it and the border stays plain. Anywhere else in the
        // column `before` is empty, and the whole column highlights for a drop at its end;
        // hovering the header is one such place.
        cards_->set_drop_indicator(before);
        set_highlight(!before);
        event->acceptProposedAction();
    } else if (drag::list_from(mime)) {
        // A list drag never shows a card indicator; the highlighted column is the one the list
        // would go before.
        cards_->set_drop_indicator(std::nullopt);
        set_highlight(true);
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void ColumnWidget::dragLeaveEvent(QDragLeaveEvent*) {
    clear_drag_looks();
}

void ColumnWidget::dropEvent(QDropEvent* event) {
    const QMimeData* mime = event->mimeData();
    // The slot is read at the drop point before the looks are cleared. The looks are cleared even
    // when the drop is then refused.
    const auto before = slot_at(event->position().toPoint());
    clear_drag_looks();
    // A copy: the drop may update this very widget.
    const QString list = list_id_;
    // A retired column refuses every drop, with its drag looks already cleared.
    if (retired_) {
        event->ignore();
        return;
    }
    if (auto ticket = drag::ticket_from(mime)) {
        event->acceptProposedAction();
        Q_EMIT ticket_dropped(*ticket, list, before);
    } else if (auto dragged = drag::list_from(mime)) {
        event->acceptProposedAction();
        // This column's list goes out as `before`: the dragged list lands ahead of it.
        Q_EMIT list_dropped(*dragged, list);
    } else {
        event->ignore();
    }
}

AddListColumn::AddListColumn(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("add-list-column"));
    setFixedWidth(column_width);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAcceptDrops(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(1, 1, 1, 1);
    button_ = new IconButton(QStringLiteral("icons/plus.svg"), QStringLiteral("Add list"), this);
    button_->setObjectName(QStringLiteral("add-list"));
    button_->setProperty("scale", QStringLiteral("medium"));
    button_->setProperty("muted", true);
    button_->setFixedHeight(42);
    column->addWidget(button_);

    // The new-list box draws its own frame.
    struct Box : QWidget {
        using QWidget::QWidget;
        void paintEvent(QPaintEvent*) override {
            paint_frame(*this, column_bg(), role(platform::theme::Role::Border), Qt::SolidLine);
        }
    };
    // The box starts hidden; show_composer swaps it with the Add list button.
    box_ = new Box(this);
    box_->setObjectName(QStringLiteral("new-list-box"));
    auto* box_row = new QVBoxLayout(box_);
    box_row->setContentsMargins(8, 8, 8, 8);
    box_->hide();
    column->addWidget(box_);
    connect(button_, &QPushButton::clicked, this, &AddListColumn::composer_requested);
}

void AddListColumn::show_composer(ui::TextInput* input) {
    if (input == composer_input_) {
        return;
    }
    if (composer_input_) {
        // The previous input leaves the box's layout but is neither hidden nor deleted here.
        box_->layout()->removeWidget(composer_input_);
    }
    composer_input_ = input;
    if (input) {
        box_->layout()->addWidget(input);
        input->show();
    }
    box_->setVisible(input);
    button_->setVisible(!input);
    update();
}

std::vector<QWidget*> AddListColumn::tab_stops() const {
    // The Add list button is always the first stop, and the input follows it while composing.
    std::vector<QWidget*> stops{button_};
    if (composer_input_) {
        stops.push_back(composer_input_);
    }
    return stops;
}

void AddListColumn::paintEvent(QPaintEvent*) {
    // Nothing is drawn while composing without a highlight, so only the box's own frame shows.
    // Otherwise the outline is dashed when idle and solid while composing, and it takes the ring
    // colour while a list hovers.
    if (composer_input_ && !highlight_) {
        return;  // the box is the frame; the column's own border is transparent
    }
    paint_frame(*this, Qt::transparent,
                role(highlight_ ? platform::theme::Role::Ring : platform::theme::Role::InputBorder),
                composer_input_ ? Qt::SolidLine : Qt::DashLine);
}

void AddListColumn::dragEnterEvent(QDragEnterEvent* event) {
    // Only lists end here; a ticket has no place at the end of the board.
    if (drag::list_from(event->mimeData())) {
        event->acceptProposedAction();
        // There is no dragMoveEvent override, so the highlight set on enter lasts until the drag
        // leaves or drops.
        highlight_ = true;
        update();
    } else {
        event->ignore();
    }
}

void AddListColumn::dragLeaveEvent(QDragLeaveEvent*) {
    highlight_ = false;
    update();
}

void AddListColumn::dropEvent(QDropEvent* event) {
    highlight_ = false;
    update();
    auto dragged = drag::list_from(event->mimeData());
    // Without a board_id the drop is refused; the highlight has already been cleared above.
    if (!dragged || !board_id) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    Q_EMIT list_dropped(*dragged);
}

}  // namespace mirl_desktop::views::board
