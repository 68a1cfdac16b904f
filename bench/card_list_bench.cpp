// A column's card list: a shown list taking a page of 200 cards and
// answering for its size and what is on screen, taking new cards with one
// changed (the path of every local change and realtime row), and painting a
// full column, on Qt's offscreen platform. The lists are shown, as on a
// board: a hidden list measures nothing.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QWidget>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/theme.hpp"
#include "views/board/card_list.hpp"
#include "views/board/card_paint.hpp"

namespace {

using mirl_desktop::views::board::CardList;
using namespace mirl_desktop::views::board::ticket_card;

constexpr std::size_t page = 200;

// Cards of every kind: plain, with a wrapped title, with every chip.
std::vector<Card> column_cards() {
    std::vector<Card> cards;
    for (std::size_t i = 0; i < page; ++i) {
        Card c;
        c.id = QStringLiteral("ticket-%1").arg(i);
        c.title = i % 3 == 0 ? QStringLiteral(
                                   "A ticket whose title is long enough to wrap onto a "
                                   "second line of the card %1")
                                   .arg(i)
                             : QStringLiteral("Ticket %1").arg(i);
        c.key = QStringLiteral("MRL-%1").arg(i);
        if (i % 2 == 0) {
            c.priority = static_cast<Priority>(i % 4);
            c.due = Due{QStringLiteral("Tomorrow"), i % 4 == 0};
            c.labels = {{QStringLiteral("backend"), 0x2B6CB0},
                        {QStringLiteral("needs review"), 0x2F855A},
                        {QStringLiteral("infra"), std::nullopt},
                        {QStringLiteral("q3"), 0xB7791F}};
            c.checklist = Progress{i % 5, 4};
            c.comments = i;
            c.assignees = {{QStringLiteral("u1"), QStringLiteral("Ada"), QStringLiteral("A")},
                           {QStringLiteral("u2"), QStringLiteral("Grace"), QStringLiteral("G")}};
        }
        cards.push_back(c);
    }
    return cards;
}

void BM_FirstLayout(benchmark::State& state) {
    const std::vector<Card> cards = column_cards();
    QWidget column;
    column.resize(288, 800);
    column.show();
    for (auto _ : state) {
        CardList list(&column);
        list.resize(288, 800);
        list.show();
        list.set_cards(cards, page);
        benchmark::DoNotOptimize(list.sizeHint());
        benchmark::DoNotOptimize(list.card_at(QPoint(20, 20)));
    }
}
BENCHMARK(BM_FirstLayout)->Unit(benchmark::kMillisecond);

// The floor of any update: copying the column's cards and comparing them.
void BM_CopyCompareFloor(benchmark::State& state) {
    std::vector<Card> cards = column_cards();
    std::vector<Card> held = cards;
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        cards[7].title = flip ? QStringLiteral("Renamed") : QStringLiteral("Ticket 7");
        held = cards;
        benchmark::DoNotOptimize(held == cards);
    }
}
BENCHMARK(BM_CopyCompareFloor)->Unit(benchmark::kMicrosecond);

// The other part of the floor: measuring the one changed card.
void BM_MeasureOneCard(benchmark::State& state) {
    const std::vector<Card> cards = column_cards();
    for (auto _ : state) {
        benchmark::DoNotOptimize(mirl_desktop::views::board::card_paint::layout(cards[8], 270));
    }
}
BENCHMARK(BM_MeasureOneCard)->Unit(benchmark::kMicrosecond);

void BM_OneChanged(benchmark::State& state) {
    std::vector<Card> cards = column_cards();
    CardList list;
    list.resize(288, 800);
    list.show();
    list.set_cards(cards, page);
    QImage shown(list.size(), QImage::Format_ARGB32_Premultiplied);
    list.render(&shown);  // what is on screen is measured, as after a paint
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        cards[7].title = flip ? QStringLiteral("Renamed") : QStringLiteral("Ticket 7");
        list.set_cards(cards, page);
    }
}
BENCHMARK(BM_OneChanged)->Unit(benchmark::kMicrosecond);

void BM_PaintColumn(benchmark::State& state) {
    CardList list;
    list.resize(288, 800);
    list.show();
    list.set_cards(column_cards(), page);
    QImage target(list.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        target.fill(Qt::transparent);
        list.render(&target);
    }
}
BENCHMARK(BM_PaintColumn)->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration so the targets can be printed.
class Recorder : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            const double unit = r.time_unit == benchmark::kMillisecond ? 1.0 : 1e-3;
            ms[r.benchmark_name()] = r.GetAdjustedRealTime() * unit;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    benchmark::Initialize(&argc, argv);
    QApplication app(argc, argv);
    mirl_desktop::platform::theme::register_fonts();
    mirl_desktop::platform::theme::apply_brand(false);
    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    auto get = [&](const char* name) {
        auto it = rec.ms.find(name);
        return it == rec.ms.end() ? -1.0 : it->second;
    };
    const double one = get("BM_OneChanged"), paint = get("BM_PaintColumn"),
                 copy = get("BM_CopyCompareFloor"), measure = get("BM_MeasureOneCard");
    const double floor = copy >= 0 && measure >= 0 ? copy + measure : -1.0;
    std::printf("\nTargets (ms per operation):\n");
    if (one >= 0 && paint >= 0) {
        std::printf(
            "  one changed card of 200, taken and its column repainted: %.3f ms "
            "(target < 16)\n",
            one + paint);
    }
    if (one >= 0 && floor > 0) {
        std::printf(
            "  one changed card of 200: %.3f ms vs floor (copy, compare, measure it) %.3f ms "
            "= %.2fx (target <= 2)\n",
            one, floor, one / floor);
    }
    benchmark::Shutdown();
    return 0;
}
