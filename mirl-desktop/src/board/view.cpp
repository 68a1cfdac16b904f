/*
 * Shows the board the application state has selected and turns user actions on it into sync
 * mutations. follow_open_board opens a link through the backend when the selection changes.
 * refresh reads that link's state and metadata into the OpenBoard record, building columns with
 * column::build_columns, and render toggles the message, loading note and column strip and reuses
 * column widgets by list id. Renames and the new-item composer each own an input in that record;
 * mutate sends a change through the link and refreshes at once. Structure holds keep doomed
 * columns alive through a drag.
 */
#include "board/view.hpp"

#include <QApplication>
#include <QDateTime>
#include <QDrag>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QUrl>
#include <QUuid>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <boost/json.hpp>

#include "board/card_list.hpp"
#include "board/column_widget.hpp"
#include "board/tile_widget.hpp"
#include "sync/reduce.hpp"
#include "ui/alert.hpp"
#include "ui/day_watch.hpp"
#include "ui/elided_label.hpp"
#include "ui/menu.hpp"
#include "ui/opener.hpp"
#include "ui/text.hpp"
#include "ui/text_input.hpp"

namespace mirl_desktop::board {

namespace json = boost::json;
namespace ev = mirl_core::service::event;
namespace sync = mirl_core::sync;

namespace {

// Returns a copy of the font at the given pixel size and weight, leaving the widget's own font
// untouched.
QFont sized(QFont font, int px, QFont::Weight weight) {
    font.setPixelSize(px);
    font.setWeight(weight);
    return font;
}

// A fresh lowercase UUID without braces, used as the id of each ticket or list the composer
// creates.
QString new_id() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

// QString::toStdString encodes as UTF-8; ids and titles handed to the sync layer go through here.
std::string utf8(const QString& s) {
    return s.toStdString();
}

}  // namespace

// ---- pure texts ----

std::optional<QString> text_at(const json::value* object, std::string_view key) {
    // Absent input, a non-object, a missing key, a non-string and an empty string all give
    // nullopt, so refresh falls back from the board's metadata to its row in the boards list for
    // an empty value as well as for a missing one.
    if (!object || !object->is_object()) {
        return std::nullopt;
    }
    const json::value* v = object->as_object().if_contains(key);
    if (!v || !v->is_string() || v->as_string().empty()) {
        return std::nullopt;
    }
    return ui::qstr(v->as_string());
}

// Example: "\n  Fix login \r\nmore" gives "Fix login"; text made only of blank lines gives
// nullopt, which hides the description.
std::optional<QString> first_line(const QString& text) {
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        // A "\r" before the break goes with it; trimming removes it.
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty()) {
            return trimmed;
        }
    }
    return std::nullopt;
}

// Counts in the title: 0 asks only about the list, 1 uses the singular, and 3 reads "its 3
// tickets".
QString delete_list_title(std::size_t tickets) {
    if (tickets == 0) {
        return QStringLiteral("Delete this list?");
    }
    if (tickets == 1) {
        return QStringLiteral("Delete this list and its 1 ticket?");
    }
    return QStringLiteral("Delete this list and its %1 tickets?").arg(tickets);
}

std::string ticket_url(std::string_view origin, std::string_view board, std::string_view ticket) {
    // Trailing slashes are dropped, so an origin ending in "/" or "//" yields a single slash
    // before "boards".
    while (!origin.empty() && origin.back() == '/') {
        origin.remove_suffix(1);
    }
    // Ids come from the service: each is one path segment whatever it holds.
    auto segment = [](std::string_view id) {
        // An id such as a/b is encoded to a%2Fb.
        return QUrl::toPercentEncoding(ui::qstr(id)).toStdString();
    };
    std::string out(origin);
    out += "/boards/";
    out += segment(board);
    out += "/tickets/";
    out += segment(ticket);
    return out;
}

// Precedence: the title from the board's metadata, then the title string in its boards-list row,
// then the fixed word Board.
QString header_title(const std::optional<QString>& title, const json::value* row) {
    if (title) {
        return *title;
    }
    if (row && row->is_object()) {
        if (const auto* t = row->as_object().if_contains("title"); t && t->is_string()) {
            return ui::qstr(t->as_string());
        }
    }
    return QStringLiteral("Board");
}

// ---- owned inputs ----

OwnedInput::OwnedInput(OwnedInput&& other) noexcept : input_(std::move(other.input_)) {
    // The source is emptied so that only one of the two ever releases the input.
    other.input_ = nullptr;
}

OwnedInput& OwnedInput::operator=(OwnedInput&& other) noexcept {
    if (this != &other) {
        // The input already held is released before the other's is taken, so it is not left
        // behind.
        release();
        input_ = std::move(other.input_);
        other.input_ = nullptr;
    }
    return *this;
}

OwnedInput::~OwnedInput() {
    release();
}

// Does nothing when no input is held; input_ is cleared first, so a second call finds nothing.
void OwnedInput::release() {
    if (auto* input = input_.data()) {
        input_ = nullptr;
        // Unhooked first: hiding a focused input blurs it, and that blur
        // must not commit anything. Only this program's hooks, all held by
        // the input's ancestors: Qt's own (the style's destroyed() watch)
        // stay, or the style keeps a dangling pointer to the input.
        for (QObject* o = input->parent(); o; o = o->parent()) {
            // Severs signal connections from the input to this ancestor and removes the ancestor
            // as its event filter, which drops the BoardView filter that new_input installed.
            QObject::disconnect(input, nullptr, o, nullptr);
            input->removeEventFilter(o);
        }
        input->hide();
        // Gone for whoever looks it up by name, before it is actually gone.
        input->setObjectName(QString());
        // Deleted later rather than now: release can run while the input is still emitting, as
        // when submitted leads to commit_edit, which ends the record that owns it.
        input->deleteLater();
    }
}

// ---- structure holds ----

BoardView::StructureHold::StructureHold(BoardView* view) : view_(view) {
    // Holds nest: each one counts up, and a null view makes an inert hold.
    if (view) {
        ++view->holds_;
    }
}

BoardView::StructureHold::~StructureHold() {
    // Only the last hold to end deletes the doomed widgets; entries already destroyed are skipped.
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

BoardView::BoardView(app::AppState& state, std::shared_ptr<BoardBackend> backend,
                     board_tile::LogoCache* logos, QWidget* parent)
    : QWidget(parent),
      state_(&state),
      backend_(std::move(backend)),
      today_([] { return ticket_card::local_today(); }) {
    // Click focus lets the view itself take the keyboard, which Enter needs to open the selected
    // ticket.
    setObjectName(QStringLiteral("board"));
    setFocusPolicy(Qt::ClickFocus);
    setMinimumWidth(0);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // Shown only when no board could be opened; render toggles this, the header, the loading note
    // and the strip.
    message_ = ui::plain_label(
        QStringLiteral("Couldn't open this board. Pick another board, or sign out and in again."),
        this);
    message_->setObjectName(QStringLiteral("board-message"));
    message_->setAlignment(Qt::AlignCenter);
    message_->setProperty("muted", true);
    column->addWidget(message_, 1);

    header_ = new QWidget(this);
    header_->setObjectName(QStringLiteral("board-header"));
    // The header keeps 52 px while the message, loading note and strip share the rest with stretch
    // 1.
    header_->setFixedHeight(52);
    auto* header_row = new QHBoxLayout(header_);
    header_row->setContentsMargins(20, 0, 20, 0);
    header_row->setSpacing(10);
    tile_ = new board_tile::TileWidget(logos, header_);
    tile_->setObjectName(QStringLiteral("board-header-tile"));
    header_row->addWidget(tile_);
    title_ = new ui::ElidedLabel({}, header_);
    title_->setObjectName(QStringLiteral("board-title"));
    title_->setFont(sized(title_->font(), 18, QFont::DemiBold));
    title_->setMaximumWidth(360);
    title_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    header_row->addWidget(title_);
    prefix_ = new Pill(Pill::Look::Outlined, header_);
    prefix_->setObjectName(QStringLiteral("board-prefix"));
    header_row->addWidget(prefix_);
    description_ = new ui::ElidedLabel({}, header_);
    description_->setObjectName(QStringLiteral("board-description"));
    description_->setProperty("muted", true);
    description_->setFont(sized(description_->font(), 14, QFont::Normal));
    // Ignored horizontally, the description takes whatever width the title and prefix leave.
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
    // The add-list column sits first at creation; render_columns inserts each list column at its
    // own index ahead of it, keeping this column after every list.
    add_list_ = new AddListColumn(*this, strip_content_);
    strip_row_->addWidget(add_list_, 0, Qt::AlignTop);
    strip_row_->addSpacing(8);
    strip_row_->addStretch(1);
    strip_->setWidget(strip_content_);
    strip_->viewport()->setAutoFillBackground(false);
    // The view watches the strip's viewport to turn vertical wheel turns into sideways scrolling.
    strip_->viewport()->installEventFilter(this);
    column->addWidget(strip_, 1);
    connect(strip_->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this](int v) {
        // The offset is kept in the record, and the ticket rename input, a child of the view
        // rather than of the strip, is moved along with it.
        if (open_) {
            open_->scroll = v;
        }
        place_rename_input();
    });

    // Cards are built with today's date, so a single-shot timer refreshes just after local
    // midnight and re-arms itself; the DayWatch's changed signal takes the same path.
    midnight_ = new QTimer(this);
    midnight_->setSingleShot(true);
    connect(midnight_, &QTimer::timeout, this, &BoardView::on_midnight);
    arm_midnight();
    connect(new ui::DayWatch(this), &ui::DayWatch::changed, this, &BoardView::on_midnight);

    connect(&state, &app::AppState::core_event, this, &BoardView::on_core_event);
    connect(&state, &app::AppState::changed, this, &BoardView::follow_open_board);
    // Picks up a board that is already selected when the view is made.
    follow_open_board();
}

BoardView::~BoardView() {
    if (filtering_presses_) {
        // The filter sits on the application, which outlives this view.
        qApp->removeEventFilter(this);
    }
    // The records' inputs are children of this view's widgets: end the
    // records while the widgets still exist.
    open_.reset();
}

void BoardView::set_today(std::function<std::chrono::year_month_day()> today) {
    today_ = std::move(today);
}

void BoardView::arm_midnight() {
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime next(now.date().addDays(1), QTime(0, 0));
    // A little past midnight, so the new date is surely the local one.
    const qint64 ms = std::max<qint64>(now.msecsTo(next), 0) + 1000;
    // The cap, 25 hours or 90,000,000 ms, keeps the interval within int.
    midnight_->start(static_cast<int>(std::min<qint64>(ms, 24LL * 3600 * 1000 + 3600 * 1000)));
}

void BoardView::on_midnight() {
    refresh();
    arm_midnight();
}

// Linear search of the boards list held in the app state; rows that are not objects, or whose id
// is not a string, are skipped, and nullptr comes back when none matches.
const json::value* BoardView::board_row(const std::string& id) const {
    if (!state_) {
        return nullptr;
    }
    for (const auto& row : state_->boards) {
        if (!row.is_object()) {
            continue;
        }
        const auto* v = row.as_object().if_contains("id");
        if (v && v->is_string() && v->as_string() == id) {
            return &row;
        }
    }
    return nullptr;
}

void BoardView::on_core_event(const app::CoreEvent& event) {
    const auto* changed = std::get_if<ev::BoardChanged>(&event);
    // Events of any other kind, and changes to other boards, are ignored.
    if (changed && open_ && changed->board_id == open_->link->board_id()) {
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
            // refresh and a board switch both clear the flag, so a queued call that has been
            // overtaken does nothing.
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
    // Same board: its row in the boards list may have changed, so only the header is redrawn.
    if (selected == current_) {
        render_header();
        return;
    }
    // Focus inside the old board's widgets stays with the board, instead of
    // wandering to the next widget in the window when they go.
    if (QWidget* f = QApplication::focusWidget(); f && isAncestorOf(f)) {
        setFocus(Qt::OtherFocusReason);
    }
    // The old board's link goes before anything else happens.
    open_.reset();
    refresh_queued_ = false;
    current_ = selected;
    // Column widgets are made for one board id, so every old one is doomed and none is reused.
    for (auto& [id, w] : columns_) {
        if (w) {
            doom(w);
        }
    }
    columns_.clear();
    if (current_) {
        // When the backend cannot open the board, open_ stays empty and render shows the message.
        if (auto link = backend_->open(*current_)) {
            open_ = std::make_unique<OpenBoard>();
            open_->link = std::move(link);
            strip_->horizontalScrollBar()->setValue(0);
            add_list_->board_id = *current_;
            refresh();
        }
    }
    render();
}

void BoardView::refresh() {
    refresh_queued_ = false;
    if (!open_) {
        return;
    }
    OpenBoard& o = *open_;
    const std::string& id = o.link->board_id();
    const json::value* row = board_row(id);
    // State and metadata are read from the link on every refresh; when the metadata is absent,
    // only the boards-list row supplies the prefix and description.
    const sync::BoardState state = o.link->state();
    const auto meta = o.link->meta();
    const json::value* board = meta ? &meta->board : nullptr;

    auto title = text_at(board, "title");
    auto key_prefix = text_at(board, "key_prefix");
    if (!key_prefix) {
        key_prefix = text_at(row, "key_prefix");
    }
    auto description_text = text_at(board, "description");
    if (!description_text) {
        description_text = text_at(row, "description");
    }
    auto description = description_text ? first_line(*description_text) : std::nullopt;
    // A board counts as loaded once it has metadata or at least one list; until then render shows
    // the loading note.
    const bool loaded = meta.has_value() || !state.lists.empty();
    const std::string prefix = key_prefix ? utf8(*key_prefix) : std::string();
    auto columns = column::build_columns(
        state, key_prefix ? std::optional<std::string_view>(prefix) : std::nullopt, today_(),
        &o.cards);

    // Compared with what the record shows; any difference, or a selection, rename or composer
    // whose ticket or list has gone, forces a render.
    bool changed = title != o.title || key_prefix != o.key_prefix || description != o.description ||
                   loaded != o.loaded || columns != o.columns;
    if (o.selected && !state.tickets.contains(utf8(*o.selected))) {
        o.selected.reset();
        changed = true;
    }
    if (o.editing) {
        const std::string edited = utf8(o.editing->id);
        const bool gone = o.editing->kind == EditKind::Ticket ? !state.tickets.contains(edited)
                                                              : !state.lists.contains(edited);
        if (gone) {
            o.editing.reset();
            changed = true;
        }
    }
    // A composer with no target adds lists and is never dropped here.
    if (o.composer && o.composer->target && !state.lists.contains(utf8(*o.composer->target))) {
        o.composer.reset();
        changed = true;
    }
    // Skipped only when nothing changed and render has already run at least once.
    if (!changed && widget_updates_ > 0) {
        return;
    }
    o.title = std::move(title);
    o.key_prefix = std::move(key_prefix);
    o.description = std::move(description);
    o.loaded = loaded;
    o.columns = std::move(columns);
    render();
}

void BoardView::mutate(sync::Mutation mutation) {
    if (!open_) {
        return;
    }
    // Followed at once by a refresh, rather than waiting for a core event about this board.
    open_->link->mutate(std::move(mutation));
    refresh();
}

// ---- rendering ----

void BoardView::render() {
    // Counts renders; refresh uses a nonzero count to skip unchanged redraws.
    ++widget_updates_;
    const bool open = open_ != nullptr;
    const bool loaded = open && open_->loaded;
    // No board: only the message. Open but not loaded: the header and the loading note. Loaded:
    // the header and the strip.
    message_->setVisible(!open);
    header_->setVisible(open);
    loading_->setVisible(open && !loaded);
    strip_->setVisible(loaded);
    render_header();
    render_columns();
    // Runs last, since this render may follow a rename or composer starting or ending.
    update_press_filter();
}

void BoardView::render_header() {
    if (!open_) {
        return;
    }
    const std::string& id = open_->link->board_id();
    const json::value* row = board_row(id);
    const QString title = header_title(open_->title, row);
    title_->set_text(title);
    if (row) {
        tile_->set_tile(board_tile::make_tile(ui::qstr(id), *row, 24));
    } else {
        const json::value made = json::object{{"id", id}, {"title", utf8(title)}};
        tile_->set_tile(board_tile::make_tile(ui::qstr(id), made, 24));
    }
    prefix_->setVisible(open_->key_prefix.has_value());
    prefix_->set_text(open_->key_prefix.value_or(QString()));
    description_->setVisible(open_->description.has_value());
    description_->set_text(open_->description.value_or(QString()));
}

void BoardView::render_columns() {
    if (!open_) {
        add_list_->show_composer(nullptr);
        return;
    }
    OpenBoard& o = *open_;
    const std::string& board = o.link->board_id();
    const Editing* editing = o.editing ? &*o.editing : nullptr;
    const Composer* composer = o.composer ? &*o.composer : nullptr;
    // Widgets are reused by list id. Example: with A and B shown and new columns B and C, B moves
    // to index 0, C is created at index 1, and A, left over in columns_, is doomed.
    std::map<QString, QPointer<ColumnWidget>> kept;
    int index = 0;
    for (const auto& col : o.columns) {
        QPointer<ColumnWidget> w;
        if (auto it = columns_.find(col.id); it != columns_.end() && it->second) {
            w = it->second;
            // Taken out of columns_ so that what remains there afterwards is exactly the widgets
            // to doom.
            columns_.erase(it);
        } else {
            w = new ColumnWidget(*this, board, col.id, strip_content_);
        }
        w->set_column(col, limit_of(col.id));
        w->set_selected(o.selected);
        // The ticket rename goes only to the column holding the card, with the input's preferred
        // height, or 0 when it has no input.
        const bool renaming_ticket =
            editing && editing->kind == EditKind::Ticket &&
            std::any_of(col.cards.begin(), col.cards.end(),
                        [&](const auto& c) { return c.id == editing->id; });
        w->set_renaming(renaming_ticket ? std::optional<QString>(editing->id) : std::nullopt,
                        renaming_ticket && editing->input.get()
                            ? editing->input.get()->sizeHint().height()
                            : 0);
        w->show_rename(editing && editing->kind == EditKind::List && editing->id == col.id
                           ? editing->input.get()
                           : nullptr);
        w->show_composer(composer && composer->target == col.id ? composer->input.get() : nullptr);
        // Moved only when out of place, so an unchanged order leaves the layout alone.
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
            doom(w);
        }
    }
    columns_ = std::move(kept);
    add_list_->show_composer(composer && !composer->target ? composer->input.get() : nullptr);
    // Columns may have moved, so the ticket rename input is placed again.
    place_rename_input();
}

void BoardView::doom(QWidget* w) {
    // Out of the layout and hidden at once; while a hold is active, deletion waits for the last
    // hold to end, so a widget a drag started from is not deleted under it.
    strip_row_->removeWidget(w);
    w->hide();
    if (holds_ > 0) {
        doomed_.emplace_back(w);
    } else {
        w->deleteLater();
    }
}

std::size_t BoardView::limit_of(const QString& list) const {
    if (!open_) {
        // Each list shows page_size cards until show_more raises its own limit.
        return page_size;
    }
    auto it = open_->shown.find(list);
    return it == open_->shown.end() ? page_size : it->second;
}

ColumnWidget* BoardView::column_widget(const QString& list) const {
    auto it = columns_.find(list);
    return it == columns_.end() ? nullptr : it->second.data();
}

// The ticket rename input is a child of the view laid over the card's title, so it has to follow
// scrolling, resizing and column moves.
void BoardView::place_rename_input() {
    if (!open_ || !open_->editing || open_->editing->kind != EditKind::Ticket) {
        return;
    }
    ui::TextInput* input = open_->editing->input.get();
    if (!input) {
        return;
    }
    QString list;
    if (!find_card(open_->editing->id, &list)) {
        return;
    }
    ColumnWidget* w = column_widget(list);
    if (!w) {
        return;
    }
    CardList* cards = w->cards();
    const QRect title = cards->title_rect(open_->editing->id);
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
    // Kept above the strip it overlays.
    input->raise();
}

void BoardView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place_rename_input();
}

// ---- lookups ----

bool BoardView::is_open(const std::string& board) const {
    return open_ && open_->link->board_id() == board;
}

// has_ticket and has_list read the link's live state, not the columns of the last refresh, so they
// see changes that are not yet rendered.
bool BoardView::has_ticket(const QString& id) const {
    return open_ && open_->link->state().tickets.contains(utf8(id));
}

bool BoardView::has_list(const QString& id) const {
    return open_ && open_->link->state().lists.contains(utf8(id));
}

const column::Column* BoardView::find_column(const QString& id) const {
    if (!open_) {
        return nullptr;
    }
    // Searches the columns from the last refresh, which may trail the link's state while a refresh
    // is queued.
    for (const auto& c : open_->columns) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

const ticket_card::Card* BoardView::find_card(const QString& id, QString* list) const {
    if (!open_) {
        return nullptr;
    }
    // When the card is found, list receives the id of the column holding it, if a place for it was
    // given.
    for (const auto& c : open_->columns) {
        for (const auto& card : c.cards) {
            if (card.id == id) {
                if (list) {
                    *list = c.id;
                }
                return &card;
            }
        }
    }
    return nullptr;
}

// ---- selection and keys ----

void BoardView::select_ticket(const QString& id) {
    if (!open_) {
        return;
    }
    if (open_->editing && open_->editing->kind == EditKind::Ticket && open_->editing->id == id) {
        return;  // a click into the rename leaves it alone
    }
    // Columns are told directly, without a full render; focus on the view lets Enter open the
    // selection.
    open_->selected = id;
    setFocus(Qt::MouseFocusReason);
    for (auto& [list, w] : columns_) {
        if (w) {
            w->set_selected(open_->selected);
        }
    }
}

bool BoardView::open_selected() {
    // Enter opens a ticket only when the view itself has focus and no rename or composer is open,
    // so Enter inside an input stays with that input.
    if (!open_ || open_->editing || open_->composer || !open_->selected ||
        QApplication::focusWidget() != this) {
        return false;
    }
    open_ticket(*open_->selected);
    return true;
}

void BoardView::keyPressEvent(QKeyEvent* event) {
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && open_selected()) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// ---- renames ----

ui::TextInput* BoardView::new_input(QWidget* parent, const char* id, const QString& placeholder) {
    // Each input is parented to the place it shows in; release later disconnects it and removes
    // this view's filter.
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
    if (!open_) {
        return;
    }
    // Asking again for the ticket already being renamed keeps the text typed so far.
    if (open_->editing && open_->editing->kind == EditKind::Ticket && open_->editing->id == id) {
        return;
    }
    QString list;
    const auto* card = find_card(id, &list);
    if (!card) {
        return;
    }
    const QString title = card->title;
    open_->selected = id;
    // The rename in progress ends unsent before the new input takes focus.
    open_->editing.reset();
    auto* input = new_input(this, "ticket-title-input", {});
    input->setText(title);
    connect(input, &ui::TextInput::submitted, this, [this] { commit_edit(true); });
    connect(input, &ui::TextInput::escaped, this, &BoardView::cancel_edit);
    // The old title is kept in the record, and commit_edit sends nothing if the text still equals
    // it after trimming.
    open_->editing = Editing{EditKind::Ticket, id, title, OwnedInput(input)};
    if (auto* w = column_widget(list)) {
        // Scrolled into view before render, so place_rename_input maps the card's title where it
        // now is.
        w->cards()->ensure_visible(id);
    }
    render();
    // Shown and focused after render has placed it, then its text is selected so typing replaces
    // it.
    input->show();
    input->setFocus(Qt::OtherFocusReason);
    input->selectAll();
}

void BoardView::start_list_rename(const QString& id) {
    if (!open_) {
        return;
    }
    if (open_->editing && open_->editing->kind == EditKind::List && open_->editing->id == id) {
        return;
    }
    const auto* col = find_column(id);
    ColumnWidget* w = column_widget(id);
    if (!col || !w) {
        return;
    }
    const QString title = col->title;
    open_->editing.reset();
    // The list rename input lives in the column header, which render_columns hands to show_rename.
    auto* input = new_input(w->header(), "list-title-input", {});
    input->setText(title);
    connect(input, &ui::TextInput::submitted, this, [this] { commit_edit(true); });
    connect(input, &ui::TextInput::escaped, this, &BoardView::cancel_edit);
    open_->editing = Editing{EditKind::List, id, title, OwnedInput(input)};
    render();
    input->setFocus(Qt::OtherFocusReason);
    input->selectAll();
}

void BoardView::commit_edit(bool refocus) {
    if (!open_ || !open_->editing) {
        return;
    }
    // Moved out and cleared before anything else: the setFocus below blurs the input, the blur
    // reaches commit_edit again through the filter, and it must find no rename there.
    Editing editing = std::move(*open_->editing);
    open_->editing.reset();
    // Read while the input still exists; the input is released when editing leaves scope at the
    // end.
    const QString text = editing.input.get() ? editing.input.get()->text().trimmed() : QString();
    if (refocus) {
        setFocus(Qt::OtherFocusReason);
    }
    if (text.isEmpty() || text == editing.old_title) {
        render();
        return;
    }
    // Only the title goes in the patch.
    json::object patch{{"title", utf8(text)}};
    if (editing.kind == EditKind::Ticket) {
        mutate(sync::TicketUpdate{utf8(editing.id), std::move(patch), std::nullopt});
    } else {
        mutate(sync::ListUpdate{utf8(editing.id), std::move(patch)});
    }
    render();
}

void BoardView::cancel_edit() {
    if (open_) {
        open_->editing.reset();
    }
    // Focus returns to the view even when no board is open.
    setFocus(Qt::OtherFocusReason);
    render();
}

// ---- composer ----

void BoardView::open_composer(const std::optional<QString>& list) {
    if (!open_) {
        return;
    }
    // With no list, the new-list input goes in the add-list column; with a list, the new-ticket
    // input goes in that list's column, and nothing happens when that column has no widget.
    QWidget* parent = add_list_->box();
    if (list) {
        ColumnWidget* w = column_widget(*list);
        if (!w) {
            return;
        }
        parent = w->composer_box();
    }
    // An open composer is replaced, dropping its typed text.
    open_->composer.reset();
    auto* input = list ? new_input(parent, "new-ticket-input", QStringLiteral("Ticket title"))
                       : new_input(parent, "new-list-input", QStringLiteral("List name"));
    connect(input, &ui::TextInput::submitted, this, &BoardView::submit_composer);
    connect(input, &ui::TextInput::escaped, this, [this] {
        close_composer();
        setFocus(Qt::OtherFocusReason);
    });
    open_->composer = Composer{list, OwnedInput(input)};
    render();
    input->setFocus(Qt::OtherFocusReason);
    // Scrolled to after render, which has put the input in place.
    strip_->ensureWidgetVisible(list ? static_cast<QWidget*>(column_widget(*list)) : add_list_, 0,
                                0);
}

void BoardView::close_composer() {
    if (open_ && open_->composer) {
        open_->composer.reset();
        render();
    }
}

void BoardView::composer_blur() {
    if (!open_ || !open_->composer || !open_->composer->input.get()) {
        return;
    }
    // Only an empty composer closes on blur, so typed text survives a click elsewhere.
    if (open_->composer->input.get()->text().trimmed().isEmpty()) {
        close_composer();
    }
}

void BoardView::submit_composer() {
    if (!open_ || !open_->composer || !open_->composer->input.get()) {
        return;
    }
    ui::TextInput* input = open_->composer->input.get();
    const QString text = input->text().trimmed();
    if (text.isEmpty()) {
        return;
    }
    const auto target = open_->composer->target;
    if (target) {
        // The list may have gone meanwhile: then the typed title stays.
        const auto* col = find_column(*target);
        if (!col || !has_list(*target)) {
            return;
        }
        // New items go last. Example: a column with 3 cards gets its new ticket at position 3.
        const auto n = static_cast<std::int64_t>(col->cards.size());
        // The input is cleared and kept open for the next entry.
        input->clear();
        sync::SyncTicket ticket;
        ticket.id = utf8(new_id());
        ticket.list_id = utf8(*target);
        ticket.title = utf8(text);
        ticket.position = n;
        mutate(sync::TicketCreate{std::move(ticket), n});
    } else {
        // Likewise, a new list takes the next index after the current columns.
        const auto n = static_cast<std::int64_t>(open_->columns.size());
        input->clear();
        sync::SyncList list;
        list.id = utf8(new_id());
        list.board_id = open_->link->board_id();
        list.title = utf8(text);
        list.position = n;
        mutate(sync::ListCreate{std::move(list), n});
        // The new column pushes the composer on: follow it once laid out.
        QTimer::singleShot(0, this, [this] {
            if (open_ && open_->composer && !open_->composer->target) {
                strip_content_->layout()->activate();
                strip_->ensureWidgetVisible(add_list_, 0, 0);
            }
        });
    }
}

// ---- presses and blurs ----

void BoardView::update_press_filter() {
    // The application-wide filter is installed only while a rename or composer is open, since it
    // sees every event of the program.
    const bool want = open_ && (open_->editing || open_->composer);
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
            // Example: one notch, y 120, moves three single steps left; a notch the other way
            // moves three steps right.
            bar->setValue(bar->value() - delta.y() * bar->singleStep() * 3 / 120);
            wheel->accept();
            return true;
        }
    }
    // Presses anywhere in the application reach on_press; blurs matter only for the open inputs.
    if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType()) {
        on_press(static_cast<QWidget*>(watched),
                 static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
    } else if (event->type() == QEvent::FocusOut && open_) {
        const auto reason = static_cast<QFocusEvent*>(event)->reason();
        // Switching to another application, or a menu opening over the
        // window, leaves the input open.
        const bool away = reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason;
        if (!away) {
            if (open_->editing && watched == open_->editing->input.get()) {
                commit_edit(false);
            } else if (open_->composer && watched == open_->composer->input.get()) {
                composer_blur();
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void BoardView::on_press(QWidget* target, QPoint global_pos) {
    // Presses in other windows, such as a menu or an alert, change nothing, so choosing a menu
    // entry does not end a rename.
    if (!open_ || target->window() != window()) {
        return;
    }
    auto inside = [target](QWidget* input) {
        return input && (target == input || input->isAncestorOf(target));
    };
    // A press anywhere else ends the rename before the press takes effect;
    // Qt reports no blur when it lands on a widget that takes no focus.
    if (open_->editing && !inside(open_->editing->input.get())) {
        bool on_own_card = false;
        if (open_->editing->kind == EditKind::Ticket) {
            // A press on the card being renamed, found through the CardList that parents the
            // pressed widget, keeps the rename open.
            if (auto* list = qobject_cast<CardList*>(target->parentWidget())) {
                on_own_card = list->card_at(list->viewport()->mapFromGlobal(global_pos)) ==
                              open_->editing->id;
            }
        }
        if (!on_own_card) {
            commit_edit(false);
        }
    }
    if (open_ && open_->composer && !inside(open_->composer->input.get())) {
        composer_blur();
    }
}

// ---- list deletion and links ----

ui::AlertDialog* BoardView::confirm_delete_list(const QString& id) {
    // Titled with the column's card count; the dialog is returned to the caller, or nullptr when
    // the list has no column.
    const auto* col = find_column(id);
    if (!col) {
        return nullptr;
    }
    ui::AlertSpec spec;
    spec.title = delete_list_title(col->cards.size());
    spec.confirm = QStringLiteral("Delete");
    spec.cancel = QStringLiteral("Cancel");
    return ui::show_alert(
        this, spec,
        [self = QPointer<BoardView>(this), board = open_->link->board_id(), id](bool confirmed) {
            if (confirmed && self && self->is_open(board) && self->has_list(id)) {
                self->mutate(sync::ListDelete{utf8(id)});
            }
        });
}

void BoardView::open_ticket(const QString& id) {
    if (!open_ || !state_) {
        return;
    }
    // The link is built from the configured service origin; when the backend cannot open it, the
    // user is told and shown the link.
    const std::string url = ticket_url(state_->config.url, open_->link->board_id(), utf8(id));
    if (!backend_->open_url(url)) {
        ui::tell_unopened(this, ui::qstr(url));
    }
}

void BoardView::show_more(const QString& list) {
    if (!open_) {
        return;
    }
    // Each call adds page_size to the limit that limit_of reports, so after one call a list with
    // no earlier call shows two pages.
    open_->shown[list] = limit_of(list) + page_size;
    render();
}

// ---- menus ----

QMenu* BoardView::open_menu() const {
    return menu_;
}

QMenu* BoardView::open_card_menu(const QString& id, QPoint global_pos) {
    if (!open_ || !find_card(id)) {
        return nullptr;
    }
    QMenu* menu = ui::replace_menu(menu_, this, "card-menu");
    const std::string board = open_->link->board_id();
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
                // A queued refresh runs first, so the rename looks the card up in the current
                // columns.
                if (v.refresh_queued_) {
                    v.refresh();
                }
                v.start_ticket_rename(t);
            }));
    connect(ui::add_entry(*menu, QStringLiteral("Open in browser")), &QAction::triggered, this,
            guarded([](BoardView& v, const QString& t) { v.open_ticket(t); }));
    menu->addSeparator();
    connect(ui::add_entry(*menu, QStringLiteral("Delete ticket")), &QAction::triggered, this,
            guarded([](BoardView& v, const QString& t) { v.mutate(sync::TicketDelete{utf8(t)}); }));
    ui::popup(*menu, global_pos);
    return menu;
}

QMenu* BoardView::open_list_menu(const QString& id) {
    ColumnWidget* w = column_widget(id);
    if (!open_ || !w) {
        return nullptr;
    }
    QMenu* menu = ui::replace_menu(menu_, this, "list-menu-popup");
    const std::string board = open_->link->board_id();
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
    // Popped up at the list's menu button.
    ui::popup(*menu, w->menu_button()->mapToGlobal(QPoint(0, 0)));
    return menu;
}

// ---- drag and drop ----

void BoardView::drop_ticket(const drag::DraggedTicket& ticket, const QString& list,
                            const std::optional<QString>& before) {
    if (!open_) {
        return;
    }
    // A queued refresh runs first, so the drop position is worked out on the current columns.
    if (refresh_queued_) {
        refresh();
    }
    // The ticket or the list may have gone while the drag ran.
    if (!has_ticket(ticket.id)) {
        return;
    }
    const auto* col = find_column(list);
    if (!col) {
        return;
    }
    // drop_index works on the target list's card ids as the last refresh built them; nullopt means
    // the ticket stays where it is.
    std::vector<QString> ids;
    ids.reserve(col->cards.size());
    for (const auto& c : col->cards) {
        ids.push_back(c.id);
    }
    const auto index = drag::drop_index(ids, ticket.id, before);
    if (!index) {
        return;
    }
    mutate(sync::TicketMove{utf8(ticket.id), utf8(list), static_cast<std::int64_t>(*index)});
}

void BoardView::drop_list(const drag::DraggedList& list, const std::optional<QString>& before) {
    if (!open_) {
        return;
    }
    if (refresh_queued_) {
        refresh();
    }
    if (!has_list(list.id)) {
        return;
    }
    std::vector<QString> ids;
    ids.reserve(open_->columns.size());
    for (const auto& c : open_->columns) {
        ids.push_back(c.id);
    }
    // The same rule applies to list order: dropping a list before itself, or right before the list
    // that follows it, moves nothing.
    const auto index = drag::drop_index(ids, list.id, before);
    if (!index) {
        return;
    }
    mutate(sync::ListMove{utf8(list.id), static_cast<std::int64_t>(*index)});
}

void BoardView::start_ticket_drag(const QString& list, const QString& id) {
    // The ticket being renamed cannot be dragged.
    if (!open_ ||
        (open_->editing && open_->editing->kind == EditKind::Ticket && open_->editing->id == id)) {
        return;
    }
    const auto* card = find_card(id);
    ColumnWidget* w = column_widget(list);
    if (!card || !w) {
        return;
    }
    const drag::DraggedTicket payload{card->id, card->key, card->title};
    // The hold keeps doomed columns, among them the one the drag started from, alive while exec
    // runs its own event loop, in which refreshes can rebuild the strip.
    auto hold = hold_structure();
    QPointer<QDrag> dragging = new QDrag(w->cards());
    dragging->setMimeData(drag::ticket_mime(payload));
    const QPixmap preview = drag::ticket_preview(payload, devicePixelRatioF());
    dragging->setPixmap(preview);
    dragging->setHotSpot(QPoint(24, 16));
    dragging->exec(Qt::MoveAction);
    // The drag may already be gone when exec returns; only a live one is scheduled for deletion.
    if (dragging) {
        dragging->deleteLater();
    }
}

void BoardView::start_list_drag(const QString& list) {
    // A list whose title is being renamed cannot be dragged.
    if (!open_ ||
        (open_->editing && open_->editing->kind == EditKind::List && open_->editing->id == list)) {
        return;
    }
    const auto* col = find_column(list);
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

}  // namespace mirl_desktop::board
