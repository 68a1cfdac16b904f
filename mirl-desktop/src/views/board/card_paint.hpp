// One ticket card measured and painted with a QPainter: no widget per card or
// per chip. A layout is made once per card, width and rename state and kept by
// the card list, so painting only walks rectangles and texts it already has.
// Also the texts a screen reader announces for the card's parts.
#pragma once

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "views/board/ticket_card.hpp"

class QPainter;

namespace mirl_desktop::views::board::card_paint {

// Fixed measures of the card and the body around it, in logical pixels.
inline constexpr int column_width = 288;  // a column, which its card list fills
inline constexpr int slot_gap = 8;        // above every card, part of its drop slot
inline constexpr int body_side = 8;       // the body's left and right padding
inline constexpr int body_bottom = 2;     // the body's bottom padding
inline constexpr int more_top = 8;        // above the "Show {} more" button
inline constexpr int card_pad_top = 10;   // inside the card's border
inline constexpr int card_pad_side = 12;
inline constexpr int card_pad_bottom = 12;
inline constexpr int card_row_gap = 6;  // between the card's rows and between chips
inline constexpr int card_radius = 10;
inline constexpr int top_row_height = 20;
inline constexpr int title_line_height = 20;
inline constexpr int chip_height = 20;
inline constexpr int avatar_size = 22;
inline constexpr int icon_size = 12;

// The parts of a card besides its title: the top row's key and priority, then
// the meta row's chips, in the order they are shown.
enum class ChipKind : std::uint8_t {
    Key,
    Priority,
    Due,
    Label,
    MoreLabels,
    Claim,
    Checklist,
    Comments,
    Assignees
};

// One part as the card shows it: its text and the room around the text. A chip
// is `pad`, `lead` (its icon, dot or avatars with their gap), the text in 12 px
// at `weight`, `pad`; it is never wider than `max_width` when that is set.
struct Part {
    ChipKind kind = ChipKind::Due;
    QString text;
    std::size_t index = 0;       // the label's index for label chips
    const char* icon = nullptr;  // an asset path, drawn at the start of the lead
    qreal pad = 0;               // on the left and on the right
    qreal lead = 0;              // before the text
    qreal max_width = 0;         // 0: as wide as its text
    qreal height = chip_height;
    int weight = 400;
};

// Whether the part sits in the top row (else in the meta row).
bool in_top_row(ChipKind kind);

// The one description of what a card shows beyond its title, in the order it
// is shown: `layout` and `estimate` measure these, `paint` draws them and
// `description` reads them out, so the four cannot disagree.
std::vector<Part> parts(const ticket_card::Card& card);

// A part placed relative to the card's top-left corner, its text already
// elided to the part's maximum width.
struct Chip : Part {
    QRectF rect;
};

struct Layout {
    int width = 0;
    int height = 0;
    QRectF key_rect;                   // empty without a key
    QRectF priority_rect;              // empty without a priority
    QRectF title_rect;                 // the title, or the rename input's place
    std::vector<QString> title_lines;  // empty in rename
    std::vector<Chip> chips;           // every part; no meta row without a meta part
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
QString label_label(const ticket_card::Label& label);
QString more_labels_label(std::size_t count);
// What a screen reader says for one of the card's parts.
QString spoken(const ticket_card::Card& card, const Part& part);
// Every part of the card, as `spoken` has them, in the order shown, joined
// with ", ".
QString description(const ticket_card::Card& card);

}  // namespace mirl_desktop::views::board::card_paint
