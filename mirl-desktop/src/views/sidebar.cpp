/*
 * Lists the boards of the application state as clickable rows in a scroll area and restores the
 * last opened workspace and board after sign-in. render rebuilds the list from AppState on every
 * change, reusing rows by board id. Restoring is a small state machine in restore_: sign-in moves
 * Idle to Loading while the LastOpen record loads, the record makes it Pending, and workspace and
 * board events drive restore_step until it reaches Done. A workspace or board the user chooses
 * ends any restore and is written back through LastOpen.
 */
#include "views/sidebar.hpp"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <boost/json.hpp>

#include "platform/theme.hpp"
#include "ui/await.hpp"
#include "ui/focus_ring.hpp"
#include "ui/text.hpp"
#include "views/json_fields.hpp"

namespace mirl_desktop::views::sidebar {

namespace json = boost::json;
namespace ev = mirl_core::service::event;
namespace rt = mirl_core::rt;

rt::Future<std::optional<json::value>> CoreLastOpen::load() {
    // The record stored under last_open_key; the sign-in handler treats an empty result as no
    // record.
    return core_.ui_get(last_open_key);
}

void CoreLastOpen::save(json::value record) {
    // The write is queued before ui_set returns; nobody waits for it.
    (void)core_.ui_set(last_open_key, std::move(record));
}

std::optional<std::string> board_id(const json::value& row) {
    // An id that is missing or not a string gives no id, and render skips such rows.
    if (auto id = json_fields::text(row, "id")) {
        return std::string(*id);
    }
    return std::nullopt;
}

QString board_title(const json::value& row) {
    if (auto title = json_fields::text(row, "title")) {
        return platform::qstr(*title);
    }
    // A row without a string title shows as "Untitled", both on screen and as the accessible name.
    return QStringLiteral("Untitled");
}

// --- rows --------------------------------------------------------------------

BoardRow::BoardRow(const std::string& id, board_tile::LogoCache* logos, QWidget* parent)
    : QAbstractButton(parent), id_(id) {
    const QString qid = platform::qstr(id);
    // Object names carry the board id so each row and its tile can be found by name; render clears
    // them before a removed row is deleted.
    setObjectName(QStringLiteral("board-%1").arg(qid));
    setFixedHeight(34);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(10);
    tile_ = new board_tile::TileWidget(logos, this);
    // The tile, title and key label all pass mouse events through, so a click anywhere in the row
    // reaches the button.
    tile_->setAttribute(Qt::WA_TransparentForMouseEvents);
    tile_->setObjectName(QStringLiteral("board-%1-tile").arg(qid));
    row->addWidget(tile_);
    title_ = new ui::ElidedLabel(QString(), this);
    title_->setObjectName(QStringLiteral("board-title"));
    title_->setMinimumWidth(0);
    // An ignored horizontal policy with no minimum lets the title shrink and elide instead of
    // widening the fixed-width sidebar.
    title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    title_->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(title_, 1);
    key_prefix_ = ui::plain_label(QString(), this);
    key_prefix_->setObjectName(QStringLiteral("board-key"));
    key_prefix_->setProperty("muted", true);
    key_prefix_->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(key_prefix_);
}

void BoardRow::set(const json::value& row, bool selected) {
    const QString title = board_title(row);
    selected_ = selected;
    title_->set_text(title);
    setAccessibleName(title);
    // The selected board's title is drawn demibold and the others normal, both at 14 px.
    title_->setFont(platform::theme::sized_font(title_->font(), 14,
                                                selected ? QFont::DemiBold : QFont::Normal));
    tile_->set_tile(
        board_tile::make_tile(QStringLiteral("board-%1-tile").arg(platform::qstr(id_)), row, 22));
    const QString key =
        platform::qstr(json_fields::text(row, "key_prefix").value_or(std::string_view{}));
    key_prefix_->setText(key);
    // A board with no key prefix hides the label so it takes no room in the row.
    key_prefix_->setVisible(!key.isEmpty());
    update();
}

QSize BoardRow::sizeHint() const {
    return {200, 34};
}

void BoardRow::enterEvent(QEnterEvent* event) {
    // Hover only changes the fill drawn in paintEvent, so each change just repaints.
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void BoardRow::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void BoardRow::paintEvent(QPaintEvent*) {
    const auto& t = platform::theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill;
    // Selection wins over hover; with neither, fill stays an invalid colour and no background is
    // drawn.
    if (selected_) {
        fill = t.color(platform::theme::Role::SidebarAccent);
    } else if (hovered_) {
        fill = t.color(platform::theme::Role::ListHover);
    }
    if (fill.isValid()) {
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(rect()), 8, 8);
    }
    // The ring shows only when focus_visible allows it, drawn half a pixel in so the one-pixel
    // line is not clipped.
    if (ui::focus_visible(*this)) {
        p.setPen(QPen(t.color(platform::theme::Role::Ring), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }
}

// --- the sidebar ---------------------------------------------------------------

Sidebar::Sidebar(state::AppState& state, std::shared_ptr<LastOpen> last_open, QWidget* parent)
    : QWidget(parent), state_(&state), last_open_(std::move(last_open)) {
    setObjectName(QStringLiteral("sidebar"));
    setAttribute(Qt::WA_StyledBackground);
    setFixedWidth(248);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(8, 14, 8, 8);
    column->setSpacing(4);
    auto* heading = ui::plain_label(QStringLiteral("Boards"), this);
    heading->setObjectName(QStringLiteral("sidebar-heading"));
    heading->setContentsMargins(8, 0, 8, 4);
    column->addWidget(heading);

    list_ = new QScrollArea(this);
    list_->setObjectName(QStringLiteral("board-list"));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setWidgetResizable(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The rows are the Tab stops, each with its ring, and a row the keyboard
    // reaches scrolls into view: the list itself would be a stop that shows
    // nothing.
    list_->setFocusPolicy(Qt::NoFocus);
    auto* rows = new QWidget;
    rows->setObjectName(QStringLiteral("board-rows"));
    rows_layout_ = new QVBoxLayout(rows);
    rows_layout_->setContentsMargins(0, 0, 0, 0);
    rows_layout_->setSpacing(2);
    // The empty note is always the layout's first item and the stretch its last; render places
    // rows between them.
    empty_ = ui::plain_label(QStringLiteral("No boards yet."), rows);
    empty_->setObjectName(QStringLiteral("boards-empty"));
    empty_->setContentsMargins(8, 0, 8, 0);
    rows_layout_->addWidget(empty_);
    rows_layout_->addStretch(1);
    list_->setWidget(rows);
    column->addWidget(list_, 1);

    notice_ = ui::plain_label(QString(), this);
    notice_->setObjectName(QStringLiteral("sidebar-notice"));
    notice_->setContentsMargins(8, 0, 8, 0);
    notice_->setWordWrap(true);
    notice_->setAccessibleDescription(QStringLiteral("alert"));
    notice_->hide();
    column->addWidget(notice_);

    connect(&state, &state::AppState::core_event, this, &Sidebar::on_core_event);
    // Every AppState change rebuilds the list through render, which also runs once now for the
    // state as it stands.
    connect(&state, &state::AppState::changed, this, &Sidebar::render);
    render();
}

Sidebar::~Sidebar() = default;

BoardRow* Sidebar::row(const std::string& board_id) const {
    const auto it = rows_.find(board_id);
    return it == rows_.end() ? nullptr : it->second;
}

void Sidebar::on_core_event(const state::CoreEvent& event) {
    if (std::holds_alternative<ev::SignedIn>(event)) {
        // Only a sign-in from Idle starts a restore; a SignedIn during or after one is ignored
        // until SignedOut resets it.
        if (!std::holds_alternative<restore::Idle>(restore_)) {
            return;
        }
        set_restore(restore::Loading{});
        ui::await(this, last_open_->load(), [this](std::optional<json::value> value) {
            // The load may finish after sign-out or after the user chose something; either moves
            // restore_ off Loading, and the late record is then dropped.
            if (!std::holds_alternative<restore::Loading>(restore_)) {
                return;
            }
            const json::value* record = value ? &*value : nullptr;
            // A missing record, one that is not an object, or one without a string workspace_id
            // ends the restore with nothing to do.
            const auto ws = json_fields::text(record, "workspace_id");
            if (!ws) {
                set_restore(restore::Done{});
                return;
            }
            restore::Pending pending{std::string(*ws), std::nullopt};
            // The board is optional: a record with only a workspace restores just that workspace.
            if (const auto b = json_fields::text(record, "board_id")) {
                pending.board_id = std::string(*b);
            }
            set_restore(std::move(pending));
            restore_step(false);
        });
    } else if (std::holds_alternative<ev::SignedOut>(event)) {
        set_restore(restore::Idle{});
    } else if (std::holds_alternative<ev::Workspaces>(event)) {
        restore_step(false);
    } else if (const auto* boards = std::get_if<ev::Boards>(&event)) {
        const auto* pending = std::get_if<restore::Pending>(&restore_);
        // A boards event counts as loaded only when it is for the workspace being restored; boards
        // of another workspace just re-run the step.
        restore_step(pending && pending->workspace_id == boards->workspace_id);
    }
}

void Sidebar::restore_step(bool boards_loaded) {
    auto* pending = std::get_if<restore::Pending>(&restore_);
    // With no workspaces listed yet the step waits; a later Workspaces event runs it again.
    if (!pending || !state_ || state_->workspaces.empty()) {
        return;
    }
    state::AppState& s = *state_;
    const bool listed = std::any_of(s.workspaces.begin(), s.workspaces.end(),
                                    [&](const auto& w) { return w.id == pending->workspace_id; });
    const bool selected = s.selected_workspace == pending->workspace_id;
    const bool found =
        pending->board_id && json_fields::with_id(s.boards, *pending->board_id) != nullptr;
    // The checks run in order: the workspace must be listed, then selected, then its board found
    // among the loaded boards.
    if (!listed) {
        set_restore(restore::Done{});
    } else if (!selected) {
        // Copied first: pending points into restore_, and the copy stays valid even if selecting
        // leads to a call that replaces restore_.
        const std::string id = pending->workspace_id;
        // The restore stays Pending; a later event runs the step again with this workspace
        // selected.
        s.select_workspace(id);
    } else if (!pending->board_id) {
        set_restore(restore::Done{});
    } else if (found) {
        // The board first: a window that follows the restore never sees it
        // done with no board.
        s.selected_board = *pending->board_id;
        set_restore(restore::Done{});
        s.notify();
    } else if (boards_loaded) {
        set_restore(restore::Done{});
    }
}

void Sidebar::choose_workspace(const std::string& id) {
    // Choices are for the signed-in user; one that arrives without a session
    // (a menu left open at sign-out) is dropped.
    if (!state_ || !state_->session || state_->selected_workspace == id) {
        return;
    }
    // Marking the restore done first keeps a later restore step from overriding what the user
    // chose.
    set_restore(restore::Done{});
    state_->notice.reset();
    state_->select_workspace(id);
    // A new workspace saves a null board, which reads back as no board_id, so a later restore
    // selects the workspace alone.
    last_open_->save(json::object{{"workspace_id", id}, {"board_id", nullptr}});
}

void Sidebar::choose_board(const std::string& id) {
    if (!state_ || !state_->session) {
        return;
    }
    set_restore(restore::Done{});
    state_->notice.reset();
    state_->selected_board = id;
    state_->notify();
    // The record needs both ids, so it is saved only when a workspace is selected.
    if (state_ && state_->selected_workspace) {
        last_open_->save(
            json::object{{"workspace_id", *state_->selected_workspace}, {"board_id", id}});
    }
}

bool Sidebar::restoring() const {
    return std::holds_alternative<restore::Loading>(restore_) ||
           std::holds_alternative<restore::Pending>(restore_);
}

void Sidebar::set_restore(Restore next) {
    // restore_changed is emitted only on a real change, so setting Done twice signals once.
    const bool moved = next != restore_;
    restore_ = std::move(next);
    if (moved) {
        Q_EMIT restore_changed();
    }
}

void Sidebar::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // apply_style updates styled_dark_ before calling setStyleSheet, so the StyleChange the sheet
    // itself raises finds them equal and does not restyle again.
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) &&
        styled_dark_ != platform::theme::is_dark()) {
        apply_style();
    }
}

void Sidebar::apply_style() {
    const auto& t = platform::theme::current();
    styled_dark_ = t.dark;
    // Colours are named with their alpha so translucent theme colours keep it in the sheet.
    auto c = [&](platform::theme::Role r) { return t.color(r).name(QColor::HexArgb); };
    // %1 is the muted colour for headings, the empty note and keys, %2 the danger colour for the
    // notice, %3 the sidebar foreground for titles.
    setStyleSheet(QStringLiteral("#board-list, #board-rows { background: transparent; }\n"
                                 "#sidebar-heading { color: %1; font-size: 12px; "
                                 "font-weight: 600; }\n"
                                 "#boards-empty { color: %1; font-size: 14px; }\n"
                                 "#board-key { color: %1; font-size: 12px; }\n"
                                 "#board-title { color: %3; }\n"
                                 "#sidebar-notice { color: %2; font-size: 12px; }\n")
                      .arg(c(platform::theme::Role::MutedForeground),
                           c(platform::theme::Role::Danger),
                           c(platform::theme::Role::SidebarForeground)));
}

void Sidebar::set_logos(board_tile::LogoCache* logos) {
    // Stored for rows created later; the rows that exist are switched now.
    logos_ = logos;
    for (auto& [id, row] : rows_) {
        row->tile()->set_logos(logos);
    }
}

void Sidebar::render() {
    // Restyles whenever the theme's darkness differs from the one last styled.
    if (styled_dark_ != platform::theme::is_dark()) {
        apply_style();
    }
    if (!state_) {
        return;
    }
    const state::AppState& s = *state_;
    // Rows are kept by board id, so that a refresh moves no focus and loses
    // no scroll position.
    const int scrolled = list_->verticalScrollBar()->value();
    std::map<std::string, BoardRow*> kept;
    std::vector<BoardRow*> order;
    for (const json::value& row : s.boards) {
        auto id = board_id(row);
        // Rows without a string id are skipped, and of rows sharing an id only the first gets a
        // row.
        if (!id || kept.contains(*id)) {
            continue;
        }
        BoardRow* r = nullptr;
        if (auto it = rows_.find(*id); it != rows_.end()) {
            r = it->second;
            // Erasing each reused row from rows_ leaves there only the rows of boards that are
            // gone.
            rows_.erase(it);
        } else {
            r = new BoardRow(*id, logos_, list_->widget());
            // The lambda holds its own copy of the id, which outlives this loop's optional.
            connect(r, &QAbstractButton::clicked, this, [this, id = *id] { choose_board(id); });
        }
        // Reused rows are refreshed too, since the title, colour, key or selection may have
        // changed.
        r->set(row, s.selected_board == *id);
        kept.emplace(*id, r);
        order.push_back(r);
    }
    // Later, not now: a row may be in the middle of its own event.
    for (auto& [id, r] : rows_) {
        rows_layout_->removeWidget(r);
        r->hide();
        // Its name is the board's; a new row may take it before this one goes.
        r->setObjectName(QString());
        r->tile()->setObjectName(QString());
        r->deleteLater();
    }
    rows_ = std::move(kept);
    for (std::size_t i = 0; i < order.size(); ++i) {
        // A new row is not in the layout yet (-1) and is inserted; a reused one moves only when
        // out of place, so rows that kept their place are left untouched.
        const int at = rows_layout_->indexOf(order[i]);
        // After "boards-empty", which always sits first.
        if (at != int(i) + 1) {
            if (at >= 0) {
                rows_layout_->removeWidget(order[i]);
            }
            rows_layout_->insertWidget(int(i) + 1, order[i]);
        }
        order[i]->show();
        if (i > 0) {
            // Tab order follows the list order, one row to the next.
            setTabOrder(order[i - 1], order[i]);
        }
    }
    // While the boards are on their way, no boards is not yet the answer.
    empty_->setVisible(order.empty() && s.boards_known);
    // The notice shows AppState's notice text and is hidden when there is none.
    notice_->setVisible(s.notice.has_value());
    notice_->setText(s.notice ? platform::qstr(*s.notice) : QString());
    // The rows widget is resized to its new content before the saved scroll value is put back, so
    // the scroll bar clamps it to the new range.
    list_->widget()->adjustSize();
    list_->verticalScrollBar()->setValue(scrolled);
}

}  // namespace mirl_desktop::views::sidebar
