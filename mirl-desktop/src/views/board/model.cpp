#include "views/board/model.hpp"

#include <QUrl>
#include <QUuid>
#include <algorithm>
#include <boost/json/object.hpp>
#include <unordered_map>
#include <utility>

#include "ui/text.hpp"
#include "views/json_fields.hpp"

namespace mirl_desktop::board {

namespace json = boost::json;
namespace sync = mirl_core::sync;

namespace {

using ui::utf8;

std::string uuid_v4() {
    return utf8(QUuid::createUuid().toString(QUuid::WithoutBraces).toLower());
}

// Board order: by position, ties by id byte for byte.
template <class Row>
bool board_order(const std::shared_ptr<const Row>& a, const std::shared_ptr<const Row>& b) {
    return a->position != b->position ? a->position < b->position : a->id < b->id;
}

// A card shows nothing of a row but its id, title and other columns, so a
// row only renumbered (a neighbour moved) keeps its card.
bool same_card(const sync::TicketRef& a, const sync::TicketRef& b) {
    return a == b || (a->id == b->id && a->title == b->title && a->extra.shares_with(b->extra));
}

// Takes one table's changes, in id order, into `map`, calling
// `f(id, was, now)` for each with the row held before (null when none) and
// the new one (null when gone). Each change is looked for from where the last
// one ended, so filling an empty map takes no searches.
template <class Map, class Ref, class F>
void take_in_order(Map& map, const std::vector<std::pair<std::string, Ref>>& changes, F&& f) {
    auto at = map.begin();
    for (const auto& [id, now] : changes) {
        // The keys before `at` are at most the last id, so below this one.
        if (at != map.end() && at->first < id) {
            at = map.lower_bound(id);
        }
        const bool held = at != map.end() && at->first == id;
        const Ref was = held ? at->second : nullptr;
        f(id, was, now);
        if (held && now) {
            at->second = now;
            ++at;
        } else if (held) {
            at = map.erase(at);
        } else if (now) {
            at = std::next(map.emplace_hint(at, id, now));
        }
    }
}

}  // namespace

// ---- the texts ----

std::optional<QString> text_at(const json::value* object, std::string_view key) {
    if (auto t = fields::non_empty_text(object, key)) {
        return ui::qstr(*t);
    }
    return std::nullopt;
}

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
    while (!origin.empty() && origin.back() == '/') {
        origin.remove_suffix(1);
    }
    // Ids come from the service: each is one path segment whatever it holds.
    auto segment = [](std::string_view id) {
        return QUrl::toPercentEncoding(ui::qstr(id)).toStdString();
    };
    std::string out(origin);
    out += "/boards/";
    out += segment(board);
    out += "/tickets/";
    out += segment(ticket);
    return out;
}

QString header_title(const std::optional<QString>& title, const json::value* row) {
    if (title) {
        return *title;
    }
    if (auto t = fields::text(row, "title")) {
        return ui::qstr(*t);
    }
    return QStringLiteral("Board");
}

const json::value* find_board_row(const std::vector<json::value>& rows, std::string_view id) {
    return fields::with_id(rows, id);
}

namespace drag {

std::optional<std::size_t> drop_index(const std::vector<QString>& ids, const QString& dragged,
                                      const std::optional<QString>& before) {
    if (before && *before == dragged) {
        return std::nullopt;
    }
    std::optional<std::size_t> own;
    std::optional<std::size_t> target;
    std::size_t rest = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] == dragged) {
            if (!own) {
                own = i;
            }
            continue;
        }
        if (before && !target && ids[i] == *before) {
            target = rest;
        }
        ++rest;
    }
    const std::size_t idx = target.value_or(rest);
    if (own && *own == idx) {
        return std::nullopt;
    }
    return idx;
}

}  // namespace drag

// ---- the model ----

BoardModel::BoardModel(std::string board_id) : board_id_(std::move(board_id)), new_id_(uuid_v4) {}

void BoardModel::refresh(const sync::BoardState& state,
                         const std::optional<mirl_core::driver::BoardMeta>& meta,
                         const json::value* row, std::chrono::year_month_day today) {
    refresh(sync::reduce::row_changes(state_, state), meta, row, today);
}

void BoardModel::refresh(const sync::reduce::RowChanges& rows,
                         const std::optional<mirl_core::driver::BoardMeta>& meta,
                         const json::value* row, std::chrono::year_month_day today) {
    const bool first = !refreshed_;

    // The changed rows are taken into the board's copy, and each tells which
    // columns and cards it touches.
    std::vector<std::string> dirty;         // list ids whose column is rebuilt
    std::vector<sync::TicketRef> in_place;  // rows whose card alone is remade
    bool lists_changed = false;
    // The first refresh builds every column.
    const auto rebuild = [&](const std::string& list) {
        if (!first) {
            dirty.push_back(list);
        }
    };
    take_in_order(state_.lists, rows.lists,
                  [&](const std::string& id, const sync::ListRef& was, const sync::ListRef& now) {
                      if (!was && !now) {
                          return;
                      }
                      lists_changed = true;
                      if (now) {
                          rebuild(id);
                      }
                  });
    take_in_order(
        state_.tickets, rows.tickets,
        [&](const std::string& id, const sync::TicketRef& was, const sync::TicketRef& now) {
            if (!was && !now) {
                return;
            }
            if (!now) {
                by_list_[was->list_id].erase(was);
                rebuild(was->list_id);
                return;
            }
            if (!was) {
                by_list_[now->list_id].insert(now);
                rebuild(now->list_id);
                if (!first) {  // the first refresh makes every card
                    changes_.cards.push_back(ui::qstr(id));
                }
                return;
            }
            by_list_[was->list_id].erase(was);
            by_list_[now->list_id].insert(now);
            if (was->list_id != now->list_id) {
                rebuild(was->list_id);
            }
            if (was->list_id == now->list_id && was->position == now->position) {
                in_place.push_back(now);  // its card changes, not its place
            } else {
                rebuild(now->list_id);
            }
            if (!same_card(was, now)) {
                changes_.cards.push_back(ui::qstr(now->id));
            }
        });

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
    const bool loaded = meta.has_value() || !state_.lists.empty();
    if (first || title != title_ || key_prefix != key_prefix_ || description != description_ ||
        loaded != loaded_) {
        changes_.header = true;
    }
    // A new prefix or day changes every card's key or due text.
    const bool all_anew = first || key_prefix != key_prefix_ || today != today_;
    title_ = std::move(title);
    key_prefix_ = std::move(key_prefix);
    prefix_bytes_ = key_prefix_ ? utf8(*key_prefix_) : std::string();
    description_ = std::move(description);
    loaded_ = loaded;
    today_ = today;
    refreshed_ = true;

    if (first || lists_changed) {
        reorder_columns();
    }
    if (all_anew) {
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            rebuild_column(i, true);
        }
    } else {
        std::sort(dirty.begin(), dirty.end());
        dirty.erase(std::unique(dirty.begin(), dirty.end()), dirty.end());
        for (const auto& list : dirty) {
            if (auto it = column_index_.find(ui::qstr(list)); it != column_index_.end()) {
                rebuild_column(it->second, false);
            }
        }
        for (const auto& row : in_place) {
            if (!std::binary_search(dirty.begin(), dirty.end(), row->list_id)) {
                replace_card(row);
            }
        }
    }

    // What vanished from the board ends here.
    if (selected_ && !state_.tickets.contains(utf8(*selected_))) {
        selected_.reset();
        changes_.selection = true;
    }
    if (editing_) {
        const std::string edited = utf8(editing_->id);
        const bool gone = editing_->kind == EditKind::Ticket ? !state_.tickets.contains(edited)
                                                             : !state_.lists.contains(edited);
        if (gone) {
            editing_.reset();
            changes_.editing = true;
        }
    }
    if (composer_ && composer_->target && !state_.lists.contains(utf8(*composer_->target))) {
        composer_.reset();
        changes_.composer = true;
    }
}

void BoardModel::reorder_columns() {
    std::vector<sync::ListRef> lists;
    lists.reserve(state_.lists.size());
    for (const auto& [id, row] : state_.lists) {
        lists.push_back(row);
    }
    std::sort(lists.begin(), lists.end(), board_order<sync::SyncList>);

    std::vector<column::Column> columns;
    std::vector<std::vector<sync::TicketRef>> rows;
    columns.reserve(lists.size());
    rows.reserve(lists.size());
    std::map<QString, std::size_t> index;
    bool order = lists.size() != lists_.size();
    for (std::size_t i = 0; i < lists.size(); ++i) {
        const QString id = ui::qstr(lists[i]->id);
        if (auto it = column_index_.find(id); it != column_index_.end()) {
            columns.push_back(
                column::make_column(*lists[i], std::move(columns_[it->second].cards)));
            rows.push_back(std::move(rows_[it->second]));
            if (lists_[it->second] != lists[i]) {
                changed_column(id);
            }
        } else {
            columns.push_back(column::make_column(*lists[i], {}));
            rows.emplace_back();
            changed_column(id);
        }
        order = order || lists_[i]->id != lists[i]->id;
        index.emplace(id, i);
    }
    columns_ = std::move(columns);
    rows_ = std::move(rows);
    lists_ = std::move(lists);
    column_index_ = std::move(index);
    changes_.order = changes_.order || order;
}

namespace {

// A card past the shown ones holds only its id until "Show more" shows it:
// a board of tens of thousands of tickets makes only the cards it draws.
ticket_card::Card unshown_card(QString id) {
    ticket_card::Card card;
    card.id = std::move(id);
    return card;
}

}  // namespace

ticket_card::Card BoardModel::make_card(const sync::SyncTicket& row) const {
    const std::optional<std::string_view> prefix =
        key_prefix_ ? std::optional<std::string_view>(prefix_bytes_) : std::nullopt;
    return ticket_card::make_card(row, prefix, today_);
}

void BoardModel::rebuild_column(std::size_t index, bool all_cards_anew) {
    const sync::ListRef& list = lists_[index];
    std::vector<sync::TicketRef> rows;
    if (auto it = by_list_.find(list->id); it != by_list_.end()) {
        rows.reserve(it->second.size());
        for (const auto& row : it->second) {
            rows.push_back(row);
        }
    }
    std::sort(rows.begin(), rows.end(), board_order<sync::SyncTicket>);

    column::Column& col = columns_[index];
    std::vector<sync::TicketRef>& old_rows = rows_[index];
    std::unordered_map<std::string_view, std::size_t> old_at;
    if (!all_cards_anew) {
        old_at.reserve(old_rows.size());
        for (std::size_t i = 0; i < old_rows.size(); ++i) {
            old_at.emplace(old_rows[i]->id, i);
        }
    }
    const std::size_t shown = limit(col.id);
    std::vector<ticket_card::Card> cards;
    cards.reserve(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const sync::TicketRef& row = rows[k];
        const auto it = old_at.find(row->id);
        const bool kept = it != old_at.end() && same_card(old_rows[it->second], row);
        if (k >= shown) {
            cards.push_back(unshown_card(kept ? col.cards[it->second].id : ui::qstr(row->id)));
        } else if (kept && it->second < shown) {
            cards.push_back(std::move(col.cards[it->second]));
        } else {
            cards.push_back(make_card(*row));
        }
    }
    col.cards = std::move(cards);
    old_rows = std::move(rows);
    changed_column(col.id);
}

void BoardModel::replace_card(const sync::TicketRef& row) {
    auto it = column_index_.find(ui::qstr(row->list_id));
    if (it == column_index_.end()) {
        return;
    }
    auto& rows = rows_[it->second];
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i]->id == row->id) {
            column::Column& col = columns_[it->second];
            if (i < limit(col.id) && !same_card(rows[i], row)) {
                col.cards[i] = make_card(*row);
            }
            rows[i] = row;
            changed_column(col.id);
            return;
        }
    }
}

void BoardModel::changed_column(const QString& id) {
    if (std::find(changes_.columns.begin(), changes_.columns.end(), id) == changes_.columns.end()) {
        changes_.columns.push_back(id);
    }
}

Changes BoardModel::take_changes() {
    return std::exchange(changes_, Changes{});
}

const column::Column* BoardModel::column(const QString& id) const {
    auto it = column_index_.find(id);
    return it == column_index_.end() ? nullptr : &columns_[it->second];
}

const ticket_card::Card* BoardModel::card(const QString& id, QString* list) const {
    auto row = state_.tickets.find(utf8(id));
    if (row == state_.tickets.end()) {
        return nullptr;
    }
    const column::Column* col = column(ui::qstr(row->second->list_id));
    if (!col) {
        return nullptr;
    }
    const std::size_t shown = std::min(limit(col->id), col->cards.size());
    for (std::size_t i = 0; i < shown; ++i) {
        if (col->cards[i].id == id) {
            if (list) {
                *list = col->id;
            }
            return &col->cards[i];
        }
    }
    return nullptr;
}

std::size_t BoardModel::limit(const QString& list) const {
    auto it = shown_.find(list);
    return it == shown_.end() ? page_size : it->second;
}

// ---- actions ----

bool BoardModel::select(const QString& ticket) {
    if (editing_ && editing_->kind == EditKind::Ticket && editing_->id == ticket) {
        return false;  // a click into the rename leaves it alone
    }
    if (selected_ != ticket) {
        selected_ = ticket;
        changes_.selection = true;
    }
    return true;
}

bool BoardModel::start_rename(EditKind kind, const QString& id) {
    if (editing_ && editing_->kind == kind && editing_->id == id) {
        return false;
    }
    QString title;
    if (kind == EditKind::Ticket) {
        const auto* c = card(id);
        if (!c) {
            return false;
        }
        title = c->title;
        select(id);
    } else {
        const auto* col = column(id);
        if (!col) {
            return false;
        }
        title = col->title;
    }
    editing_ = Editing{kind, id, title};
    changes_.editing = true;
    return true;
}

std::optional<sync::Mutation> BoardModel::commit_rename(const QString& typed) {
    if (!editing_) {
        return std::nullopt;
    }
    const Editing editing = std::move(*editing_);
    editing_.reset();
    changes_.editing = true;
    const QString text = typed.trimmed();
    if (text.isEmpty() || text == editing.old_title) {
        return std::nullopt;
    }
    json::object patch{{"title", utf8(text)}};
    if (editing.kind == EditKind::Ticket) {
        return sync::TicketUpdate{utf8(editing.id), std::move(patch), std::nullopt};
    }
    return sync::ListUpdate{utf8(editing.id), std::move(patch)};
}

void BoardModel::cancel_rename() {
    if (editing_) {
        editing_.reset();
        changes_.editing = true;
    }
}

bool BoardModel::open_composer(const std::optional<QString>& list) {
    if (list && !column(*list)) {
        return false;
    }
    composer_ = Composer{list};
    changes_.composer = true;
    return true;
}

void BoardModel::close_composer() {
    if (composer_) {
        composer_.reset();
        changes_.composer = true;
    }
}

std::optional<sync::Mutation> BoardModel::submit_composer(const QString& typed,
                                                          const sync::BoardState& live) {
    if (!composer_) {
        return std::nullopt;
    }
    const QString text = typed.trimmed();
    if (text.isEmpty()) {
        return std::nullopt;
    }
    if (const auto& target = composer_->target) {
        // The list may have gone meanwhile: then the typed title stays.
        const auto* col = column(*target);
        if (!col || !live.lists.contains(utf8(*target))) {
            return std::nullopt;
        }
        const auto n = static_cast<std::int64_t>(col->cards.size());
        sync::SyncTicket ticket;
        ticket.id = new_id_();
        ticket.list_id = utf8(*target);
        ticket.title = utf8(text);
        ticket.position = n;
        return sync::TicketCreate{std::move(ticket), n};
    }
    const auto n = static_cast<std::int64_t>(columns_.size());
    sync::SyncList list;
    list.id = new_id_();
    list.board_id = board_id_;
    list.title = utf8(text);
    list.position = n;
    return sync::ListCreate{std::move(list), n};
}

std::optional<sync::Mutation> BoardModel::drop_ticket(const QString& ticket, const QString& list,
                                                      const std::optional<QString>& before,
                                                      const sync::BoardState& live) {
    // The ticket or the list may have gone while the drag ran.
    if (!live.tickets.contains(utf8(ticket))) {
        return std::nullopt;
    }
    const auto* col = column(list);
    if (!col) {
        return std::nullopt;
    }
    std::vector<QString> ids;
    ids.reserve(col->cards.size());
    for (const auto& c : col->cards) {
        ids.push_back(c.id);
    }
    const auto index = drag::drop_index(ids, ticket, before);
    if (!index) {
        return std::nullopt;
    }
    return sync::TicketMove{utf8(ticket), utf8(list), static_cast<std::int64_t>(*index)};
}

std::optional<sync::Mutation> BoardModel::drop_list(const QString& list,
                                                    const std::optional<QString>& before,
                                                    const sync::BoardState& live) {
    if (!live.lists.contains(utf8(list))) {
        return std::nullopt;
    }
    std::vector<QString> ids;
    ids.reserve(columns_.size());
    for (const auto& c : columns_) {
        ids.push_back(c.id);
    }
    const auto index = drag::drop_index(ids, list, before);
    if (!index) {
        return std::nullopt;
    }
    return sync::ListMove{utf8(list), static_cast<std::int64_t>(*index)};
}

void BoardModel::show_more(const QString& list) {
    const std::size_t from = limit(list);
    shown_[list] = from + page_size;
    if (auto it = column_index_.find(list); it != column_index_.end()) {
        column::Column& col = columns_[it->second];
        const auto& rows = rows_[it->second];
        for (std::size_t k = from; k < std::min(from + page_size, rows.size()); ++k) {
            col.cards[k] = make_card(*rows[k]);
        }
    }
    changed_column(list);
}

}  // namespace mirl_desktop::board
