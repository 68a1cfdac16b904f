// No frame of the board screen shows a layout that the next frame corrects:
// the first frame of a start, a teammate's change that makes a card taller
// and a column's measure once everything has settled. A frame here is what
// the window paints at that moment; the next is what it paints once every
// queued event has run.
#include <gtest/gtest.h>

#include <QImage>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "board_fakes.hpp"
#include "platform/theme.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"
#include "support.hpp"
#include "views/board/card_list.hpp"
#include "views/board/card_paint.hpp"
#include "views/board/column_widget.hpp"
#include "views/board/view.hpp"

namespace mirl_desktop::views::board {
namespace {

namespace cp = card_paint;
namespace json = boost::json;

// What one frame shows of each column: where it is, its card list's size and
// scroll bar, and its picture.
struct ColumnFrame {
    QString list;
    QRect geometry;
    QSize viewport;
    bool bar = false;
    QImage picture;
};

std::string describe(const ColumnFrame& f) {
    return f.list.toStdString() + " at " + std::to_string(f.geometry.x()) + "," +
           std::to_string(f.geometry.y()) + " " + std::to_string(f.geometry.width()) + "x" +
           std::to_string(f.geometry.height()) + ", cards " + std::to_string(f.viewport.width()) +
           "x" + std::to_string(f.viewport.height()) + (f.bar ? " with a scroll bar" : "");
}

// The long titles wrap onto several lines, which only a card's measure
// tells exactly; the due dates give the long ones a meta row.
const char* const long_titles[] = {
    "Make the sign-in page explain why a password was refused, and what to try next, without "
    "sending anyone to the help pages",
    "Keyboard shortcuts for the board and for every list on it, listed in one place",
    "Export a board as CSV with its labels, assignees and due dates, in the order of its lists",
    "When the outbox holds changes made offline, show how many are waiting beside the board's "
    "name and say when they were made",
};

// The board view alone in a window, over a fake board.
struct Screen {
    Screen() {
        state = new state::AppState({"https://app.test/", "https://backend.test", "k"},
                                    state::SelectWorkspace{}, &window);
        state->session = mirl_core::api::Session{"a", "r", "u1", std::nullopt, 0};
        state->ready = true;
        backend = std::make_shared<testing::FakeBoards>();
        view = new BoardView(*state, backend, nullptr);
        window.root().set_content(view);
        window.resize(1400, 760);
    }
    ~Screen() { platform::theme::apply_brand(false); }

    testing::FakeBoard& board() { return *backend->board("b"); }

    // Three lists of short and long tickets, the long ones with a due date.
    void fill(int per_list) {
        auto& b = board();
        b.set_meta(json::object{{"id", "b"}, {"title", "Roadmap"}, {"key_prefix", "RM"}});
        for (int l = 0; l < 3; ++l) {
            const std::string list = "l" + std::to_string(l);
            b.add_list(list, "List " + std::to_string(l), l);
            for (int t = 0; t < per_list; ++t) {
                json::object extra{{"ticket_number", l * 10 + t}};
                const bool long_one = (t + l) % 2 == 0;
                if (long_one) {
                    extra["due_date"] = "2031-03-05";
                }
                b.add_ticket(list + "-" + std::to_string(t), list,
                             long_one ? long_titles[(t + l) % 4] : "Offline banner", t,
                             std::move(extra));
            }
        }
    }
    void open() {
        state->selected_board = "b";
        state->notify();
        testing::pump();
        ASSERT_TRUE(view->open_board() && view->open_board()->loaded());
    }
    void show() {
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        testing::pump();
    }

    std::vector<ColumnWidget*> columns() const {
        std::vector<ColumnWidget*> out;
        for (const char* id : {"l0", "l1", "l2", "l3"}) {
            if (ColumnWidget* w = view->column_widget(QLatin1String(id))) {
                out.push_back(w);
            }
        }
        return out;
    }
    // What the window paints now.
    std::vector<ColumnFrame> frame() const {
        std::vector<ColumnFrame> out;
        for (ColumnWidget* w : columns()) {
            ColumnFrame f;
            f.list = w->list_id();
            f.picture = w->grab().toImage();
            f.geometry = w->geometry();
            f.viewport = w->cards()->viewport()->size();
            f.bar = w->cards()->verticalScrollBar()->isVisible();
            out.push_back(std::move(f));
        }
        return out;
    }
    // Whether the strip shows its scroll bar (the columns are wider than
    // the window).
    bool strip_bar() const {
        auto* strip = view->findChild<QScrollArea*>(QStringLiteral("board-columns"));
        return strip && strip->horizontalScrollBar()->isVisible();
    }
    // The window as it paints now, for people to look at.
    void save(const QString& what) {
        const QString dir = testing::screenshot_dir();
        if (dir.isEmpty()) {
            return;
        }
        const QString file =
            QStringLiteral("%1/board-frames-%2-%3.png")
                .arg(dir, what,
                     platform::theme::is_dark() ? QLatin1String("dark") : QLatin1String("light"));
        EXPECT_TRUE(window.grab().save(file)) << file.toStdString();
    }
    // This frame and the next show the same.
    static void expect_same(const std::vector<ColumnFrame>& now,
                            const std::vector<ColumnFrame>& next) {
        ASSERT_EQ(now.size(), next.size());
        for (std::size_t i = 0; i < now.size(); ++i) {
            SCOPED_TRACE(next[i].list.toStdString());
            EXPECT_EQ(describe(now[i]), describe(next[i])) << "the next frame corrects this one";
            EXPECT_TRUE(now[i].picture == next[i].picture) << "the column's picture changes";
        }
    }
    // Every card is drawn at its laid-out height, and a list that does not
    // scroll ends right under its last card.
    void expect_measured() const {
        for (ColumnWidget* w : columns()) {
            SCOPED_TRACE(w->list_id().toStdString());
            CardList* list = w->cards();
            const int width = list->viewport()->width() - 2 * cp::body_side;
            int bottom = 0;
            for (const auto& card : list->cards()) {
                const QRect at = list->card_rect(card.id);
                EXPECT_EQ(at.height(), cp::layout(card, width).height) << card.id.toStdString();
                bottom = at.bottom() + 1;
            }
            if (!list->verticalScrollBar()->isVisible()) {
                EXPECT_EQ(bottom + cp::body_bottom, list->viewport()->height())
                    << "space under the last card";
            }
        }
    }

    shell::MainWindow window;
    state::AppState* state = nullptr;
    std::shared_ptr<testing::FakeBoards> backend;
    BoardView* view = nullptr;
};

// A start: the board is read while the window waits to show, and its first
// frame shows the columns at their height.
TEST(BoardFrames, TheFirstFrameOfAStartIsTheSecond) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        platform::theme::apply_brand(dark);
        Screen start;
        start.fill(4);
        start.open();
        // As the window's first show does; what was posted meanwhile runs
        // before the first paint, as the event loop runs it.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        start.window.show();
        QCoreApplication::sendPostedEvents();
        start.save(QStringLiteral("start-1"));
        const bool strip_bar = start.strip_bar();
        const auto first = start.frame();
        start.show();
        start.save(QStringLiteral("start-2"));
        Screen::expect_same(first, start.frame());
        EXPECT_EQ(strip_bar, start.strip_bar()) << "the strip's scroll bar";
        start.expect_measured();
        // Long tickets with a due date, the window made smaller and larger.
        for (const QSize size : {QSize(1000, 520), QSize(1400, 760)}) {
            start.window.resize(size);
            testing::pump();
            start.expect_measured();
        }
        start.save(QStringLiteral("long-tickets-after-resize"));
    }
}

// A teammate's rename arrives with the core's announcement: the card grows in
// place and its column with it, in one frame; never a column of empty cards
// behind a scroll bar first.
TEST(BoardFrames, ATeammatesRenameThatMakesACardTallerIsDrawnOnce) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        platform::theme::apply_brand(dark);
        Screen s;
        s.fill(3);
        s.open();
        s.show();
        s.save(QStringLiteral("rename-before"));
        const struct Case {
            const char* what;
            const char* ticket;
            std::string title;
        } cases[] = {
            {"a short title grows long", "l0-1", long_titles[3]},
            {"a long title grows longer", "l1-1",
             std::string(long_titles[0]) + " " + long_titles[1]},
            {"back to short", "l0-1", "Offline banner"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            auto& b = s.board();
            const auto row = b.state.tickets.at(c.ticket);  // the row it replaces
            b.add_ticket(row->id, row->list_id, c.title, row->position, row->extra.object());
            s.view->refresh();  // what the core's announcement leads to
            if (c.ticket == std::string("l0-1") && c.title != "Offline banner") {
                s.save(QStringLiteral("rename-first-frame"));
            }
            const auto now = s.frame();
            testing::pump();
            Screen::expect_same(now, s.frame());
            s.expect_measured();
        }
    }
}

// Measures made while the list was laid out at another width, or while its
// scroll bar came and went, never leave a column taller than its cards,
// whatever the window's size does next. Boards of every shape: lists of
// one to six tickets of one to thirty words, some with a due date, opened
// as a start opens them (read before the window shows).
TEST(BoardFrames, NoSpaceStaysUnderTheLastCard) {
    const char* const words[] = {"Sync",      "the",  "outbox",  "after",  "a",
                                 "restart",   "when", "offline", "banner", "keyboard",
                                 "shortcuts", "for",  "board",   "export", "CSV",
                                 "drag",      "list", "between", "boards", "internationalisation"};
    std::uint32_t seed = 7;
    const auto next = [&seed](std::uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("board " + std::to_string(round));
        Screen s;
        auto& b = s.board();
        b.set_meta(json::object{{"id", "b"}, {"title", "Roadmap"}});
        const std::uint32_t lists = 2 + next(2);
        for (std::uint32_t l = 0; l < lists; ++l) {
            const std::string list = "l" + std::to_string(l);
            b.add_list(list, "List", l);
            const std::uint32_t tickets = 1 + next(6);
            for (std::uint32_t t = 0; t < tickets; ++t) {
                std::string title;
                for (std::uint32_t k = 0, n = 1 + next(30); k < n; ++k) {
                    title += std::string(words[next(20)]) + " ";
                }
                json::object extra{{"ticket_number", t}};
                if (next(5) < 2) {
                    extra["due_date"] = next(2) ? "2031-03-05" : "2020-01-01";
                }
                b.add_ticket(list + "-" + std::to_string(t), list, title, t, std::move(extra));
            }
        }
        s.window.resize(900 + static_cast<int>(next(600)), 420 + static_cast<int>(next(480)));
        s.open();
        s.show();
        s.expect_measured();
        for (int resize = 0; resize < 2; ++resize) {
            s.window.resize(900 + static_cast<int>(next(600)), 420 + static_cast<int>(next(480)));
            testing::pump();
            s.expect_measured();
        }
    }
}

}  // namespace
}  // namespace mirl_desktop::views::board
