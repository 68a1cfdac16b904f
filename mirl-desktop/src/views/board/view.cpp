#include "views/board/view.hpp"

#include <QApplication>
#include <QDateTime>
#include <QDrag>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QScopedValueRollback>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <boost/json.hpp>

#include "platform/opener.hpp"
#include "platform/theme.hpp"
#include "ui/alert.hpp"
#include "ui/day_watch.hpp"
#include "ui/elided_label.hpp"
#include "ui/keyboard.hpp"
#include "ui/menu.hpp"
#include "ui/open_link.hpp"
#include "ui/text.hpp"
#include "ui/text_input.hpp"
#include "views/board/card_list.hpp"
#include "views/board/column_widget.hpp"
#include "views/board_tile/tile_widget.hpp"

namespace mirl_desktop::views::board {

namespace json = boost::json;
namespace ev = mirl_core::service::event;
namespace sync = mirl_core::sync;

namespace {

using platform::theme::sized_font;

}  // namespace

// ---- owned inputs ----

OwnedInput::OwnedInput(OwnedInput&& other) noexcept : input_(std::move(other.input_)) {
    other.input_ = nullptr;
}

OwnedInput& OwnedInput::operator=(OwnedInput&& other) noexcept {
    if (this != &other) {
        release();
        input_ = std::move(other.input_);
        other.input_ = nullptr;
    }
    return *this;
}

OwnedInput::~OwnedInput() {
    release();
}

void OwnedInput::release() {
    if (auto* input = input_.data()) {
        input_ = nullptr;
        // Unhooked first: hiding a focused input blurs it, and that blur
        // must not commit anything. Only this program's hooks, all held by
        // the input's ancestors: Qt's own (the style's destroyed() watch)
        // stay, or the style keeps a dangling pointer to the input.
        for (QObject* o = input->parent(); o; o = o->parent()) {
            QObject::disconnect(input, nullptr, o, nullptr);
            input->removeEventFilter(o);
        }
        // Hiding the focused widget would hand the focus on along the Tab
        // chain, to whatever comes next, and scroll the strip to it: the
        // nearest ancestor that takes focus (the board) has it instead.
        if (input->window()->focusWidget() == input) {
            for (QWidget* p = input->parentWidget(); p; p = p->parentWidget()) {
                if (p->focusPolicy() != Qt::NoFocus) {
                    p->setFocus(Qt::OtherFocusReason);
                    break;
                }
            }
        }
        input->hide();
        // Gone for whoever looks it up by name, before it is actually gone.
        input->setObjectName(QString());
        input->deleteLater();
    }
}

// ---- structure holds ----

BoardView::StructureHold::StructureHold(BoardView* view) : view_(view) {
    if (view) {
        ++view->holds_;
    }
}

BoardView::StructureHold::~StructureHold() {
    if (view_ && --view_->holds_ == 0) {
        for (auto& w : view_->doomed_) {
            if (w) {
                w->deleteLater();
            }
        }
        view_->doomed_.clear();
    }
}

// ---- the view ----

BoardView::BoardView(state::AppState& state, std::shared_ptr<BoardBackend> backend,
                     board_tile::LogoCache* logos, QWidget* parent)
    : QWidget(parent),
      state_(&state),
      backend_(std::move(backend)),
      today_([] { return ticket_card::local_today(); }) {
    setObjectName(QStringLiteral("board"));
    setFocusPolicy(Qt::ClickFocus);
    setMinimumWidth(0);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    message_ = ui::plain_label(
        QStringLiteral("Couldn't open this board. Pick another board, or sign out and in again."),
        this);
    message_->setObjectName(QStringLiteral("board-message"));
    message_->setAlignment(Qt::AlignCenter);
    message_->setProperty("muted", true);
    column->addWidget(message_, 1);

    header_ = new QWidget(this);
    header_->setObjectName(QStringLiteral("board-header"));
    header_->setFixedHeight(52);
    auto* header_row = new QHBoxLayout(header_);
    header_row->setContentsMargins(20, 0, 20, 0);
    header_row->setSpacing(10);
    tile_ = new board_tile::TileWidget(logos, header_);
    tile_->setObjectName(QStringLiteral("board-header-tile"));
    header_row->addWidget(tile_);
    title_ = new ui::ElidedLabel({}, header_);
    title_->setObjectName(QStringLiteral("board-title"));
    title_->setFont(sized_font(title_->font(), 18, QFont::DemiBold));
    title_->setMaximumWidth(360);
    title_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    header_row->addWidget(title_);
    prefix_ = new Pill(Pill::Look::Outlined, header_);
    prefix_->setObjectName(QStringLiteral("board-prefix"));
    header_row->addWidget(prefix_);
    description_ = new ui::ElidedLabel({}, header_);
    description_->setObjectName(QStringLiteral("board-description"));
    description_->setProperty("muted", true);
    description_->setFont(sized_font(description_->font(), 14, QFont::Normal));
    description_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    description_->setContentsMargins(6, 0, 0, 0);
    header_row->addWidget(description_, 1);
    header_row->addStretch(0);
    column->addWidget(header_);

    loading_ = ui::plain_label(QStringLiteral("Loading the board\u2026"), this);
    loading_->setObjectName(QStringLiteral("board-loading"));
    loading_->setAlignment(Qt::AlignCenter);
    loading_->setProperty("muted", true);
    column->addWidget(loading_, 1);

    strip_ = new QScrollArea(this);
    strip_->setObjectName(QStringLiteral("board-columns"));
    strip_->setFrameShape(QFrame::NoFrame);
    strip_->setWidgetResizable(true);
    strip_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    strip_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip_->setFocusPolicy(Qt::NoFocus);
    strip_content_ = new QWidget(strip_);
    strip_content_->setObjectName(QStringLiteral("board-columns-content"));
    strip_content_->setAutoFillBackground(false);
    strip_row_ = new QHBoxLayout(strip_content_);
    strip_row_->setContentsMargins(20, 0, 20, 20);
    strip_row_->setSpacing(12);
    strip_row_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    add_list_ = new AddListColumn(strip_content_);
    connect(add_list_, &AddListColumn::composer_requested, this,
            [this] { open_composer(std::nullopt); });
    connect(add_list_, &AddListColumn::list_dropped, this,
            [this](const drag::DraggedList& list) { drop_list(list, std::nullopt); });
    strip_row_->addWidget(add_list_, 0, Qt::AlignTop);
    strip_row_->addSpacing(8);
    strip_row_->addStretch(1);
    strip_->setWidget(strip_content_);
    strip_->viewport()->setAutoFillBackground(false);
    strip_->viewport()->installEventFilter(this);
    column->addWidget(strip_, 1);
    connect(strip_->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this](int v) {
        if (model_) {
            scroll_ = v;
        }
        place_rename_input();
    });

    midnight_ = new QTimer(this);
    midnight_->setSingleShot(true);
    connect(midnight_, &QTimer::timeout, this, &BoardView::on_midnight);
    arm_midnight();
    connect(new ui::DayWatch(this), &ui::DayWatch::changed, this, &BoardView::on_midnight);

    connect(&state, &state::AppState::core_event, this, &BoardView::on_core_event);
    connect(&state, &state::AppState::changed, this, &BoardView::follow_open_board);
    follow_open_board();
}

BoardView::~BoardView() {
    if (filtering_presses_) {
        qApp->removeEventFilter(this);
    }
    // The inputs are children of this view's widgets: let them go while the
    // widgets still exist.
    edit_input_ = OwnedInput();
    composer_input_ = OwnedInput();
}

void BoardView::set_today(std::function<std::chrono::year_month_day()> today) {
    today_ = std::move(today);
}

void BoardView::arm_midnight() {
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime next(now.date().addDays(1), QTime(0, 0));
    // A little past midnight, so the new date is surely the local one.
    const qint64 ms = std::max<qint64>(now.msecsTo(next), 0) + 1000;
    midnight_->start(static_cast<int>(std::min<qint64>(ms, 24LL * 3600 * 1000 + 3600 * 1000)));
}

void BoardView::on_midnight() {
    refresh();
    arm_midnight();
}

void BoardView::on_core_event(const state::CoreEvent& event) {
    const auto* changed = std::get_if<ev::BoardChanged>(&event);
    if (changed && link_ && changed->board_id == link_->board_id()) {
        schedule_refresh();
    }
}

void BoardView::schedule_refresh() {
    // A burst of changes costs one refresh per turn of the event loop.
    if (refresh_queued_) {
        return;
    }
    refresh_queued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (refresh_queued_) {
                refresh();
            }
        },
        Qt::QueuedConnection);
}

void BoardView::follow_open_board() {
    if (!state_) {
        return;
    }
    const auto& selected = state_->selected_board;
    if (selected == current_) {
        render_header();
        return;
    }
    // Focus inside the old board's widgets stays with the board, instead of
    // wandering to the next widget in the window when they go.
    // The window's own focus widget: the window may be inactive meanwhile.
    if (QWidget* f = window()->focusWidget(); f && isAncestorOf(f)) {
        setFocus(Qt::OtherFocusReason);
    }
    // The old board's link goes before anything else happens.
    edit_input_ = OwnedInput();
    composer_input_ = OwnedInput();
    edit_place_.reset();
    composer_place_.reset();
    focus_return_.reset();
    model_.reset();
    link_.reset();
    mark_ = {};
    refresh_queued_ = false;
    scroll_ = 0;
    current_ = selected;
    add_list_->board_id.reset();
    for (auto& [id, w] : columns_) {
        if (w) {
            w->retire();
            doom(w);
        }
    }
    columns_.clear();
    if (current_) {
        if (auto link = backend_->open(*current_)) {
            link_ = std::move(link);
            model_ = std::make_unique<BoardModel>(*current_);
            strip_->horizontalScrollBar()->setValue(0);
            add_list_->board_id = *current_;
            refresh();
        }
    }
    render();
}

void BoardView::refresh() {
    refresh_queued_ = false;
    if (!model_) {
        return;
    }
    const std::string& id = link_->board_id();
    model_->refresh(link_->changes_since(model_->state(), mark_), link_->meta(),
                    state_ ? find_board_row(state_->boards, id) : nullptr, today_());
    render();
}

void BoardView::mutate(sync::Mutation mutation) {
    if (!link_) {
        return;
    }
    link_->mutate(std::move(mutation));
    refresh();
}

void BoardView::send(std::optional<sync::Mutation> mutation) {
    if (mutation) {
        mutate(std::move(*mutation));
    } else {
        render();
    }
}

// ---- rendering ----

void BoardView::render() {
    Changes changes;
    if (model_) {
        changes = model_->take_changes();
        if (!changes.any() && widget_updates_ > 0) {
            update_press_filter();
            return;
        }
    }
    render(changes);
}

void BoardView::render(const Changes& changes) {
    ++widget_updates_;
    // Inputs whose rename or composer the model ended go.
    if (!model_ || !model_->editing()) {
        end_input(edit_input_, edit_place_);
    }
    if (!model_ || !model_->composer()) {
        end_input(composer_input_, composer_place_);
    }
    const bool open = model_ != nullptr;
    const bool loaded = open && model_->loaded();
    message_->setVisible(!open);
    header_->setVisible(open);
    loading_->setVisible(open && !loaded);
    strip_->setVisible(loaded);
    if (!open || changes.header) {
        render_header();
    }
    render_columns(changes);
    update_press_filter();
    return_focus();
}

void BoardView::render_header() {
    if (!model_) {
        return;
    }
    const std::string& id = link_->board_id();
    const json::value* row = state_ ? find_board_row(state_->boards, id) : nullptr;
    const QString title = header_title(model_->title(), row);
    title_->set_text(title);
    if (row) {
        tile_->set_tile(board_tile::make_tile(platform::qstr(id), *row, 24));
    } else {
        const json::value made = json::object{{"id", id}, {"title", platform::utf8(title)}};
        tile_->set_tile(board_tile::make_tile(platform::qstr(id), made, 24));
    }
    prefix_->setVisible(model_->key_prefix().has_value());
    prefix_->set_text(model_->key_prefix().value_or(QString()));
    description_->setVisible(model_->description().has_value());
    description_->set_text(model_->description().value_or(QString()));
}

ColumnWidget* BoardView::make_column_widget(const QString& list) {
    auto* w = new ColumnWidget(link_->board_id(), list, strip_content_);
    connect(w, &ColumnWidget::list_menu_requested, this,
            [this](const QString& l) { open_list_menu(l); });
    connect(w, &ColumnWidget::composer_requested, this,
            [this](const QString& l) { open_composer(l); });
    connect(w, &ColumnWidget::list_drag_requested, this, &BoardView::start_list_drag);
    connect(w, &ColumnWidget::ticket_clicked, this, &BoardView::select_ticket);
    connect(w, &ColumnWidget::ticket_double_clicked, this, &BoardView::start_ticket_rename);
    connect(w, &ColumnWidget::card_menu_requested, this,
            [this](const QString& t, QPoint at) { open_card_menu(t, at); });
    connect(w, &ColumnWidget::ticket_drag_requested, this, &BoardView::start_ticket_drag);
    connect(w, &ColumnWidget::show_more_requested, this, &BoardView::show_more);
    connect(w, &ColumnWidget::cards_moved, this, &BoardView::place_rename_input);
    connect(w, &ColumnWidget::ticket_dropped, this, &BoardView::drop_ticket);
    connect(w, &ColumnWidget::list_dropped, this, &BoardView::drop_list);
    return w;
}

void BoardView::render_columns(const Changes& changes) {
    if (!model_) {
        add_list_->show_composer(nullptr);
        return;
    }
    const BoardModel& m = *model_;
    const auto& editing = m.editing();
    const auto& composer = m.composer();
    // Lists that came, went or moved: the strip is laid out again; otherwise
    // only the columns that changed are given their data again.
    const bool restructured = changes.order || columns_.size() != m.columns().size();
    if (restructured) {
        // A column that goes while it holds the focus (its list deleted from
        // its own menu, or elsewhere) hands it on as a vanished editor's list
        // does: to the column that takes its place. Its place is the one it
        // has before the columns are rearranged.
        std::optional<FocusReturn> leaving;
        if (QWidget* f = window()->focusWidget()) {
            for (const auto& [id, w] : columns_) {
                if (w && w->isAncestorOf(f)) {
                    leaving = FocusReturn{EditPlace{EditPlace::Kind::List, {}, id},
                                          strip_row_->indexOf(w)};
                }
            }
        }
        std::map<QString, QPointer<ColumnWidget>> kept;
        int index = 0;
        for (const auto& col : m.columns()) {
            QPointer<ColumnWidget> w;
            if (auto it = columns_.find(col.id); it != columns_.end() && it->second) {
                w = it->second;
                columns_.erase(it);
            } else {
                w = make_column_widget(col.id);
                w->set_column(col, m.limit(col.id));
            }
            if (strip_row_->indexOf(w) != index) {
                strip_row_->removeWidget(w);
                strip_row_->insertWidget(index, w, 0, Qt::AlignTop);
            }
            w->show();
            kept.emplace(col.id, w);
            ++index;
        }
        for (auto& [id, w] : columns_) {
            if (w) {
                if (leaving && leaving->place.list == id && !focus_return_) {
                    focus_return_ = std::move(leaving);
                }
                doom(w);
            }
        }
        columns_ = std::move(kept);
    }
    for (const auto& id : changes.columns) {
        const auto* col = m.column(id);
        if (ColumnWidget* w = column_widget(id); col && w) {
            w->set_column(*col, m.limit(id));
        }
    }
    if (changes.selection || changes.editing || changes.composer || changes.order ||
        !changes.columns.empty()) {
        QString renamed_list;
        if (editing && editing->kind == EditKind::Ticket) {
            m.card(editing->id, &renamed_list);
            if (edit_place_ && !renamed_list.isEmpty()) {
                edit_place_->list = renamed_list;  // moved meanwhile
            }
        }
        ui::TextInput* edit_input = edit_input_.get();
        for (auto& [id, w] : columns_) {
            if (!w) {
                continue;
            }
            w->set_selected(m.selected());
            const bool renaming_ticket = editing && editing->kind == EditKind::Ticket &&
                                         !renamed_list.isEmpty() && renamed_list == id;
            w->set_renaming(renaming_ticket ? std::optional<QString>(editing->id) : std::nullopt,
                            renaming_ticket && edit_input ? edit_input->sizeHint().height() : 0);
            w->show_rename(editing && editing->kind == EditKind::List && editing->id == id
                               ? edit_input
                               : nullptr);
            w->show_composer(composer && composer->target == id ? composer_input_.get() : nullptr);
        }
    }
    add_list_->show_composer(composer && !composer->target ? composer_input_.get() : nullptr);
    if (restructured) {
        settle_strip();
    } else if (!changes.columns.empty()) {
        // A change that makes a card taller or shorter (a teammate's rename
        // or new labels) changes its column's height: laid out now, before
        // anything paints, the column grows with its card. Left to the event
        // loop, a frame would show the column at its old height, its cards
        // behind a scroll bar.
        settle_strip(&changes.columns);
    }
    if (restructured || changes.editing || changes.composer) {
        order_tabs();  // new columns and inputs join the Tab chain at its end
    }
    place_rename_input();
}

void BoardView::take_focus_from(QWidget* going) {
    // The window's own focus widget: the window may be inactive meanwhile.
    if (QWidget* f = window()->focusWidget();
        going && f && (f == going || going->isAncestorOf(f))) {
        setFocus(Qt::OtherFocusReason);
    }
}

void BoardView::end_input(OwnedInput& input, std::optional<EditPlace>& place) {
    ui::TextInput* in = input.get();
    // The window's own focus widget: the window may be inactive meanwhile.
    if (in && model_ && place && in->window()->focusWidget() == in) {
        // Its column's index now, before the columns are brought up to date.
        ColumnWidget* w = place->list.isEmpty() ? nullptr : column_widget(place->list);
        focus_return_ = FocusReturn{*place, w ? strip_row_->indexOf(w) : -1};
    }
    input = OwnedInput();
    place.reset();
}

void BoardView::return_focus() {
    if (!focus_return_) {
        return;
    }
    const FocusReturn back = *std::exchange(focus_return_, std::nullopt);
    // Dropping the input left the focus with the board; anything else took
    // it since, and keeps it.
    if (!model_ || !strip_->isVisible() || window()->focusWidget() != this) {
        return;
    }
    const EditPlace& place = back.place;
    const bool by_keys = return_reason_ != Qt::MouseFocusReason;
    QWidget* target = nullptr;
    QString list = place.list;
    switch (place.kind) {
        case EditPlace::Kind::Ticket: {
            QString shown_in;
            ColumnWidget* w =
                model_->card(place.ticket, &shown_in) ? column_widget(shown_in) : nullptr;
            if (w && model_->select(place.ticket)) {
                // The board has the focus already: the selected card shows it.
                if (by_keys) {
                    w->cards()->ensure_visible(place.ticket);
                    ui::reveal(*w);
                }
                render();
                return;
            }
            // Not shown: its column, wherever it is now.
            const auto& tickets = model_->state().tickets;
            if (auto it = tickets.find(platform::utf8(place.ticket)); it != tickets.end()) {
                list = platform::qstr(it->second->list_id);
            }
            if (ColumnWidget* c = column_widget(list)) {
                target = c->menu_button();
            }
            break;
        }
        case EditPlace::Kind::List:
            if (ColumnWidget* c = column_widget(list)) {
                target = c->menu_button();
            }
            break;
        case EditPlace::Kind::NewTicket:
            if (ColumnWidget* c = column_widget(list)) {
                target = c->add_ticket_button();
            }
            break;
        case EditPlace::Kind::NewList:
            target = add_list_->button();
            break;
    }
    if (!target) {
        // The column went: the one that took its place, else the last one,
        // else "Add list".
        const auto& columns = model_->columns();
        if (columns.empty()) {
            target = add_list_->button();
        } else {
            const auto i = std::min<std::size_t>(std::max(back.index, 0), columns.size() - 1);
            if (ColumnWidget* c = column_widget(columns[i].id)) {
                target = c->menu_button();
            }
        }
    }
    if (target && target->isVisible()) {
        target->setFocus(return_reason_);
        // Given while the window is inactive (behind a dialog, such as the
        // one that confirmed a list's deletion), the focus comes back with
        // the window unannounced: without its ring, and not scrolled into
        // view. It is given again as the window comes back.
        if (by_keys && !window()->isActiveWindow()) {
            announce_ = target;
        }
    }
}

void BoardView::settle_strip(const std::vector<QString>* changed) {
    if (!strip_->isVisible()) {
        return;  // laid out as it shows
    }
    // The scroll area gives its content the width the columns need only once
    // the event loop comes to the content's layout request, and the content
    // places the columns only then: until that, a frame could show them
    // squeezed into the old width, their cards narrower. Both now.
    QEvent request(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(strip_, &request);
    strip_content_->layout()->activate();
    // A card list measures its cards exactly only once it has its width, so
    // the columns made meanwhile asked for the height of estimates: they ask
    // again, and the strip places them at what they answer.
    for (auto& [id, w] : columns_) {
        if (w && (!changed || std::ranges::find(*changed, id) != changed->end())) {
            w->cards()->updateGeometry();
            w->layout()->activate();
        }
    }
    QCoreApplication::sendEvent(strip_, &request);
    strip_content_->layout()->activate();
}

void BoardView::order_tabs() {
    // Tab follows the columns as they show, whatever order they were made in.
    QWidget* previous = nullptr;
    const auto chain = [&previous](const std::vector<QWidget*>& stops) {
        for (QWidget* w : stops) {
            if (previous) {
                setTabOrder(previous, w);
            }
            previous = w;
        }
    };
    if (model_) {
        for (const auto& col : model_->columns()) {
            if (ColumnWidget* w = column_widget(col.id)) {
                chain(w->tab_stops());
            }
        }
    }
    chain(add_list_->tab_stops());
}

void BoardView::doom(QWidget* w) {
    take_focus_from(w);
    strip_row_->removeWidget(w);
    w->hide();
    if (holds_ > 0) {
        doomed_.emplace_back(w);
    } else {
        w->deleteLater();
    }
}

ColumnWidget* BoardView::column_widget(const QString& list) const {
    auto it = columns_.find(list);
    return it == columns_.end() ? nullptr : it->second.data();
}

void BoardView::place_rename_input() {
    if (!model_ || !model_->editing() || model_->editing()->kind != EditKind::Ticket) {
        return;
    }
    ui::TextInput* input = edit_input_.get();
    if (!input) {
        return;
    }
    const QString& ticket = model_->editing()->id;
    QString list;
    if (!model_->card(ticket, &list)) {
        return;
    }
    ColumnWidget* w = column_widget(list);
    if (!w) {
        return;
    }
    CardList* cards = w->cards();
    const QRect title = cards->title_rect(ticket);
    const QRect at(cards->viewport()->mapTo(this, title.topLeft()), title.size());
    input->setGeometry(at);
    // Clipped to what shows of the column: its cards' area within the strip.
    const QRect cards_area(cards->viewport()->mapTo(this, QPoint(0, 0)), cards->viewport()->size());
    const QRect strip_area(strip_->viewport()->mapTo(this, QPoint(0, 0)),
                           strip_->viewport()->size());
    const QRect visible = at & cards_area & strip_area;
    if (visible == at) {
        input->clearMask();
    } else if (visible.isEmpty()) {
        // An empty region would clear the mask: one pixel outside clips all.
        input->setMask(QRegion(-1, -1, 1, 1));
    } else {
        input->setMask(QRegion(visible.translated(-at.topLeft())));
    }
    input->raise();
}

void BoardView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place_rename_input();
}

// ---- lookups ----

bool BoardView::is_open(const std::string& board) const {
    return link_ && link_->board_id() == board;
}

bool BoardView::has_ticket(const QString& id) {
    refresh();  // the board as the core holds it now
    return model_ && model_->state().tickets.contains(platform::utf8(id));
}

bool BoardView::has_list(const QString& id) {
    refresh();
    return model_ && model_->state().lists.contains(platform::utf8(id));
}

// ---- selection and keys ----

void BoardView::select_ticket(const QString& id) {
    if (!model_ || !model_->select(id)) {
        return;
    }
    setFocus(Qt::MouseFocusReason);
    render();
}

bool BoardView::open_selected() {
    if (!model_ || model_->editing() || model_->composer() || !model_->selected() ||
        QApplication::focusWidget() != this) {
        return false;
    }
    open_ticket(*model_->selected());
    return true;
}

void BoardView::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && open_selected()) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool BoardView::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    if (event->type() == QEvent::WindowActivate && announce_) {
        // Before the window hands its focus widget the focus back: so it
        // arrives as given, not as the window's return.
        QWidget* given = std::exchange(announce_, nullptr);
        if (given == window()->focusWidget()) {
            given->setFocus(Qt::OtherFocusReason);
        }
    }
    return handled;
}

bool BoardView::focusNextPrevChild(bool next) {
    // The window's own focus widget: the key was meant for it.
    QWidget* focus = window()->focusWidget();
    std::optional<QString> card;
    if (model_ && focus == this) {
        card = model_->selected();
    } else if (model_ && focus && focus == edit_input_.get() && model_->editing() &&
               model_->editing()->kind == EditKind::Ticket) {
        card = model_->editing()->id;
    } else {
        return QWidget::focusNextPrevChild(next);
    }
    if (QWidget* stop = stop_beside(card, next)) {
        stop->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
        return true;
    }
    return QWidget::focusNextPrevChild(next);
}

QWidget* BoardView::stop_beside(const std::optional<QString>& ticket, bool next) const {
    if (!model_ || !strip_->isVisible()) {
        return nullptr;
    }
    QString list;
    if (ticket && model_->card(*ticket, &list)) {
        if (ColumnWidget* w = column_widget(list)) {
            return next ? w->stop_below_cards() : w->menu_button();
        }
    }
    if (!next) {
        return nullptr;
    }
    // The board's first stop: that of its first column, else "Add list".
    std::vector<QWidget*> stops;
    if (!model_->columns().empty()) {
        if (ColumnWidget* w = column_widget(model_->columns().front().id)) {
            stops = w->tab_stops();
        }
    } else {
        stops = add_list_->tab_stops();
    }
    for (QWidget* w : stops) {
        if (w->isVisible()) {
            return w;
        }
    }
    return nullptr;
}

// ---- renames ----

ui::TextInput* BoardView::new_input(QWidget* parent, const char* id, const QString& placeholder) {
    auto* input = new ui::TextInput(parent);
    input->setObjectName(QLatin1String(id));
    input->setPlaceholderText(placeholder);
    input->setProperty("scale", QStringLiteral("small"));
    // Focus changes are read with their reason (a deactivated window keeps
    // the input open).
    input->installEventFilter(this);
    return input;
}

void BoardView::start_ticket_rename(const QString& id) {
    if (!model_) {
        return;
    }
    QString list;
    if (!model_->card(id, &list) || !model_->start_rename(EditKind::Ticket, id)) {
        return;  // nothing to rename, or in rename already
    }
    // The rename in progress ends unsent before the new input takes focus.
    edit_input_ = OwnedInput();
    auto* input = new_input(this, "ticket-title-input", {});
    input->setText(model_->editing()->old_title);
    connect(input, &ui::TextInput::submitted, this, [this] { commit_edit(); });
    connect(input, &ui::TextInput::escaped, this, &BoardView::cancel_edit);
    edit_input_ = OwnedInput(input);
    edit_place_ = EditPlace{EditPlace::Kind::Ticket, id, list};
    if (auto* w = column_widget(list)) {
        w->cards()->ensure_visible(id);
    }
    render();
    input->show();
    input->setFocus(Qt::OtherFocusReason);
    input->selectAll();
}

void BoardView::start_list_rename(const QString& id) {
    if (!model_) {
        return;
    }
    ColumnWidget* w = column_widget(id);
    if (!model_->column(id) || !w) {
        return;
    }
    if (!model_->start_rename(EditKind::List, id)) {
        return;
    }
    edit_input_ = OwnedInput();
    auto* input = new_input(w->header(), "list-title-input", {});
    input->setText(model_->editing()->old_title);
    connect(input, &ui::TextInput::submitted, this, [this] { commit_edit(); });
    connect(input, &ui::TextInput::escaped, this, &BoardView::cancel_edit);
    edit_input_ = OwnedInput(input);
    edit_place_ = EditPlace{EditPlace::Kind::List, {}, id};
    render();
    input->setFocus(Qt::OtherFocusReason);
    input->selectAll();
}

void BoardView::commit_edit() {
    if (!model_ || !model_->editing()) {
        return;
    }
    const QString typed = edit_input_.get() ? edit_input_.get()->text() : QString();
    // The rename is over: the render that follows drops its input.
    send(model_->commit_rename(typed));
}

void BoardView::cancel_edit() {
    if (model_ && model_->editing()) {
        model_->cancel_rename();
        render();
        return;
    }
    edit_input_ = OwnedInput();
    setFocus(Qt::OtherFocusReason);
}

// ---- composer ----

void BoardView::open_composer(const std::optional<QString>& list) {
    if (!model_) {
        return;
    }
    QWidget* parent = add_list_->box();
    if (list) {
        ColumnWidget* w = column_widget(*list);
        if (!w) {
            return;
        }
        parent = w->composer_box();
    }
    composer_input_ = OwnedInput();
    if (!model_->open_composer(list)) {
        return;
    }
    auto* input = list ? new_input(parent, "new-ticket-input", QStringLiteral("Ticket title"))
                       : new_input(parent, "new-list-input", QStringLiteral("List name"));
    connect(input, &ui::TextInput::submitted, this, &BoardView::submit_composer);
    connect(input, &ui::TextInput::escaped, this, &BoardView::close_composer);
    composer_input_ = OwnedInput(input);
    composer_place_ = list ? EditPlace{EditPlace::Kind::NewTicket, {}, *list}
                           : EditPlace{EditPlace::Kind::NewList, {}, {}};
    // The button that opened the composer goes: its focus must not travel on
    // along the Tab chain, which would scroll the strip to the next stop.
    take_focus_from(parent->parentWidget());
    render();
    input->setFocus(Qt::OtherFocusReason);
    // A composer that shows whole stays where it is, under the pointer that
    // opened it; one cut off at the strip's edge moves in just enough.
    ui::reveal(list ? *parent : *static_cast<QWidget*>(add_list_));
}

void BoardView::close_composer() {
    if (model_ && model_->composer()) {
        model_->close_composer();
        render();
    }
}

void BoardView::composer_blur() {
    if (!model_ || !model_->composer() || !composer_input_.get()) {
        return;
    }
    if (composer_input_.get()->text().trimmed().isEmpty()) {
        close_composer();
    }
}

void BoardView::submit_composer() {
    if (!model_ || !model_->composer() || !composer_input_.get()) {
        return;
    }
    ui::TextInput* input = composer_input_.get();
    refresh();  // a list gone meanwhile takes no ticket
    if (!model_->composer()) {
        return;
    }
    auto mutation = model_->submit_composer(input->text(), model_->state());
    if (!mutation) {
        return;
    }
    const bool new_list = std::holds_alternative<sync::ListCreate>(*mutation);
    input->clear();
    mutate(std::move(*mutation));
    if (new_list) {
        // The new column pushes the composer on: follow it once laid out.
        QTimer::singleShot(0, this, [this] {
            if (model_ && model_->composer() && !model_->composer()->target) {
                ui::reveal(*add_list_);
            }
        });
    }
}

// ---- presses and blurs ----

void BoardView::update_press_filter() {
    const bool want = model_ && (model_->editing() || model_->composer());
    if (want != filtering_presses_) {
        filtering_presses_ = want;
        if (want) {
            qApp->installEventFilter(this);
        } else {
            qApp->removeEventFilter(this);
        }
    }
}

bool BoardView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Wheel && watched == strip_->viewport()) {
        // The strip only scrolls sideways, so a plain mouse wheel over its
        // background (not over a column, which keeps its wheel) moves it.
        auto* wheel = static_cast<QWheelEvent*>(event);
        const QPoint delta = wheel->angleDelta();
        if (delta.x() == 0 && delta.y() != 0) {
            QScrollBar* bar = strip_->horizontalScrollBar();
            bar->setValue(bar->value() - delta.y() * bar->singleStep() * 3 / 120);
            wheel->accept();
            return true;
        }
    }
    if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType()) {
        on_press(static_cast<QWidget*>(watched),
                 static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
    } else if (event->type() == QEvent::FocusOut && model_) {
        const auto reason = static_cast<QFocusEvent*>(event)->reason();
        // Switching to another application, or a menu opening over the
        // window, leaves the input open.
        const bool away = reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason;
        if (!away) {
            if (model_->editing() && watched == edit_input_.get()) {
                commit_edit();
            } else if (model_->composer() && watched == composer_input_.get()) {
                composer_blur();
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void BoardView::on_press(QWidget* target, QPoint global_pos) {
    if (!model_ || target->window() != window()) {
        return;
    }
    auto inside = [target](QWidget* input) {
        return input && (target == input || input->isAncestorOf(target));
    };
    const QScopedValueRollback reason(return_reason_, Qt::MouseFocusReason);
    // A press anywhere else ends the rename before the press takes effect;
    // Qt reports no blur when it lands on a widget that takes no focus.
    if (model_->editing() && !inside(edit_input_.get())) {
        bool on_own_card = false;
        if (model_->editing()->kind == EditKind::Ticket) {
            if (auto* list = qobject_cast<CardList*>(target->parentWidget())) {
                on_own_card = list->card_at(list->viewport()->mapFromGlobal(global_pos)) ==
                              model_->editing()->id;
            }
        }
        if (!on_own_card) {
            commit_edit();
        }
    }
    if (model_ && model_->composer() && !inside(composer_input_.get())) {
        composer_blur();
    }
}

// ---- list deletion and links ----

ui::AlertDialog* BoardView::confirm_delete_list(const QString& id) {
    const auto* col = model_ ? model_->column(id) : nullptr;
    if (!col) {
        return nullptr;
    }
    ui::AlertSpec spec;
    spec.title = delete_list_title(col->cards.size());
    spec.confirm = QStringLiteral("Delete");
    spec.cancel = QStringLiteral("Cancel");
    return ui::show_alert(
        this, spec,
        [self = QPointer<BoardView>(this), board = link_->board_id(), id](bool confirmed) {
            if (confirmed && self && self->is_open(board) && self->has_list(id)) {
                self->mutate(sync::ListDelete{platform::utf8(id)});
            }
        });
}

void BoardView::open_ticket(const QString& id) {
    if (!link_ || !state_) {
        return;
    }
    const std::string url = ticket_url(state_->config.url, link_->board_id(), platform::utf8(id));
    if (!backend_->open_url(url)) {
        ui::tell_unopened(this, platform::qstr(url));
    }
}

void BoardView::show_more(const QString& list) {
    if (!model_) {
        return;
    }
    model_->show_more(list);
    render();
}

// ---- menus ----

QMenu* BoardView::open_menu() const {
    return menu_;
}

QMenu* BoardView::open_card_menu(const QString& id, QPoint global_pos) {
    if (!model_ || !model_->card(id)) {
        return nullptr;
    }
    QMenu* menu = ui::replace_menu(menu_, this, "card-menu");
    const std::string board = link_->board_id();
    // Each entry acts only on the board and ticket it was made for, as they
    // are when it is chosen.
    auto guarded = [this, board, id](auto action) {
        return [self = QPointer<BoardView>(this), board, id, action] {
            if (self && self->is_open(board) && self->has_ticket(id)) {
                action(*self, id);
            }
        };
    };
    connect(ui::add_entry(*menu, QStringLiteral("Rename ticket")), &QAction::triggered, this,
            guarded([](BoardView& v, const QString& t) {
                if (v.refresh_queued_) {
                    v.refresh();
                }
                v.start_ticket_rename(t);
            }));
    connect(ui::add_entry(*menu, QStringLiteral("Open in browser")), &QAction::triggered, this,
            guarded([](BoardView& v, const QString& t) { v.open_ticket(t); }));
    menu->addSeparator();
    connect(ui::add_entry(*menu, QStringLiteral("Delete ticket")), &QAction::triggered, this,
            guarded([](BoardView& v, const QString& t) { v.delete_ticket(t); }));
    ui::popup(*menu, global_pos);
    return menu;
}

void BoardView::delete_ticket(const QString& id) {
    if (!model_) {
        return;
    }
    // Its place before it goes: after the deletion the column no longer
    // tells where it was.
    QString list;
    std::optional<QString> next;
    if (model_->card(id, &list)) {
        if (const auto* col = model_->column(list)) {
            next = column::neighbour(*col, id);
        }
    }
    mutate(sync::TicketDelete{platform::utf8(id)});
    if (!model_ || list.isEmpty() || model_->card(id)) {
        return;  // not shown before, or shown still: the keyboard stays
    }
    QString shown_in;
    if (next && model_->card(*next, &shown_in) && model_->select(*next)) {
        setFocus(Qt::OtherFocusReason);
        if (ColumnWidget* w = column_widget(shown_in)) {
            w->cards()->ensure_visible(*next);
            ui::reveal(*w);
        }
        render();
        return;
    }
    ColumnWidget* w = column_widget(list);
    QWidget* add = w ? w->add_ticket_button() : nullptr;
    if (add && add->isVisible()) {
        add->setFocus(Qt::OtherFocusReason);
        ui::reveal(*add);
        // As a focus return: given while the window is inactive, it is
        // given again as the window comes back, so it shows.
        if (!window()->isActiveWindow()) {
            announce_ = add;
        }
    }
}

QMenu* BoardView::open_list_menu(const QString& id) {
    ColumnWidget* w = column_widget(id);
    if (!model_ || !w) {
        return nullptr;
    }
    QMenu* menu = ui::replace_menu(menu_, this, "list-menu-popup");
    const std::string board = link_->board_id();
    auto guarded = [this, board, id](auto action) {
        return [self = QPointer<BoardView>(this), board, id, action] {
            if (self && self->is_open(board) && self->has_list(id)) {
                if (self->refresh_queued_) {
                    self->refresh();
                }
                action(*self, id);
            }
        };
    };
    connect(ui::add_entry(*menu, QStringLiteral("Rename list")), &QAction::triggered, this,
            guarded([](BoardView& v, const QString& l) { v.start_list_rename(l); }));
    menu->addSeparator();
    connect(ui::add_entry(*menu, QStringLiteral("Delete list")), &QAction::triggered, this,
            guarded([](BoardView& v, const QString& l) { v.confirm_delete_list(l); }));
    ui::popup(*menu, w->menu_button()->mapToGlobal(QPoint(0, 0)));
    return menu;
}

// ---- drag and drop ----

void BoardView::drop_ticket(const drag::DraggedTicket& ticket, const QString& list,
                            const std::optional<QString>& before) {
    if (!model_) {
        return;
    }
    // Every change of the board is announced, so once the announced ones are
    // taken in, the model holds the board as the core does.
    if (refresh_queued_) {
        refresh();
    }
    send(model_->drop_ticket(ticket.id, list, before, model_->state()));
}

void BoardView::drop_list(const drag::DraggedList& list, const std::optional<QString>& before) {
    if (!model_) {
        return;
    }
    if (refresh_queued_) {
        refresh();
    }
    send(model_->drop_list(list.id, before, model_->state()));
}

void BoardView::start_ticket_drag(const QString& list, const QString& id) {
    if (!model_ || (model_->editing() && model_->editing()->kind == EditKind::Ticket &&
                    model_->editing()->id == id)) {
        return;
    }
    const auto* card = model_->card(id);
    ColumnWidget* w = column_widget(list);
    if (!card || !w) {
        return;
    }
    const drag::DraggedTicket payload{card->id, card->key, card->title};
    auto hold = hold_structure();
    QPointer<QDrag> dragging = new QDrag(w->cards());
    dragging->setMimeData(drag::ticket_mime(payload));
    const QPixmap preview = drag::ticket_preview(payload, devicePixelRatioF());
    dragging->setPixmap(preview);
    dragging->setHotSpot(QPoint(24, 16));
    dragging->exec(Qt::MoveAction);
    if (dragging) {
        dragging->deleteLater();
    }
}

void BoardView::start_list_drag(const QString& list) {
    if (!model_ || (model_->editing() && model_->editing()->kind == EditKind::List &&
                    model_->editing()->id == list)) {
        return;
    }
    const auto* col = model_->column(list);
    ColumnWidget* w = column_widget(list);
    if (!col || !w) {
        return;
    }
    const drag::DraggedList payload{col->id, col->title};
    auto hold = hold_structure();
    QPointer<QDrag> dragging = new QDrag(w->header());
    dragging->setMimeData(drag::list_mime(payload));
    dragging->setPixmap(drag::list_preview(payload, devicePixelRatioF()));
    dragging->setHotSpot(QPoint(24, 16));
    dragging->exec(Qt::MoveAction);
    if (dragging) {
        dragging->deleteLater();
    }
}

}  // namespace mirl_desktop::views::board
