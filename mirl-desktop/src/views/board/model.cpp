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

std::string utf8(const QString& s) {
    return s.toStdString();
}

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
    for (const auto& row : rows) {
        if (fields::text(row, "id") == id) {
            return &row;
        }
    }
    return nullptr;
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

    // The changed rows are taken into the board's copy, and each says what
    // it does to the column of its list: a row leaves it, arrives in it, or
    // stays with new data or a new position.
    std::map<std::string, ColumnEdit, std::less<>> edits;
    bool lists_changed = false;
    take_in_order(state_.lists, rows.lists,
                  [&](const std::string&, const sync::ListRef& was, const sync::ListRef& now) {
                      lists_changed = lists_changed || was || now;
                  });
    take_in_order(
        state_.tickets, rows.tickets,
        [&](const std::string& id, const sync::TicketRef& was, const sync::TicketRef& now) {
            if (!was && !now) {
                return;
            }
            if (was && now && was->list_id == now->list_id) {
                edits[now->list_id].staying.emplace_back(was, now);
            } else {
                if (was) {
                    edits[was->list_id].leaving.push_back(was);
                }
                if (now) {
                    edits[now->list_id].arriving.push_back(now);
                }
            }
            if (!first && now && (!was || !same_card(was, now))) {
                changes_.cards.push_back(ui::qstr(id));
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

    // Lists that came get a column built from their tickets, those that went
    // leave theirs waiting for the list; the other columns take their edits.
    std::vector<std::size_t> fresh;
    if (first || lists_changed) {
        std::vector<std::pair<std::string, std::vector<sync::TicketRef>>> gone;
        fresh = reorder_columns(gone);
        for (auto& [list, held] : gone) {
            auto& waiting = orphans_[list];
            waiting.insert(held.begin(), held.end());
        }
    }
    const auto is_fresh = [&](std::size_t i) {
        return std::binary_search(fresh.begin(), fresh.end(), i);
    };
    std::map<std::size_t, const ColumnEdit*> fresh_edits;
    for (auto& [list, edit] : edits) {
        auto it = column_index_.find(ui::qstr(list));
        if (it == column_index_.end()) {
            wait_for_list(list, edit);
        } else if (is_fresh(it->second)) {
            fresh_edits.emplace(it->second, &edit);
        } else {
            edit_column(it->second, edit);
        }
    }
    for (std::size_t i : fresh) {
        const std::string& list = lists_[i]->id;
        const auto edit = fresh_edits.find(i);
        auto waiting = orphans_.find(list);
        std::vector<sync::TicketRef> held;
        if (waiting == orphans_.end() && edit != fresh_edits.end()) {
            // Nothing waited, so every row of the list arrived now (an open).
            held = edit->second->arriving;
        } else {
            if (edit != fresh_edits.end()) {
                wait_for_list(list, *edit->second);
                waiting = orphans_.find(list);
            }
            if (waiting != orphans_.end()) {
                held.assign(waiting->second.begin(), waiting->second.end());
                orphans_.erase(waiting);
            }
        }
        build_column(i, std::move(held), false);
    }
    if (all_anew) {
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            if (!is_fresh(i)) {
                build_column(i, rows_[i], false);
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

std::vector<std::size_t> BoardModel::reorder_columns(
    std::vector<std::pair<std::string, std::vector<sync::TicketRef>>>& gone) {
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
    std::vector<std::size_t> fresh;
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
            fresh.push_back(i);
            changed_column(id);
        }
        order = order || lists_[i]->id != lists[i]->id;
        index.emplace(id, i);
    }
    for (std::size_t i = 0; i < lists_.size(); ++i) {
        if (!index.contains(ui::qstr(lists_[i]->id))) {
            gone.emplace_back(lists_[i]->id, std::move(rows_[i]));
        }
    }
    columns_ = std::move(columns);
    rows_ = std::move(rows);
    lists_ = std::move(lists);
    column_index_ = std::move(index);
    changes_.order = changes_.order || order;
    return fresh;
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

void BoardModel::build_column(std::size_t index, std::vector<sync::TicketRef> rows,
                              bool keep_cards) {
    // Positions are read once into the array sorted, not through each row.
    std::vector<std::pair<std::int64_t, sync::TicketRef>> keyed;
    keyed.reserve(rows.size());
    for (auto& row : rows) {
        const std::int64_t position = row->position;
        keyed.emplace_back(position, std::move(row));
    }
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : a.second->id < b.second->id;
    });
    rows.clear();
    for (auto& [position, row] : keyed) {
        rows.push_back(std::move(row));
    }

    column::Column& col = columns_[index];
    std::vector<sync::TicketRef>& old_rows = rows_[index];
    std::unordered_map<std::string_view, std::size_t> old_at;
    if (keep_cards) {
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

void BoardModel::wait_for_list(const std::string& list, const ColumnEdit& edit) {
    auto& waiting = orphans_[list];
    for (const auto& was : edit.leaving) {
        waiting.erase(was);
    }
    for (const auto& [was, now] : edit.staying) {
        waiting.erase(was);
        waiting.insert(now);
    }
    waiting.insert(edit.arriving.begin(), edit.arriving.end());
    if (waiting.empty()) {
        orphans_.erase(list);
    }
}

namespace {

// Up to this many rows leaving or arriving, a column is edited in place.
constexpr std::size_t few_rows = 8;

// Where a row of the column stands: `rows` are in board order, so the row
// held there with the same position and id.
std::optional<std::size_t> row_index(const std::vector<sync::TicketRef>& rows,
                                     const sync::SyncTicket& row) {
    const auto it = std::lower_bound(
        rows.begin(), rows.end(), row, [](const sync::TicketRef& a, const sync::SyncTicket& b) {
            return a->position != b.position ? a->position < b.position : a->id < b.id;
        });
    if (it == rows.end() || (*it)->id != row.id) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(it - rows.begin());
}

}  // namespace

void BoardModel::edit_column(std::size_t index, const ColumnEdit& edit) {
    column::Column& col = columns_[index];
    std::vector<sync::TicketRef>& rows = rows_[index];
    std::vector<ticket_card::Card>& cards = col.cards;
    const std::size_t n = rows.size();
    const std::size_t shown = limit(col.id);

    // Every row is found where it stood before anything moves: by a search
    // each, or, when many rows of the column changed (a move renumbers its
    // list), in one pass over the column.
    std::vector<std::size_t> leaving(edit.leaving.size(), n);
    std::vector<std::size_t> staying(edit.staying.size(), n);
    const std::size_t changed = leaving.size() + staying.size();
    if (changed > 0 && changed * 16 > n) {
        std::unordered_map<const sync::SyncTicket*, std::size_t*> wanted;
        wanted.reserve(changed);
        for (std::size_t k = 0; k < leaving.size(); ++k) {
            wanted.emplace(edit.leaving[k].get(), &leaving[k]);
        }
        for (std::size_t k = 0; k < staying.size(); ++k) {
            wanted.emplace(edit.staying[k].first.get(), &staying[k]);
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (auto it = wanted.find(rows[i].get()); it != wanted.end()) {
                *it->second = i;
            }
        }
    } else {
        for (std::size_t k = 0; k < leaving.size(); ++k) {
            leaving[k] = row_index(rows, *edit.leaving[k]).value_or(n);
        }
        for (std::size_t k = 0; k < staying.size(); ++k) {
            staying[k] = row_index(rows, *edit.staying[k].first).value_or(n);
        }
    }
    const auto lost = [n](std::size_t i) { return i == n; };
    if (std::any_of(leaving.begin(), leaving.end(), lost) ||
        std::any_of(staying.begin(), staying.end(), lost)) {
        // Not where this model put it: the column is built again from the board.
        std::vector<sync::TicketRef> held;
        for (const auto& [id, row] : state_.tickets) {
            if (row->list_id == lists_[index]->id) {
                held.push_back(row);
            }
        }
        build_column(index, std::move(held), true);
        return;
    }

    std::vector<bool> gone;
    if (!leaving.empty()) {
        gone.assign(n, false);
        for (std::size_t i : leaving) {
            gone[i] = true;
        }
    }
    bool touched = false;
    bool renumbered = false;
    for (std::size_t k = 0; k < staying.size(); ++k) {
        const auto& [was, now] = edit.staying[k];
        const std::size_t i = staying[k];
        rows[i] = now;
        renumbered = renumbered || was->position != now->position;
        if (!same_card(was, now)) {
            if (i < shown) {
                cards[i] = make_card(*now);
                touched = true;
            } else {
                cards[i].id = ui::qstr(now->id);
            }
        }
    }
    if (leaving.empty() && edit.arriving.empty() && !renumbered) {
        if (touched) {
            changed_column(col.id);
        }
        return;
    }
    if (!renumbered && leaving.size() + edit.arriving.size() <= few_rows) {
        // The rows around keep their order: a few cards are taken out and
        // put in where they belong, and only the card crossing the page's
        // edge is made or cut to its id.
        std::sort(leaving.begin(), leaving.end(), std::greater<>());
        for (std::size_t i : leaving) {
            rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(i));
            cards.erase(cards.begin() + static_cast<std::ptrdiff_t>(i));
            if (i < shown && cards.size() >= shown) {
                cards[shown - 1] = make_card(*rows[shown - 1]);
            }
        }
        for (const auto& row : edit.arriving) {
            const auto at = std::lower_bound(rows.begin(), rows.end(), row,
                                             board_order<sync::SyncTicket>);
            const auto p = static_cast<std::size_t>(at - rows.begin());
            rows.insert(at, row);
            const auto card_at = cards.begin() + static_cast<std::ptrdiff_t>(p);
            if (p < shown) {
                cards.insert(card_at, make_card(*row));
                if (cards.size() > shown) {
                    cards[shown] = unshown_card(std::move(cards[shown].id));
                }
            } else {
                cards.insert(card_at, unshown_card(ui::qstr(row->id)));
            }
        }
        changed_column(col.id);
        return;
    }

    // Renumbered rows mostly keep their order; those that no longer fit
    // between the rows kept around them are taken out and put back in place
    // with the arriving ones.
    struct Incoming {
        sync::TicketRef row;
        std::optional<std::size_t> from;  // its slot, for a row moved within the column
    };
    std::vector<Incoming> incoming;
    incoming.reserve(edit.arriving.size());
    for (const auto& row : edit.arriving) {
        incoming.push_back({row, std::nullopt});
    }
    std::vector<std::size_t> kept;
    kept.reserve(n);
    const auto before = [&](std::size_t a, std::size_t b) {
        return board_order<sync::SyncTicket>(rows[a], rows[b]);
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (!gone.empty() && gone[i]) {
            continue;
        }
        if (kept.empty() || before(kept.back(), i)) {
            kept.push_back(i);
        } else if (kept.size() < 2 || before(kept[kept.size() - 2], i)) {
            // The last kept row jumped ahead (moved down): it goes, this stays.
            incoming.push_back({rows[kept.back()], kept.back()});
            kept.back() = i;
        } else {
            incoming.push_back({rows[i], i});  // this one moved up
        }
    }
    std::sort(incoming.begin(), incoming.end(), [](const Incoming& a, const Incoming& b) {
        return board_order<sync::SyncTicket>(a.row, b.row);
    });

    // Into the spare arrays, whose memory the last edit left: a long column
    // is not allocated anew at each drop.
    std::vector<sync::TicketRef>& new_rows = spare_rows_;
    std::vector<ticket_card::Card>& new_cards = spare_cards_;
    new_rows.clear();
    new_cards.clear();
    new_rows.reserve(kept.size() + incoming.size());
    new_cards.reserve(kept.size() + incoming.size());
    // A card keeps its data only while its slot shows; one that comes into
    // view is made, one that leaves it keeps its id alone.
    const auto place = [&](const sync::TicketRef& row, std::optional<std::size_t> from) {
        const std::size_t j = new_rows.size();
        new_rows.push_back(row);
        const bool whole = from && *from < shown;
        if (j < shown) {
            new_cards.push_back(whole ? std::move(cards[*from]) : make_card(*row));
        } else if (from && *from >= shown) {
            new_cards.push_back(std::move(cards[*from]));
        } else {
            new_cards.push_back(unshown_card(from ? cards[*from].id : ui::qstr(row->id)));
        }
    };
    auto in = incoming.begin();
    for (std::size_t i : kept) {
        for (; in != incoming.end() && board_order<sync::SyncTicket>(in->row, rows[i]); ++in) {
            place(in->row, in->from);
        }
        place(rows[i], i);
    }
    for (; in != incoming.end(); ++in) {
        place(in->row, in->from);
    }
    std::swap(rows, new_rows);
    std::swap(cards, new_cards);
    new_rows.clear();
    new_cards.clear();
    changed_column(col.id);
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
    auto col = column_index_.find(ui::qstr(row->second->list_id));
    if (col == column_index_.end()) {
        return nullptr;
    }
    const auto at = row_index(rows_[col->second], *row->second);
    const column::Column& c = columns_[col->second];
    if (!at || *at >= limit(c.id)) {
        return nullptr;
    }
    if (list) {
        *list = c.id;
    }
    return &c.cards[*at];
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
    auto col = column_index_.find(list);
    if (col == column_index_.end()) {
        return std::nullopt;
    }
    // Where a card of this column stands, found from its row; none when it
    // is not in the column. The same answer as `drag::drop_index` over the
    // column's ids, without walking them.
    const auto& rows = rows_[col->second];
    const auto slot = [&](const QString& id) -> std::optional<std::size_t> {
        auto row = state_.tickets.find(utf8(id));
        if (row == state_.tickets.end() || ui::qstr(row->second->list_id) != list) {
            return std::nullopt;
        }
        return row_index(rows, *row->second);
    };
    if (before && *before == ticket) {
        return std::nullopt;
    }
    const std::optional<std::size_t> own = slot(ticket);
    const std::optional<std::size_t> target = before ? slot(*before) : std::nullopt;
    const std::size_t rest = rows.size() - (own ? 1 : 0);
    const std::size_t index = target ? *target - (own && *own < *target ? 1 : 0) : rest;
    if (own && *own == index) {
        return std::nullopt;
    }
    return sync::TicketMove{utf8(ticket), utf8(list), static_cast<std::int64_t>(index)};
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
