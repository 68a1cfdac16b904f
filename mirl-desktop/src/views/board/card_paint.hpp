// One ticket card measured and painted with a QPainter: no widget per card or
// per chip. A layout is made once per card, width and rename state and kept by
// the card list, so painting only walks rectangles and texts it already has.
// Also the texts a screen reader announces for the card's parts.
#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "views/board/ticket_card.hpp"

class QPainter;

namespace mirl_desktop::board::card_paint {

// Fixed measures of the card and the body around it, in logical pixels.
inline constexpr int slot_gap = 8;     // above every card, part of its drop slot
inline constexpr int body_side = 8;    // the body's left and right padding
inline constexpr int body_bottom = 2;  // the body's bottom padding
inline constexpr int more_top = 8;     // above the "Show {} more" button
inline constexpr int top_row_height = 20;
inline constexpr int title_line_height = 20;
inline constexpr int chip_height = 20;
inline constexpr int avatar_size = 22;
inline constexpr int icon_size = 12;

enum class ChipKind : std::uint8_t {
    Due,
    Label,
    MoreLabels,
    Claim,
    Checklist,
    Comments,
    Assignees
};

// A chip of the meta row, placed relative to the card's top-left corner.
struct Chip {
    ChipKind kind = ChipKind::Due;
    QRectF rect;
    QString text;           // already elided to the chip's maximum width
    std::size_t index = 0;  // the label's index for label chips
};

struct Layout {
    int width = 0;
    int height = 0;
    QRectF key_rect;                   // empty without a key
    QRectF priority_rect;              // empty without a priority
    QRectF title_rect;                 // the title, or the rename input's place
    std::vector<QString> title_lines;  // empty in rename
    std::vector<Chip> chips;           // no meta row when empty
};

// `rename_height` set: the card is in rename and reserves that height for the
// input instead of drawing its title.
Layout layout(const ticket_card::Card& card, int width, std::optional<int> rename_height = {});

// A stand-in for `layout` while the card is out of view, shaping no text: the
// fixed rows exact, the title's lines and the meta row's from the texts'
// lengths at `char_width` (see `title_char_width`). Only the sizes and the
// title's place are set.
Layout estimate(const ticket_card::Card& card, int width, std::optional<int> rename_height,
                qreal char_width);
// The title font's average advance, for `estimate`.
qreal title_char_width();

struct Look {
    bool selected = false;
    bool hovered = false;
};

// Paints the card whose layout is `at` with its top-left corner at `origin`,
// in the current theme's colours.
void paint(QPainter& painter, QPointF origin, const ticket_card::Card& card, const Layout& at,
           Look look);

// A soft box shadow for a rounded rectangle, as a stack of widening,
// fading outlines (Qt has no blur for a painter).
void paint_shadow(QPainter& painter, const QRectF& box, qreal radius, QPointF offset, qreal blur,
                  qreal spread, qreal alpha);

// The title broken into lines of at most `width` (14 px, weight 500): words
// kept whole where they fit, long words broken, nothing cut.
std::vector<QString> wrap_title(const QString& title, qreal width);

// The application font at a pixel size and CSS weight (400, 500, 600, 700).
QFont font(int pixel_size, int weight);

// What assistive technology reads for each part of a card.
QString due_label(const ticket_card::Due& due);
QString claim_label(const ticket_card::Claim& claim);
QString checklist_label(const ticket_card::Progress& progress);
QString comments_label(std::uint64_t count);
QString assignees_label(const std::vector<ticket_card::Person>& people);
QString priority_label(ticket_card::Priority priority);
QString priority_short(ticket_card::Priority priority);
// The labelled chips of the card in the meta row's order, joined with ", ".
QString description(const ticket_card::Card& card);

}  // namespace mirl_desktop::board::card_paint
