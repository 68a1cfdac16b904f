// The painted ticket cards and a column's card list: measures, hit tests,
// gestures, paging, scrolling, the screen-reader texts and the look.
#include <gtest/gtest.h>

#include <QtTest/qtestspontaneevent.h>
#include <QAccessible>
#include <QApplication>
#include <QHelpEvent>
#include <QImage>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "platform/theme.hpp"
#include "support.hpp"
#include "views/board/card_list.hpp"
#include "views/board/card_paint.hpp"

namespace mirl_desktop::board {
namespace {

namespace cp = card_paint;
using ticket_card::Card;
using ticket_card::Claim;
using ticket_card::Due;
using ticket_card::Label;
using ticket_card::Person;
using ticket_card::Priority;
using ticket_card::Progress;

// 288 less the 8 px body padding on each side; card_rect checks later place cards at x 8 with
// width viewport − 16. bare_height adds up to 70.
constexpr int card_width = 272;  // a 288 column less the body's padding
// Border 1 + padding 10, the top row 20, the gap 6, one title line 20,
// padding 12 + border 1.
constexpr int bare_height = 1 + 10 + 20 + 6 + 20 + 12 + 1;

// A card with only an id and a title. Every other field keeps its default, which layout treats as
// absent, so the card has no key, no badge and no chips.
Card plain(QString id, QString title = QStringLiteral("Fix the login")) {
    Card c;
    c.id = std::move(id);
    c.title = std::move(title);
    return c;
}

// Fills every field so each chip kind appears. Five labels (one colourless, one too long to fit)
// give three label chips and a "+2" counter, four assignees give three avatars and "+1", and the
// claim name is long enough to be cut.
Card loaded(QString id) {
    Card c = plain(std::move(id), QStringLiteral("Ship the quarterly report to finance"));
    c.key = QStringLiteral("MRL-42");
    c.priority = Priority::High;
    c.due = Due{QStringLiteral("Tomorrow"), false};
    c.labels = {{QStringLiteral("backend"), 0x2B6CB0},
                {QStringLiteral("a label with a very long name that cannot fit"), 0x2F855A},
                {QStringLiteral("plain"), std::nullopt},
                {QStringLiteral("four"), 0xB7791F},
                {QStringLiteral("five"), 0x6B46C1}};
    c.claim = Claim{QStringLiteral("Scout the tireless automation agent"), true};
    c.checklist = Progress{3, 3};
    c.comments = 2;
    c.assignees = {{QStringLiteral("u1"), QStringLiteral("Ada Lovelace"), QStringLiteral("AL")},
                   {QStringLiteral("u2"), QStringLiteral("Grace Hopper"), QStringLiteral("GH")},
                   {QStringLiteral("u3"), QStringLiteral("Alan Turing"), QStringLiteral("AT")},
                   {QStringLiteral("u4"), QStringLiteral("Edsger Dijkstra"), QStringLiteral("ED")}};
    return c;
}

// Ids run "t0" to "t(n-1)" with matching "Ticket i" titles; tests address cards by those ids.
std::vector<Card> numbered(int n) {
    std::vector<Card> cards;
    for (int i = 0; i < n; ++i) {
        cards.push_back(plain(QStringLiteral("t%1").arg(i), QStringLiteral("Ticket %1").arg(i)));
    }
    return cards;
}

// The chip kinds in layout order, so a whole meta row can be compared at once.
std::vector<cp::ChipKind> kinds(const cp::Layout& l) {
    std::vector<cp::ChipKind> out;
    for (const auto& chip : l.chips) {
        out.push_back(chip.kind);
    }
    return out;
}

// Returns the first chip of that kind, or nullptr. Callers dereference the result directly, so use
// it only for kinds known to be present.
const cp::Chip* chip(const cp::Layout& l, cp::ChipKind kind) {
    for (const auto& c : l.chips) {
        if (c.kind == kind) {
            return &c;
        }
    }
    return nullptr;
}

TEST(CardPaint, TopRowAndTitle) {
    Card key_only = plain(QStringLiteral("a"));
    key_only.key = QStringLiteral("MRL-7");
    Card priority_only = plain(QStringLiteral("b"));
    priority_only.priority = Priority::Critical;

    // With no key, priority or other fields the card is 70 px high. The title starts at 1 + 10 +
    // 20 + 6 = 37, below the top row even when the top row is empty.
    const cp::Layout bare = cp::layout(plain(QStringLiteral("c")), card_width);
    EXPECT_EQ(bare.height, bare_height);
    EXPECT_TRUE(bare.key_rect.isEmpty());
    EXPECT_TRUE(bare.priority_rect.isEmpty());
    EXPECT_TRUE(bare.chips.empty()) << "nothing to show: no meta row";
    EXPECT_EQ(bare.title_rect.top(), 1 + 10 + 20 + 6);

    const cp::Layout k = cp::layout(key_only, card_width);
    EXPECT_EQ(k.height, bare_height);
    // The key starts 13 px in from the card's left, the same inset the chips and title use.
    EXPECT_EQ(k.key_rect.left(), 13);
    EXPECT_TRUE(k.priority_rect.isEmpty());

    const cp::Layout p = cp::layout(priority_only, card_width);
    EXPECT_EQ(p.height, bare_height);
    EXPECT_TRUE(p.key_rect.isEmpty());
    EXPECT_EQ(p.priority_rect.right(), card_width - 13) << "the badge sits at the right end";
    EXPECT_EQ(p.priority_rect.height(), 20);

    // A long title wraps, whole, and each line adds 20 px.
    const QString words = QStringLiteral("word ").repeated(40).trimmed();
    const cp::Layout wrapped = cp::layout(plain(QStringLiteral("d"), words), card_width);
    ASSERT_GT(wrapped.title_lines.size(), 2u);
    // Each title line beyond the first adds 20 px to the 70 px card.
    EXPECT_EQ(wrapped.height, bare_height + 20 * static_cast<int>(wrapped.title_lines.size() - 1));
    // The first line is made of whole "word " units, trailing space included. That is why the
    // lines joined below give back the exact title.
    EXPECT_EQ(wrapped.title_lines.front(),
              QStringLiteral("word ").repeated(wrapped.title_lines.front().size() / 5));
    QString joined;
    for (const QString& line : wrapped.title_lines) {
        joined += line;
    }
    EXPECT_EQ(joined, words) << "nothing of the title is lost";
    // A single word longer than the card is broken, not cut.
    const QString long_word = QStringLiteral("x").repeated(200);
    const cp::Layout broken = cp::layout(plain(QStringLiteral("e"), long_word), card_width);
    // A 200-character word with no break point still spreads over several lines instead of being
    // clipped.
    EXPECT_GT(broken.title_lines.size(), 1u);

    // In rename the title's place is the input's height and no title is drawn.
    const cp::Layout renaming = cp::layout(plain(QStringLiteral("f"), words), card_width, 34);
    EXPECT_TRUE(renaming.title_lines.empty());
    EXPECT_EQ(renaming.title_rect.height(), 34);
    EXPECT_EQ(renaming.height, bare_height - 20 + 34);
}

TEST(CardPaint, MetaRowChips) {
    const Card c = loaded(QStringLiteral("t"));
    const cp::Layout l = cp::layout(c, card_width);
    using K = cp::ChipKind;
    // The order is due, at most three labels, the counter, claim, checklist, comments, then
    // assignees. Five labels show three plus "+2".
    EXPECT_EQ(kinds(l), (std::vector<K>{K::Due, K::Label, K::Label, K::Label, K::MoreLabels,
                                        K::Claim, K::Checklist, K::Comments, K::Assignees}));
    EXPECT_EQ(chip(l, K::MoreLabels)->text, QStringLiteral("+2"));
    // The long label is cut with an ellipsis inside 132 px; the claim inside 140.
    const cp::Chip& long_label = l.chips[2];
    EXPECT_LE(long_label.rect.width(), 132);
    EXPECT_TRUE(long_label.text.endsWith(QChar(0x2026))) << long_label.text.toStdString();
    EXPECT_LE(chip(l, K::Claim)->rect.width(), 140);
    EXPECT_TRUE(chip(l, K::Claim)->text.endsWith(QChar(0x2026)));
    // Three avatars overlapping by 6, then "+1", at the right end of their line.
    const cp::Chip* people = chip(l, K::Assignees);
    EXPECT_EQ(people->text, QStringLiteral("+1"));
    EXPECT_EQ(people->rect.right(), card_width - 13);
    // The first avatar is 22 px and each further one adds 16 (22 overlapping by 6), plus at least
    // 4 before the counter: more than 58 in all.
    EXPECT_GT(people->rect.width(), 22 + 16 + 16 + 4);
    EXPECT_EQ(people->rect.height(), 22);
    // Chips wrap onto further lines inside the card, none overlapping.
    for (std::size_t i = 0; i < l.chips.size(); ++i) {
        EXPECT_GE(l.chips[i].rect.left(), 13);
        EXPECT_LE(l.chips[i].rect.right(), card_width - 13);
        EXPECT_LE(l.chips[i].rect.bottom(), l.height - 13);
        for (std::size_t j = i + 1; j < l.chips.size(); ++j) {
            EXPECT_FALSE(l.chips[i].rect.intersects(l.chips[j].rect)) << i << " " << j;
        }
    }
    EXPECT_GT(l.chips.back().rect.top(), l.chips.front().rect.top()) << "the row wrapped";

    // Exactly three labels: no counter; a label without a colour is narrower
    // by its dot.
    Card three = plain(QStringLiteral("u"));
    three.labels = {{QStringLiteral("same"), 0x2B6CB0},
                    {QStringLiteral("same"), std::nullopt},
                    {QStringLiteral("x"), std::nullopt}};
    const cp::Layout t = cp::layout(three, card_width);
    EXPECT_EQ(kinds(t), (std::vector<K>{K::Label, K::Label, K::Label}));
    // Both labels read "same", so the 12 px difference is only the colour dot (8) and its gap (4).
    EXPECT_EQ(t.chips[0].rect.width() - t.chips[1].rect.width(), 8 + 4);
    // Three short labels fit on one line: 70 + 6 gap + 20 = 96.
    EXPECT_EQ(t.height, bare_height + 6 + 20);

    // One assignee alone sits at the right end of the first line.
    Card one = plain(QStringLiteral("v"));
    one.assignees = {c.assignees[0]};
    const cp::Layout o = cp::layout(one, card_width);
    ASSERT_EQ(o.chips.size(), 1u);
    // The lone avatar sits at x 272 − 13 − 22 = 237 and y 70 − 13 + 6 = 63, 6 below where the bare
    // card's bottom padding would begin. The card grows to 70 + 6 + 22 = 98.
    EXPECT_EQ(o.chips[0].rect, QRectF(card_width - 13 - 22, bare_height - 13 + 6, 22, 22));
    EXPECT_EQ(o.height, bare_height + 6 + 22);
}

// The estimate stands in for cards out of view; where nothing has to be
// guessed (one-line titles, one line of chips, rename) it must be exact, so
// corrections are rare and small.
TEST(CardPaint, EstimateExactWhereNothingIsGuessed) {
    Card key_priority = plain(QStringLiteral("a"));
    key_priority.key = QStringLiteral("MRL-7");
    key_priority.priority = Priority::Critical;
    Card chips = plain(QStringLiteral("b"));
    chips.due = Due{QStringLiteral("Today"), false};
    chips.comments = 3;
    Card person = plain(QStringLiteral("c"));
    person.assignees = {{QStringLiteral("u1"), QStringLiteral("Ada"), QStringLiteral("A")}};
    struct Case {
        const char* what;
        Card card;
        std::optional<int> rename;
    } cases[] = {
        {"bare", plain(QStringLiteral("d")), std::nullopt},
        {"key and priority", key_priority, std::nullopt},
        {"a line of chips", chips, std::nullopt},
        {"an assignee", person, std::nullopt},
        {"rename", plain(QStringLiteral("e"), QStringLiteral("word ").repeated(40)), 34},
    };
    // The average title advance that estimate uses in place of real text measuring; a zero here
    // would make every guess meaningless.
    const qreal cw = cp::title_char_width();
    ASSERT_GT(cw, 0);
    for (const Case& c : cases) {
        const cp::Layout exact = cp::layout(c.card, card_width, c.rename);
        // estimate takes the advance as an argument, so the list can compute it once for many
        // cards.
        const cp::Layout guess = cp::estimate(c.card, card_width, c.rename, cw);
        EXPECT_EQ(guess.height, exact.height) << c.what;
        EXPECT_EQ(guess.width, card_width) << c.what;
        EXPECT_EQ(guess.title_rect, exact.title_rect) << c.what;
    }
    // A long title is guessed at several lines, never fewer than one.
    const Card long_title = plain(QStringLiteral("f"), QStringLiteral("word ").repeated(40));
    // Forty words must be guessed well past two lines (70 + 40). An empty title still counts as
    // one line, keeping the bare 70.
    EXPECT_GT(cp::estimate(long_title, card_width, std::nullopt, cw).height, bare_height + 40);
    EXPECT_EQ(
        cp::estimate(plain(QStringLiteral("g"), QString()), card_width, std::nullopt, cw).height,
        bare_height);
}

TEST(CardPaint, ScreenReaderTexts) {
    // The overdue flag adds ", overdue" to the spoken due text.
    EXPECT_EQ(cp::due_label(Due{QStringLiteral("Yesterday"), true}),
              QStringLiteral("Due Yesterday, overdue"));
    EXPECT_EQ(cp::due_label(Due{QStringLiteral("Today"), false}), QStringLiteral("Due Today"));
    EXPECT_EQ(cp::claim_label(Claim{QStringLiteral("Scout"), true}),
              QStringLiteral("Claimed by Scout, an AI agent"));
    // A name holding "%1" comes out as written, so the name is not taken as a placeholder for a
    // further substitution.
    EXPECT_EQ(cp::claim_label(Claim{QStringLiteral("Ann %1"), false}),
              QStringLiteral("Claimed by Ann %1"));
    struct Count {
        Progress progress;
        const char* text;
    } lists[] = {{{3, 3}, "3 of 3 checklist items done"}, {{0, 2}, "0 of 2 checklist items done"}};
    for (const auto& c : lists) {
        EXPECT_EQ(cp::checklist_label(c.progress), QLatin1String(c.text));
    }
    struct Comments {
        std::uint64_t n;
        const char* text;
    } comments[] = {{0, "0 comments"},
                    {1, "1 comment"},
                    {2, "2 comments"},
                    {18446744073709551615u, "18446744073709551615 comments"}};
    for (const auto& c : comments) {
        EXPECT_EQ(cp::comments_label(c.n), QLatin1String(c.text));
    }
    // The spoken text names all four assignees, while the chip shows only three avatars and "+1".
    EXPECT_EQ(
        cp::assignees_label(loaded(QStringLiteral("t")).assignees),
        QStringLiteral("Assigned to Ada Lovelace, Grace Hopper, Alan Turing, Edsger Dijkstra"));
    struct Prio {
        Priority p;
        const char* label;
    } prios[] = {{Priority::Critical, "Critical priority"},
                 {Priority::High, "High priority"},
                 {Priority::Medium, "Medium priority"},
                 {Priority::Low, "Low priority"}};
    for (const auto& c : prios) {
        EXPECT_EQ(cp::priority_label(c.p), QLatin1String(c.label));
    }
    // A bare card has no description at all, not even a separator.
    EXPECT_EQ(cp::description(plain(QStringLiteral("p"))), QString());
    Card some = plain(QStringLiteral("q"));
    some.priority = Priority::Low;
    some.comments = 1;
    some.labels = {{QStringLiteral("not read"), std::nullopt}};
    // Labels are left out of the description. Priority comes before comments, joined by ", ".
    EXPECT_EQ(cp::description(some), QStringLiteral("Low priority, 1 comment"));
}

// A list in a 288 px column, shown, with 400 px of height.
struct ListFixture : ::testing::Test {
    QWidget column;
    CardList* list = nullptr;

    // Zero margins let the list fill the 288 × 400 column. pump() lets the show and layout events
    // run before any geometry is read.
    void SetUp() override {
        auto* layout = new QVBoxLayout(&column);
        layout->setContentsMargins(0, 0, 0, 0);
        list = new CardList(&column);
        layout->addWidget(list);
        column.resize(288, 400);
        column.show();
        testing::pump();
    }

    // Mouse input and painting go to the viewport, not the list widget itself.
    QWidget* vp() const { return list->viewport(); }

    void mouse(QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons held) {
        // The event carries both local and global positions and is delivered at once through
        // sendEvent.
        QMouseEvent e(type, pos, vp()->mapToGlobal(pos), button, held, Qt::NoModifier);
        QApplication::sendEvent(vp(), &e);
    }
    void press(QPoint pos, Qt::MouseButton b = Qt::LeftButton) {
        // A press reports the button both as the one that changed and as held.
        mouse(QEvent::MouseButtonPress, pos, b, b);
    }
    void release(QPoint pos, Qt::MouseButton b = Qt::LeftButton) {
        // A release reports the button as changed with nothing held any more.
        mouse(QEvent::MouseButtonRelease, pos, b, Qt::NoButton);
    }
    void move(QPoint pos, Qt::MouseButtons held) {
        // A move changes no button; held says which buttons are still down, which the drag check
        // reads.
        mouse(QEvent::MouseMove, pos, Qt::NoButton, held);
    }
    QPoint centre(const char* id) const { return list->card_rect(QLatin1String(id)).center(); }
};

TEST_F(ListFixture, CardPlacesAndSlots) {
    std::vector<Card> cards = numbered(3);
    cards[1].title = QStringLiteral("word ").repeated(30).trimmed();
    // The second argument caps how many cards are shown; 200 covers the three given here.
    list->set_cards(cards, 200);
    const int w = vp()->width();
    const QRect a = list->card_rect(QStringLiteral("t0"));
    const QRect b = list->card_rect(QStringLiteral("t1"));
    const QRect c = list->card_rect(QStringLiteral("t2"));
    // The first card sits 8 px in and down, and each later card starts 8 px below the one before.
    EXPECT_EQ(a, QRect(8, 8, w - 16, bare_height));
    EXPECT_GT(b.height(), bare_height) << "the long title grows its card";
    EXPECT_EQ(b.top(), a.bottom() + 1 + 8);
    EXPECT_EQ(c.top(), b.bottom() + 1 + 8);
    // The size hint ends 2 px below the last card.
    EXPECT_EQ(list->sizeHint().height(), c.bottom() + 1 + 2);
    // An unknown id gives a null rect, not an empty one at some position.
    EXPECT_TRUE(list->card_rect(QStringLiteral("nope")).isNull());

    // slot_at covers a card and the 8 px gap above it across the full width. card_at covers only
    // the card's own rect. Below the last card, neither answers.
    struct Case {
        QPoint pos;
        const char* slot;  // nullptr: none
        const char* card;
    } cases[] = {
        {{20, 0}, "t0", nullptr},  // the gap above the first card
        {{20, a.top()}, "t0", "t0"},
        {{20, a.bottom()}, "t0", "t0"},
        {{20, a.bottom() + 1}, "t1", nullptr},  // the gap above the second card
        {{20, b.top() - 1}, "t1", nullptr},
        {{2, b.center().y()}, "t1", nullptr},  // beside the card, in the body padding
        {{20, c.bottom()}, "t2", "t2"},
        {{20, c.bottom() + 1}, nullptr, nullptr},  // below the last card: the column's end
        {{20, 390}, nullptr, nullptr},
        {{-1, 20}, nullptr, nullptr},
    };
    for (const Case& k : cases) {
        const auto slot = list->slot_at(k.pos);
        const auto card = list->card_at(k.pos);
        EXPECT_EQ(slot.value_or(QStringLiteral("-")),
                  k.slot ? QLatin1String(k.slot) : QLatin1String("-"))
            << k.pos.x() << "," << k.pos.y();
        EXPECT_EQ(card.value_or(QStringLiteral("-")),
                  k.card ? QLatin1String(k.card) : QLatin1String("-"))
            << k.pos.x() << "," << k.pos.y();
    }

    // The title's place follows the card.
    const QRect title = list->title_rect(QStringLiteral("t0"));
    // The title starts 13 px in and 37 px down, matching the card layout's offsets.
    EXPECT_EQ(title.topLeft(), a.topLeft() + QPoint(13, 37));
}

// Ids are unique on a healthy board; a repeated one must still paint safely
// and keep every card in its place.
TEST_F(ListFixture, RepeatedIdPaintsSafely) {
    Card rich = loaded(QStringLiteral("same"));
    Card bare = plain(QStringLiteral("same"));
    list->set_cards({rich, bare, plain(QStringLiteral("after"))}, 200);
    // The painted image must exist even though two cards share an id.
    const QImage shot = list->grab().toImage();
    EXPECT_FALSE(shot.isNull());
    const QRect first = list->card_rect(QStringLiteral("same"));
    EXPECT_EQ(first.top(), 8);
    // The expected top counts both "same" cards at the height card_rect reports for the first.
    EXPECT_EQ(list->card_rect(QStringLiteral("after")).top(), 8 + 2 * (first.height() + 8));
}

TEST_F(ListFixture, GesturesBecomeSignals) {
    list->set_cards(numbered(3), 200);
    QSignalSpy clicked(list, &CardList::clicked);
    QSignalSpy doubled(list, &CardList::double_clicked);
    QSignalSpy menu(list, &CardList::menu_requested);
    QSignalSpy drag(list, &CardList::drag_requested);

    // A press and release on the same card gives one clicked carrying that card's id.
    QTest::mouseClick(vp(), Qt::LeftButton, {}, centre("t1"));
    ASSERT_EQ(clicked.count(), 1);
    EXPECT_EQ(clicked.takeFirst().at(0).toString(), QStringLiteral("t1"));

    QTest::mouseDClick(vp(), Qt::LeftButton, {}, centre("t2"));
    ASSERT_EQ(doubled.count(), 1);
    EXPECT_EQ(doubled.takeFirst().at(0).toString(), QStringLiteral("t2"));

    // A secondary press asks for the menu and is no click.
    QTest::mouseClick(vp(), Qt::RightButton, {}, centre("t0"));
    ASSERT_EQ(menu.count(), 1);
    EXPECT_EQ(menu.takeFirst().at(0).toString(), QStringLiteral("t0"));
    EXPECT_EQ(clicked.count(), 0);

    // Moving with the button held: a drag once past the distance, and no click.
    const QPoint from = centre("t0");
    const int distance = QApplication::startDragDistance();
    press(from);
    // One pixel short of the system drag distance starts nothing.
    move(from + QPoint(distance - 1, 0), Qt::LeftButton);
    EXPECT_EQ(drag.count(), 0);
    move(from + QPoint(distance + 2, 0), Qt::LeftButton);
    // Past the distance, drag_requested fires once, and a further move does not repeat it. The
    // release that follows is not a click.
    move(from + QPoint(distance + 9, 0), Qt::LeftButton);
    ASSERT_EQ(drag.count(), 1);
    EXPECT_EQ(drag.takeFirst().at(0).toString(), QStringLiteral("t0"));
    release(from + QPoint(distance + 9, 0));
    EXPECT_EQ(clicked.count(), 0);

    // A press in a gap or below the cards is no gesture.
    QTest::mouseClick(vp(), Qt::LeftButton, {}, QPoint(20, 3));
    QTest::mouseClick(vp(), Qt::LeftButton, {}, QPoint(20, 380));
    press(QPoint(20, 380));
    move(QPoint(60, 380), Qt::LeftButton);
    release(QPoint(60, 380));
    EXPECT_EQ(clicked.count(), 0);
    EXPECT_EQ(drag.count(), 0);

    // A press released over another card clicks neither.
    press(centre("t0"));
    // The click needs the release over the card that was pressed.
    release(centre("t1"));
    EXPECT_EQ(clicked.count(), 0);

    // The card in rename takes no click and no drag; its double click and
    // menu still reach the board, and other cards are not affected.
    list->set_renaming(QStringLiteral("t1"), 30);
    QTest::mouseClick(vp(), Qt::LeftButton, {}, centre("t1"));
    press(centre("t1"));
    move(centre("t1") + QPoint(40, 0), Qt::LeftButton);
    release(centre("t1") + QPoint(40, 0));
    EXPECT_EQ(clicked.count(), 0);
    EXPECT_EQ(drag.count(), 0);
    QTest::mouseClick(vp(), Qt::RightButton, {}, centre("t1"));
    EXPECT_EQ(menu.count(), 1);
    QTest::mouseClick(vp(), Qt::LeftButton, {}, centre("t2"));
    EXPECT_EQ(clicked.count(), 1);
    // The list never takes keyboard focus.
    EXPECT_EQ(list->focusPolicy(), Qt::NoFocus);
}

// A strip that counts the wheel events reaching it.
struct Strip : QWidget {
    int wheels = 0;
    // Accepting stops the wheel at this widget; the counter shows whether any wheel escaped the
    // list.
    void wheelEvent(QWheelEvent* e) override {
        ++wheels;
        e->accept();
    }
};

TEST(CardList, WheelStaysInTheList) {
    Strip strip;
    auto* list = new CardList(&strip);
    list->resize(288, 300);
    strip.resize(600, 300);
    strip.show();
    list->set_cards(numbered(20), 200);
    testing::pump();
    QScrollBar* bar = list->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);

    const auto turn = [&](int dy, int dx = 0) {
        const QPointF at(100, 100);
        // The wheel uses an angle delta, with −120 being one notch down. The pixel delta is left
        // empty.
        QWheelEvent e(at, list->viewport()->mapToGlobal(at), QPoint(), QPoint(dx, dy), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
        // Qt hands an unaccepted wheel to the parents only when it came from
        // the window system.
        QSpontaneKeyEvent::setSpontaneous(&e);
        QApplication::sendEvent(list->viewport(), &e);
    };
    // One notch down moves the bar off zero.
    turn(-120);
    EXPECT_GT(bar->value(), 0) << "the wheel scrolls the cards";
    bar->setValue(bar->maximum());
    // At the end of the range the wheel is still taken by the list rather than passed to the
    // parent.
    turn(-120);  // at the end
    EXPECT_EQ(bar->value(), bar->maximum());
    bar->setValue(0);
    turn(120);      // at the start
    turn(0, -120);  // sideways
    EXPECT_EQ(strip.wheels, 0);

    // A list too short to scroll keeps the wheel too.
    list->set_cards(numbered(1), 200);
    turn(-120);
    EXPECT_EQ(strip.wheels, 0);
}

TEST_F(ListFixture, ShowMorePaging) {
    struct Case {
        int count;
        std::size_t limit;
        std::size_t shown;
        const char* button;  // nullptr: none
    } cases[] = {
        {0, 200, 0, nullptr},
        {200, 200, 200, nullptr},
        {201, 200, 200, "Show 1 more"},
        {450, 200, 200, "Show 200 more"},
        {450, 400, 400, "Show 50 more"},
        {450, 600, 450, nullptr},
    };
    // shown is the smaller of the count and the limit. The button appears only when cards are left
    // over. Its number is what is left, but 450 cards with limit 200 leave 250 and the button
    // offers 200.
    for (const Case& c : cases) {
        list->set_cards(numbered(c.count), c.limit);
        EXPECT_EQ(list->shown(), c.shown) << c.count;
        EXPECT_EQ(list->count(), static_cast<std::size_t>(c.count));
        QPushButton* more = list->show_more_button();
        if (c.button == nullptr) {
            EXPECT_EQ(more, nullptr) << c.count;
            continue;
        }
        ASSERT_NE(more, nullptr) << c.count;
        EXPECT_EQ(more->text(), QLatin1String(c.button));
        EXPECT_FALSE(more->isHidden());
        // The last shown card has a rect and the first hidden one has none.
        EXPECT_TRUE(list->card_rect(QStringLiteral("t%1").arg(c.shown - 1)).isValid());
        EXPECT_TRUE(list->card_rect(QStringLiteral("t%1").arg(c.shown)).isNull());
        // The button sits 8 below the last card and ends the content.
        list->ensure_visible(QStringLiteral("t%1").arg(c.shown - 1));
        list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
        testing::pump();
        const QRect last = list->card_rect(QStringLiteral("t%1").arg(c.shown - 1));
        // The button starts below the last card's 2 px end padding plus an 8 px gap.
        EXPECT_EQ(more->geometry().top(), last.bottom() + 1 + 2 + 8);
        // Scrolled to the end, the button's bottom meets the viewport's, so it is the last thing
        // in the content.
        EXPECT_EQ(more->geometry().bottom() + 1, vp()->height());
        EXPECT_EQ(more->width(), vp()->width() - 16);
        // The button area belongs to no card slot, so drops and clicks there name no card.
        EXPECT_FALSE(list->slot_at(more->geometry().center()));
        QSignalSpy clicked(list, &CardList::show_more_clicked);
        QTest::mouseClick(more, Qt::LeftButton);
        EXPECT_EQ(clicked.count(), 1);
    }
}

TEST_F(ListFixture, ScrollKeptAcrossNewCards) {
    std::vector<Card> cards = numbered(60);
    list->set_cards(cards, 200);
    QScrollBar* bar = list->verticalScrollBar();
    bar->setValue(900);
    ASSERT_EQ(bar->value(), 900);
    QSignalSpy moved(list, &CardList::geometry_changed);
    cards[30].title = QStringLiteral("renamed elsewhere");
    cards[2].title = QStringLiteral("word ").repeated(30).trimmed();
    const QRect before = list->card_rect(QStringLiteral("t10"));
    // Giving new cards keeps the scroll value at 900 even though a card above changed height.
    list->set_cards(cards, 200);
    EXPECT_EQ(bar->value(), 900);
    EXPECT_GE(moved.count(), 1);
    // A card above grew, so later cards moved down by its extra lines.
    const int extra = list->card_rect(QStringLiteral("t2")).height() - bare_height;
    EXPECT_GT(extra, 0);
    // t2 grew by extra, so t10 moved down by exactly that amount.
    EXPECT_EQ(list->card_rect(QStringLiteral("t10")).top(), before.top() + extra);

    // Scrolling moves the cards and says so.
    moved.clear();
    const QRect at = list->card_rect(QStringLiteral("t20"));
    bar->setValue(1000);
    // Moving the bar by 100 moves each card up by 100, and geometry_changed reports it.
    EXPECT_EQ(list->card_rect(QStringLiteral("t20")).top(), at.top() - 100);
    EXPECT_GE(moved.count(), 1);

    // ensure_visible brings a card below the view into it.
    list->ensure_visible(QStringLiteral("t59"));
    // A card below the view is scrolled until its bottom meets the viewport's bottom; a card above
    // scrolls the bar back to 0.
    EXPECT_EQ(list->card_rect(QStringLiteral("t59")).bottom() + 1, vp()->height());
    list->ensure_visible(QStringLiteral("t0"));
    EXPECT_EQ(bar->value(), 0);
}

// Titles whose height the estimate gets wrong: wide letters wrap onto more
// lines than an average advance predicts, narrow ones onto fewer.
QString wide_title() {
    // A hundred wide letters wrap onto more lines than the average advance predicts, and the
    // narrow ones below onto fewer.
    return QStringLiteral("W").repeated(100);
}
QString narrow_title() {
    return QStringLiteral("i").repeated(100);
}

// Titles repeat in turn: with three titles, card i gets titles[i % 3].
std::vector<Card> titled(int n, const std::vector<QString>& titles) {
    std::vector<Card> cards;
    for (int i = 0; i < n; ++i) {
        cards.push_back(plain(QStringLiteral("t%1").arg(i),
                              titles[static_cast<std::size_t>(i) % titles.size()]));
    }
    return cards;
}

// The card width the list measures at, from its viewport alone.
int measuring_width(const CardList& list) {
    // The viewport less 8 px of body padding on each side.
    return list.viewport()->width() - 16;
}

TEST_F(ListFixture, HitTestsRightAfterNewCards) {
    const std::vector<Card> cards =
        titled(30, {wide_title(), narrow_title(), QStringLiteral("Short")});
    list->set_cards(cards, 200);
    // Nothing painted or asked yet: the first questions must already get the
    // measured places of what is on screen.
    const int w = measuring_width(*list);
    int y = 0;
    // Cards follow one another as 8 px gap plus exact height. The loop checks every card that
    // starts within the viewport before any paint.
    for (std::size_t i = 0; i < cards.size() && y < vp()->height(); ++i) {
        const QString& id = cards[i].id;
        const int h = cp::layout(cards[i], w).height;
        const QRect expected(8, y + 8, w, h);
        EXPECT_EQ(list->card_at(expected.center()).value_or(QStringLiteral("-")), id);
        // y + 2 lies in the gap above the card, which still belongs to that card's slot.
        EXPECT_EQ(list->slot_at(QPoint(20, y + 2)).value_or(QStringLiteral("-")), id) << "its gap";
        EXPECT_EQ(list->card_rect(id), expected) << i;
        EXPECT_EQ(list->title_rect(id).height(),
                  20 * static_cast<int>(cp::layout(cards[i], w).title_lines.size()))
            << i;
        y += 8 + h;
    }
}

TEST_F(ListFixture, ScrollRangeFollowsMeasures) {
    const struct Case {
        const char* what;
        QString title;
        bool grows;
    } cases[] = {{"wide titles", wide_title(), true}, {"narrow titles", narrow_title(), false}};
    QScrollBar* bar = list->verticalScrollBar();
    for (const Case& c : cases) {
        const std::vector<Card> cards = titled(300, {c.title});
        // Emptying the list first drops the previous case's measures, so every card starts out
        // estimated.
        list->set_cards({}, 300);
        list->set_cards(cards, 300);
        const int w = measuring_width(*list);
        const int exact = cp::layout(cards[0], w).height;
        const int guess = cp::estimate(cards[0], w, std::nullopt, cp::title_char_width()).height;
        // Wide titles must be guessed too short and narrow ones too tall. Otherwise the range
        // would never move and the check below would prove nothing.
        ASSERT_EQ(guess < exact, c.grows) << c.what << ": the estimate must be off for this test";
        ASSERT_NE(guess, exact) << c.what;
        const int vh = vp()->height();
        // The scroll maximum is the content (300 cards of 8 + exact, plus 2 end padding) less the
        // viewport. At 70 px cards and a 400 px view that is 300 × 78 + 2 − 400 = 23002.
        const int full = 300 * (8 + exact) + 2 - vh;

        // A hit test measures the cards in view, leaving the rest estimated.
        ASSERT_TRUE(list->card_at(QPoint(20, 20)));  // measures the view
        int last = bar->maximum();
        EXPECT_NE(last, full) << c.what << ": the cards out of view are not measured yet";
        // Steps of half a viewport, each followed by a paint, measure every card in turn. The
        // maximum only rises for wide titles and only falls for narrow ones, and the value never
        // goes past it.
        for (int v = 0; v < bar->maximum(); v += vh / 2) {
            bar->setValue(v);
            list->grab();  // the paint measures what comes into view
            const int now = bar->maximum();
            if (c.grows) {
                EXPECT_GE(now, last) << c.what << " at " << v;
            } else {
                EXPECT_LE(now, last) << c.what << " at " << v;
            }
            EXPECT_LE(bar->value(), now);
            last = now;
        }
        EXPECT_EQ(bar->maximum(), full) << c.what << ": every card measured by the end";
        bar->setValue(bar->maximum());
        // Scrolled to the end, the last card's bottom plus 2 px padding meets the viewport bottom,
        // at its measured height.
        EXPECT_EQ(list->card_rect(QStringLiteral("t299")).bottom() + 1 + 2, vh) << c.what;
        EXPECT_EQ(list->card_rect(QStringLiteral("t299")).height(), exact) << c.what;
    }
}

TEST_F(ListFixture, TopCardStaysWhenCardsAboveAreMeasured) {
    const std::vector<Card> cards = titled(300, {wide_title(), QStringLiteral("Short")});
    list->set_cards(cards, 300);
    QScrollBar* bar = list->verticalScrollBar();
    // Half the maximum lands among cards that have only been estimated.
    bar->setValue(bar->maximum() / 2);  // far beyond anything measured
    const std::optional<QString> top = list->slot_at(QPoint(20, 0));
    ASSERT_TRUE(top);
    const QRect at = list->card_rect(*top);
    const int value = bar->value();

    // The size hint measures the column's head, all of it above the view.
    EXPECT_EQ(list->sizeHint().height(), 4000);
    EXPECT_EQ(list->card_rect(*top), at);
    // Corrections above the view shift the scroll value by the same amount, so the top card keeps
    // its screen position.
    EXPECT_GT(bar->value(), value) << "the range moved under the card, not the card";
    list->grab();
    EXPECT_EQ(list->card_rect(*top), at);

    // Scrolling up into estimated cards moves the view by exactly the
    // scrolled amount, however much the cards coming in are corrected.
    for (int step = 1; step <= 40; ++step) {
        bar->setValue(bar->value() - 20);
        list->grab();
        ASSERT_EQ(list->card_rect(*top).top(), at.top() + 20 * step) << step;
    }
}

TEST_F(ListFixture, EnsureVisibleLandsInALongList) {
    const std::vector<Card> cards =
        titled(450, {wide_title(), narrow_title(), QStringLiteral("Short")});
    list->set_cards(cards, 450);
    const struct Case {
        int card;
        bool from_above;  // the view was above the card: it lands at the bottom
    } cases[] = {{400, true}, {449, true}, {200, false}, {3, false}, {448, true}};
    // ensure_visible measures the card it lands on. From above it aligns the card's bottom with
    // the view's bottom; from below it puts the card's top at 8.
    for (const Case& c : cases) {
        const QString id = QStringLiteral("t%1").arg(c.card);
        list->ensure_visible(id);
        const QRect r = list->card_rect(id);
        EXPECT_EQ(
            r.height(),
            cp::layout(cards[static_cast<std::size_t>(c.card)], measuring_width(*list)).height)
            << c.card << ": measured, not estimated";
        if (c.from_above) {
            EXPECT_EQ(r.bottom() + 1, vp()->height()) << c.card;
        } else {
            EXPECT_EQ(r.top(), 8) << c.card;
        }
        // A paint after landing changes nothing, so no correction arrives later.
        list->grab();
        EXPECT_EQ(list->card_rect(id), r) << c.card << ": no later correction moves it";
    }
}

// Measures are for one width: a list given its cards while hidden, or
// narrowed after, shows them measured at the width it has on screen.
TEST(CardList, MeasuresFollowTheWidth) {
    const std::vector<Card> cards =
        titled(40, {wide_title(), QStringLiteral("word ").repeated(12), QStringLiteral("Short")});
    const struct Case {
        const char* what;
        bool hidden_first;
        int final_width;
    } cases[] = {{"given while hidden", true, 288}, {"narrowed when shown", false, 200}};
    for (const Case& c : cases) {
        QWidget column;
        auto* layout = new QVBoxLayout(&column);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* list = new CardList(&column);
        layout->addWidget(list);
        // Hidden, the column is 120 wide when the cards arrive and 288 once shown. Shown first, it
        // is measured at 288 and then narrowed to 200. Either way, the measures taken at the old
        // width must be redone.
        column.resize(c.hidden_first ? 120 : 288, 500);
        if (c.hidden_first) {
            list->set_cards(cards, 200);
            column.resize(c.final_width, 500);
            column.show();
        } else {
            column.show();
            list->set_cards(cards, 200);
            ASSERT_TRUE(list->card_at(QPoint(20, 20)));
            column.resize(c.final_width, 500);
        }
        testing::pump();
        const int w = measuring_width(*list);
        int y = 0;
        // Each card in view is checked against a fresh layout at the final width, stacked with 8
        // px gaps.
        for (std::size_t i = 0; y < list->viewport()->height(); ++i) {
            const cp::Layout exact = cp::layout(cards[i], w);
            EXPECT_EQ(list->card_rect(cards[i].id), QRect(8, y + 8, w, exact.height))
                << c.what << " " << i;
            y += 8 + exact.height;
        }
    }
}

// Records what the viewport is asked to paint.
struct PaintSpy : QObject {
    QRegion painted;
    // Returning false lets every paint through; the spy only collects the regions.
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) {
            painted += static_cast<QPaintEvent*>(e)->region();
        }
        return false;
    }
};

TEST_F(ListFixture, NewCardsRepaintOnlyWhatChanged) {
    std::vector<Card> cards = numbered(200);
    list->set_cards(cards, 200);
    testing::pump();
    PaintSpy spy;
    vp()->installEventFilter(&spy);

    // Equal cards: nothing to paint.
    list->set_cards(cards, 200);
    testing::pump();
    EXPECT_TRUE(spy.painted.isEmpty()) << spy.painted.boundingRect().height();

    // One changed card of the same height: its slot alone.
    cards[2].title = QStringLiteral("Ticket two, renamed");
    list->set_cards(cards, 200);
    testing::pump();
    const QRect card = list->card_rect(QStringLiteral("t2"));
    // A changed card of unchanged height repaints just its slot: the full viewport width, from 8
    // above the card down to its bottom.
    const QRect slot(0, card.top() - 8, vp()->width(), card.height() + 8);
    EXPECT_EQ(spy.painted.boundingRect(), slot);

    // Selection and the drop line repaint the cards they concern.
    spy.painted = {};
    list->set_selected(QStringLiteral("t1"));
    list->set_drop_indicator(QStringLiteral("t3"));
    testing::pump();
    // Selecting t1 and placing the drop line at t3 leave the neighbouring cards t0 and t4
    // unpainted.
    EXPECT_TRUE(spy.painted.contains(list->card_rect(QStringLiteral("t1"))));
    EXPECT_FALSE(spy.painted.intersects(list->card_rect(QStringLiteral("t0"))));
    EXPECT_FALSE(spy.painted.intersects(list->card_rect(QStringLiteral("t4"))));
    vp()->removeEventFilter(&spy);
}

TEST_F(ListFixture, RenameReservesTheInputRow) {
    list->set_cards(numbered(3), 200);
    const QRect next = list->card_rect(QStringLiteral("t2"));
    QSignalSpy moved(list, &CardList::geometry_changed);
    // A 36 px input replaces the 20 px title line, so t2 moves down 16. Ending the rename returns
    // every rect to its earlier place.
    list->set_renaming(QStringLiteral("t1"), 36);
    EXPECT_GE(moved.count(), 1);
    const QRect title = list->title_rect(QStringLiteral("t1"));
    EXPECT_EQ(title.height(), 36);
    EXPECT_EQ(title.left(), list->card_rect(QStringLiteral("t1")).left() + 13);
    EXPECT_EQ(list->card_rect(QStringLiteral("t2")).top(), next.top() + 16);
    list->set_renaming(std::nullopt);
    EXPECT_EQ(list->card_rect(QStringLiteral("t2")), next);
    EXPECT_EQ(list->title_rect(QStringLiteral("t1")).height(), 20);
}

TEST_F(ListFixture, PriorityTooltip) {
    std::vector<Card> cards = numbered(2);
    cards[0].priority = Priority::High;
    list->set_cards(cards, 200);
    const QRect card = list->card_rect(QStringLiteral("t0"));
    // The badge is at the right end of the top row.
    const QPoint badge(card.right() - 20, card.top() + 1 + 10 + 10);
    QHelpEvent over(QEvent::ToolTip, badge, vp()->mapToGlobal(badge));
    QApplication::sendEvent(vp(), &over);
    EXPECT_EQ(QToolTip::text(), QStringLiteral("High priority"));
    // An accepted event with the priority text shows the tooltip was taken.
    EXPECT_TRUE(over.isAccepted());
    // Elsewhere on the card, and on a card without a badge, no tooltip is
    // taken (the hint fades on its own timer).
    for (const QPoint at :
         {card.center(), list->card_rect(QStringLiteral("t1")).topRight() + QPoint(-20, 21)}) {
        QHelpEvent off(QEvent::ToolTip, at, vp()->mapToGlobal(at));
        QApplication::sendEvent(vp(), &off);
        EXPECT_FALSE(off.isAccepted());
    }
}

QColor rgb(const theme::Hsla& c) {
    return theme::to_qcolor(c);
}

TEST_F(ListFixture, LooksSelectedHoveredAndDropLine) {
    for (bool dark : {false, true}) {
        // apply_brand switches the current theme that both the list and the ring colour read. The
        // last line resets it to light for later tests.
        theme::apply_brand(dark);
        const theme::Tokens tokens = theme::tokens_for(dark);
        const QColor ring = theme::current().color(theme::Role::Ring);
        list->set_cards(numbered(4), 200);
        list->set_selected(QStringLiteral("t1"));
        list->set_drop_indicator(QStringLiteral("t2"));
        // Hover the selected card (no change) after hovering t3.
        move(centre("t3"), Qt::NoButton);
        QImage hovered_unselected = list->grab().toImage();
        move(centre("t1"), Qt::NoButton);
        testing::pump();
        const QImage shot = list->grab().toImage();
        const auto px = [&](const QImage& img, QPoint p) { return img.pixelColor(p).rgb(); };
        // A spot inside each card's padding, away from text.
        const auto spot = [&](const char* id) {
            // 4 px in from the card's top left lies inside the border and clear of any text.
            return list->card_rect(QLatin1String(id)).topLeft() + QPoint(4, 4);
        };
        EXPECT_EQ(px(shot, spot("t0")), rgb(tokens.card_bg).rgb());
        // The selected card keeps the accent background even while hovered.
        EXPECT_EQ(px(shot, spot("t1")), rgb(tokens.accent_bg).rgb()) << "selected, hovered";
        EXPECT_EQ(px(hovered_unselected, spot("t3")), rgb(tokens.card_hover_bg).rgb());
        EXPECT_EQ(px(shot, spot("t3")), rgb(tokens.card_bg).rgb()) << "hover left";
        // The selected card's border is the focus ring.
        const QRect sel = list->card_rect(QStringLiteral("t1"));
        // The selected card's top border pixel is the ring colour.
        EXPECT_EQ(px(shot, QPoint(sel.center().x(), sel.top())), ring.rgb());
        // The drop line: 3 px, 2 below the slot's top, 4 in from its sides.
        const QRect below = list->card_rect(QStringLiteral("t2"));
        const int slot_top = below.top() - 8;
        // Inside the 8 px gap above t2 the ring colour fills y + 3, but not y + 6, not the slot's
        // top row, and not 2 px in from the card's left edge.
        EXPECT_EQ(px(shot, QPoint(below.center().x(), slot_top + 3)), ring.rgb());
        EXPECT_NE(px(shot, QPoint(below.center().x(), slot_top + 6)), ring.rgb());
        EXPECT_NE(px(shot, QPoint(below.center().x(), slot_top)), ring.rgb());
        EXPECT_NE(px(shot, QPoint(below.left() + 2, slot_top + 3)), ring.rgb());
        const QRect other = list->card_rect(QStringLiteral("t1"));
        // The gap above t1 holds no line; only t2's slot has one.
        EXPECT_NE(px(shot, QPoint(other.center().x(), other.top() - 5)), ring.rgb());
        list->set_drop_indicator(std::nullopt);
        const QImage cleared = list->grab().toImage();
        EXPECT_NE(px(cleared, QPoint(below.center().x(), slot_top + 3)), ring.rgb());
        list->set_selected(std::nullopt);
    }
    theme::apply_brand(false);
}

TEST_F(ListFixture, ScreenReaderSeesTheCards) {
    std::vector<Card> cards = numbered(2);
    cards[1] = loaded(QStringLiteral("t1"));
    list->set_cards(cards, 200);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(list);
    ASSERT_NE(iface, nullptr);
    ASSERT_EQ(iface->childCount(), 2);
    QAccessibleInterface* second = iface->child(1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->role(), QAccessible::ListItem);
    EXPECT_EQ(second->text(QAccessible::Name), cards[1].title);
    EXPECT_EQ(second->text(QAccessible::Description), cp::description(cards[1]));
    EXPECT_EQ(iface->indexOfChild(second), 1);
    EXPECT_EQ(second->parent(), iface);
    EXPECT_EQ(second->rect().topLeft(),
              vp()->mapToGlobal(list->card_rect(QStringLiteral("t1")).topLeft()));
    // After new cards the children follow.
    list->set_cards(numbered(5), 3);
    // A limit of 3 leaves three accessible children, the first three cards.
    EXPECT_EQ(iface->childCount(), 3);
    EXPECT_EQ(iface->child(2)->text(QAccessible::Name), QStringLiteral("Ticket 2"));
}

// A column of every kind of card, light and dark, for people to look at.
TEST(CardList, Screenshot) {
    std::vector<Card> cards;
    cards.push_back(loaded(QStringLiteral("all")));
    Card late = plain(QStringLiteral("late"), QStringLiteral("Renew the TLS certificate"));
    late.key = QStringLiteral("MRL-7");
    late.priority = Priority::Critical;
    late.due = Due{QStringLiteral("Yesterday"), true};
    late.checklist = Progress{0, 2};
    late.claim = Claim{QStringLiteral("Ann"), false};
    cards.push_back(late);
    Card selected = plain(QStringLiteral("sel"), QStringLiteral("Selected card"));
    selected.priority = Priority::Low;
    selected.comments = 1;
    cards.push_back(selected);
    Card hovered =
        plain(QStringLiteral("hov"),
              QStringLiteral("Hovered card with a title long enough to wrap onto a second line"));
    hovered.key = QStringLiteral("MRL-9");
    hovered.priority = Priority::Medium;
    cards.push_back(hovered);
    cards.push_back(plain(QStringLiteral("ren"), QStringLiteral("In rename")));
    cards.push_back(plain(QStringLiteral("bare"), QStringLiteral("No key, no chips")));
    for (int i = 0; i < 4; ++i) {
        cards.push_back(plain(QStringLiteral("x%1").arg(i), QStringLiteral("More %1").arg(i)));
    }

    for (bool dark : {false, true}) {
        theme::apply_brand(dark);
        QWidget column;
        column.setAutoFillBackground(true);
        QPalette pal = column.palette();
        pal.setColor(QPalette::Window, rgb(theme::tokens_for(dark).column_bg));
        column.setPalette(pal);
        auto* layout = new QVBoxLayout(&column);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* list = new CardList(&column);
        layout->addWidget(list);
        column.resize(288, 1000);
        column.show();
        // A limit of 8 on ten cards also puts the show-more button in the picture.
        list->set_cards(cards, 8);
        list->set_selected(QStringLiteral("sel"));
        list->set_renaming(QStringLiteral("ren"), 30);
        list->set_drop_indicator(QStringLiteral("bare"));
        testing::pump();
        const QPoint over = list->card_rect(QStringLiteral("hov")).center();
        QMouseEvent hover(QEvent::MouseMove, over, list->viewport()->mapToGlobal(over),
                          Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(list->viewport(), &hover);
        testing::pump();
        const QImage shot = column.grab().toImage();
        // The rename row is empty: the card's background only.
        const QRect title = list->title_rect(QStringLiteral("ren"));
        // The renamed card's title place paints only the card background, since no title is drawn
        // during rename.
        EXPECT_EQ(shot.pixelColor(title.center()).rgb(),
                  rgb(theme::tokens_for(dark).card_bg).rgb());
        const QString dir = testing::screenshot_dir();
        // With no screenshot folder set, the images are checked but not saved.
        if (!dir.isEmpty()) {
            const QString file =
                QStringLiteral("%1/board-cards-%2.png")
                    .arg(dir, dark ? QStringLiteral("dark") : QStringLiteral("light"));
            EXPECT_TRUE(shot.save(file)) << file.toStdString();
        }
    }
    theme::apply_brand(false);
}

}  // namespace
}  // namespace mirl_desktop::board
