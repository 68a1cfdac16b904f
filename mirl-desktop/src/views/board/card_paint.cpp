/*
 * Lays out, paints and describes one ticket card with QPainter. `parts` turns a card into an
 * ordered list of chips, with the key and priority first; `layout` puts those two in a top row,
 * wraps the title and packs the other chips into wrapped lines, which gives the card's height.
 * `estimate` gives a height from an average character width without shaping any text. `paint`
 * draws a Layout at an origin and reads the card again for colours, label dots and avatars, so the
 * Layout should come from the same card. `spoken` and `description` turn the same parts into
 * accessible text.
 */
#include "views/board/card_paint.hpp"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

#include "platform/theme.hpp"
#include "ui/icons.hpp"
#include "views/board_tile/tile.hpp"

namespace mirl_desktop::views::board::card_paint {

using ticket_card::Card;
using ticket_card::Priority;

namespace {

constexpr int border = 1;
constexpr int pad_top = card_pad_top;
constexpr int pad_side = card_pad_side;
constexpr int pad_bottom = card_pad_bottom;
constexpr int row_gap = card_row_gap;
constexpr int chip_pad = 6;
constexpr int chip_pad_narrow = 2;
constexpr int chip_inner_gap = 4;
constexpr int chip_radius = 6;
// Pixel caps for label and claim chips; `fit` elides text that would make a chip wider than these.
constexpr qreal label_max = 132;
constexpr qreal claim_max = 140;
constexpr int dot = 8;
constexpr int avatar_overlap = 6;
constexpr int more_people_gap = 4;
// Only the first three labels and the first three assignees get their own drawing; the rest are
// counted into a "+N".
constexpr std::size_t shown_labels = 3;
constexpr std::size_t shown_people = 3;

// The colour is taken by value, so the caller's colour keeps its alpha.
QColor with_alpha(QColor c, qreal alpha) {
    c.setAlphaF(static_cast<float>(alpha));
    return c;
}

// Control characters would draw as boxes; a title is one paragraph.
QString printable(const QString& text) {
    // Each character is replaced in place, so the length never changes and the character count in
    // `estimate` matches what `wrap_title` shapes.
    QString out = text;
    for (QChar& c : out) {
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator) {
            c = QLatin1Char(' ');
        }
    }
    return out;
}

qreal text_width(const QFont& f, const QString& text) {
    // Rounded up so a chip is never narrower than its text.
    return std::ceil(QFontMetricsF(f).horizontalAdvance(text));
}

const char* priority_icon(Priority p) {
    switch (p) {
        case Priority::Critical:
            return "icons/circle-alert.svg";
        case Priority::High:
            return "icons/arrow-up.svg";
        case Priority::Medium:
            return "icons/minus.svg";
        case Priority::Low:
            return "icons/arrow-down.svg";
    }
    // Reached only for a value outside the four enumerators.
    return "icons/minus.svg";
}

QColor priority_colour(Priority p, bool dark) {
    // The enum's integer value v becomes theme level 4 - v, so the enum's order decides which
    // palette level each priority gets.
    const auto level = static_cast<std::uint8_t>(4 - static_cast<int>(p));
    return platform::theme::to_qcolor(platform::theme::priority_color(level, dark));
}

// The part's width with its text, elided to its maximum width when it has one.
struct Fitted {
    qreal width;
    QString text;
};
// The width is 2 * pad + lead + the rounded-up text advance. For example, a coloured label has pad
// 6 and lead 12; text 100 px wide gives 124, which is within 132 and is kept. Text 130 px wide
// gives 154, so the text is elided to 132 - 24 = 108 px and the chip is exactly 132 wide. A
// max_width of zero or less means no cap.
Fitted fit(const Part& part) {
    const QFont f = font(12, part.weight);
    const qreal fixed = 2 * part.pad + part.lead;
    const qreal w = fixed + text_width(f, part.text);
    if (part.max_width <= 0 || w <= part.max_width) {
        return {w, part.text};
    }
    const QString cut =
        QFontMetricsF(f).elidedText(part.text, Qt::ElideRight, part.max_width - fixed);
    return {part.max_width, cut};
}

}  // namespace

std::vector<QString> wrap_title(const QString& title, qreal width) {
    std::vector<QString> lines;
    const QString text = printable(title);
    QTextLayout tl(text, font(14, 500));
    QTextOption option;
    // Long words with no break point are still split, so no line is wider than the card.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    tl.setTextOption(option);
    tl.beginLayout();
    for (QTextLine line = tl.createLine(); line.isValid(); line = tl.createLine()) {
        // Kept at 1 px or more, so a zero or negative width still gives lines.
        line.setLineWidth(std::max<qreal>(1, width));
        lines.push_back(text.mid(line.textStart(), line.textLength()));
    }
    tl.endLayout();
    // An empty title still keeps one line, so the card never loses its title row height.
    if (lines.empty()) {
        lines.emplace_back();
    }
    return lines;
}

namespace {

void draw_icon(QPainter& p, const char* path, const QColor& tint, QPointF top_left) {
    // The pixmap is rendered at the device's pixel ratio so icons stay sharp on high-density
    // screens; a painter with no device uses 1.
    const qreal ratio = p.device() != nullptr ? p.device()->devicePixelRatioF() : 1.0;
    const QPixmap pm = ui::icon_pixmap(QLatin1String(path), tint, icon_size, ratio);
    p.drawPixmap(QRectF(top_left, QSizeF(icon_size, icon_size)), pm, QRectF(pm.rect()));
}

void draw_line(QPainter& p, const QRectF& box, const QFont& f, const QColor& c, const QString& text,
               Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter) {
    p.setFont(f);
    p.setPen(c);
    // TextSingleLine draws any line breaks as spaces, so a chip's text always stays on one row.
    p.drawText(box, static_cast<int>(align | Qt::TextSingleLine), text);
}

// The outer disc is drawn in the ring colour and the person's colour is inset by 2 px, so
// overlapping avatars are parted by a ring.
void draw_avatar(QPainter& p, const QRectF& box, const ticket_card::Person& person,
                 const QColor& ring, const QColor& ink) {
    p.setPen(Qt::NoPen);
    p.setBrush(ring);
    p.drawEllipse(box);
    p.setBrush(board_tile::to_qcolor(board_tile::palette_color(person.id)));
    p.drawEllipse(box.adjusted(2, 2, -2, -2));
    draw_line(p, box, font(9, 700), ink, person.initials, Qt::AlignCenter);
}

}  // namespace

QFont font(int pixel_size, int weight) {
    QFont f(platform::theme::current().font_family);
    f.setPixelSize(pixel_size);
    // The numeric weight is cast straight to QFont::Weight, so callers pass CSS-style values such
    // as 400 or 700.
    f.setWeight(static_cast<QFont::Weight>(weight));
    return f;
}

bool in_top_row(ChipKind kind) {
    return kind == ChipKind::Key || kind == ChipKind::Priority;
}

// The order of the parts matters: `layout` takes the leading Key and Priority parts as the top row
// and sends the rest to the meta row, so those two must be pushed first.
std::vector<Part> parts(const Card& card) {
    std::vector<Part> out;
    out.reserve(8 + std::min(card.labels.size(), shown_labels));
    const qreal icon_lead = icon_size + chip_inner_gap;
    if (card.key) {
        out.push_back(
            {.kind = ChipKind::Key, .text = *card.key, .height = top_row_height, .weight = 500});
    }
    if (card.priority) {
        out.push_back({.kind = ChipKind::Priority,
                       .text = priority_short(*card.priority),
                       .icon = priority_icon(*card.priority),
                       .pad = chip_pad,
                       .lead = icon_lead,
                       .weight = 500});
    }
    if (card.due) {
        out.push_back({.kind = ChipKind::Due,
                       .text = card.due->text,
                       .icon = "icons/calendar-days.svg",
                       .pad = chip_pad,
                       .lead = icon_lead,
                       .weight = card.due->overdue ? 500 : 400});
    }
    for (std::size_t i = 0; i < std::min(card.labels.size(), shown_labels); ++i) {
        const auto& label = card.labels[i];
        out.push_back({.kind = ChipKind::Label,
                       .text = printable(label.name),
                       .index = i,
                       .pad = chip_pad,
                       .lead = label.color ? dot + chip_inner_gap : 0.0,
                       .max_width = label_max});
    }
    // For example, five labels give three label chips and then "+2".
    if (card.labels.size() > shown_labels) {
        out.push_back({.kind = ChipKind::MoreLabels,
                       .text = QStringLiteral("+%1").arg(card.labels.size() - shown_labels)});
    }
    if (card.claim) {
        out.push_back({.kind = ChipKind::Claim,
                       .text = printable(card.claim->name),
                       .icon = card.claim->agent ? "icons/bot.svg" : "icons/lock.svg",
                       .pad = chip_pad,
                       .lead = icon_lead,
                       .max_width = claim_max});
    }
    if (card.checklist) {
        out.push_back(
            {.kind = ChipKind::Checklist,
             .text = QStringLiteral("%1/%2").arg(card.checklist->done).arg(card.checklist->total),
             .icon = "icons/square-check-big.svg",
             .pad = chip_pad_narrow,
             .lead = icon_lead});
    }
    if (card.comments) {
        out.push_back({.kind = ChipKind::Comments,
                       .text = QString::number(*card.comments),
                       .icon = "icons/message-square.svg",
                       .pad = chip_pad_narrow,
                       .lead = icon_lead});
    }
    // For example, five assignees give n = 3 and rest = 2. The lead is avatar_size + 2 *
    // (avatar_size - 6) + 4 and the text is "+2"; with three or fewer assignees the text is empty
    // and no gap is added.
    if (!card.assignees.empty()) {
        // The first avatars overlapping, then "+{}" for the rest after a gap.
        const std::size_t n = std::min(card.assignees.size(), shown_people);
        const std::size_t rest = card.assignees.size() - n;
        out.push_back({.kind = ChipKind::Assignees,
                       .text = rest > 0 ? QStringLiteral("+%1").arg(rest) : QString(),
                       .lead = avatar_size +
                               static_cast<qreal>(n - 1) * (avatar_size - avatar_overlap) +
                               (rest > 0 ? more_people_gap : 0),
                       .height = avatar_size});
    }
    return out;
}

// Returns chip rects in card coordinates. Each part is moved into its chip after it is measured,
// and its text is replaced by the elided text.
Layout layout(const Card& card, int width, std::optional<int> rename_height) {
    Layout out;
    out.width = width;
    const qreal left = border + pad_side;
    const qreal inner = std::max(0, width - 2 * (border + pad_side));
    qreal y = border + pad_top;

    std::vector<Part> all = parts(card);
    out.chips.reserve(all.size());
    auto meta = all.begin();
    // The top row: the key at the left end, the priority at the right.
    for (; meta != all.end() && in_top_row(meta->kind); ++meta) {
        const Fitted fitted = fit(*meta);
        const bool right = meta->kind == ChipKind::Priority;
        const QRectF rect(right ? left + inner - fitted.width : left, y, fitted.width,
                          meta->height);
        (right ? out.priority_rect : out.key_rect) = rect;
        meta->text = fitted.text;
        out.chips.push_back({std::move(*meta), rect});
    }
    // The top row's height is reserved even when the card has no key and no priority.
    y += top_row_height + row_gap;

    // During a rename the title area takes the input's height and holds no lines, so `paint` draws
    // no title under the input.
    if (rename_height) {
        out.title_rect = QRectF(left, y, inner, std::max(0, *rename_height));
    } else {
        out.title_lines = wrap_title(card.title, inner);
        out.title_rect =
            QRectF(left, y, inner, static_cast<qreal>(out.title_lines.size()) * title_line_height);
    }
    y += out.title_rect.height();

    // The meta row: chips placed left to right, wrapping; the assignees sit at
    // the right end of whichever line they land on.
    struct Item {
        // Points into `all`, which is not resized after this point, so the pointers stay valid
        // until each part is moved out.
        Part* part;
        qreal width;
    };
    std::vector<Item> items;
    items.reserve(static_cast<std::size_t>(all.end() - meta));
    for (auto it = meta; it != all.end(); ++it) {
        Fitted fitted = fit(*it);
        it->text = std::move(fitted.text);
        items.push_back({&*it, fitted.width});
    }

    if (!items.empty()) {
        y += row_gap;
        std::size_t line_start = 0;
        while (line_start < items.size()) {
            // Take as many items as fit; at least one.
            std::size_t end = line_start;
            qreal used = 0;
            while (end < items.size()) {
                const qreal next = used + (end > line_start ? row_gap : 0) + items[end].width;
                if (end > line_start && next > inner) {
                    break;
                }
                used = next;
                ++end;
            }
            qreal line_height = 0;
            for (std::size_t i = line_start; i < end; ++i) {
                // A line is as tall as its tallest chip; shorter chips are centred in it.
                line_height = std::max(line_height, items[i].part->height);
            }
            qreal x = left;
            for (std::size_t i = line_start; i < end; ++i) {
                const Item& item = items[i];
                if (item.part->kind == ChipKind::Assignees) {
                    // The assignees move to the right end of their line, but never back over chips
                    // already placed.
                    x = std::max(x, left + inner - item.width);
                }
                const qreal h = item.part->height;
                const QRectF rect(x, y + (line_height - h) / 2, item.width, h);
                x += item.width + row_gap;
                out.chips.push_back({std::move(*item.part), rect});
            }
            y += line_height;
            line_start = end;
            if (line_start < items.size()) {
                y += row_gap;
            }
        }
    }
    y += pad_bottom + border;
    // Rounded up so the card's integer height always covers its content.
    out.height = static_cast<int>(std::ceil(y));
    return out;
}

// The title font's average advance, which `estimate` takes as its `char_width`.
qreal title_char_width() {
    return QFontMetricsF(font(14, 500)).averageCharWidth();
}

// Shapes no text. The title line count is ceil(chars * cw / per_line), at least 1, where per_line
// is inner - 3 * cw but never less than cw. For example, with cw 8 and inner 200, per_line is 176,
// and a 60-character title gives ceil(480 / 176) = 3 lines.
Layout estimate(const Card& card, int width, std::optional<int> rename_height, qreal char_width) {
    Layout out;
    out.width = width;
    const qreal left = border + pad_side;
    const qreal inner = std::max(0, width - 2 * (border + pad_side));
    const qreal cw = std::max<qreal>(1, char_width);
    qreal y = border + pad_top + top_row_height + row_gap;

    qreal title = 0;
    if (rename_height) {
        title = std::max(0, *rename_height);
    } else {
        // Word wrapping leaves about half a word free at each line's end.
        const qreal per_line = std::max<qreal>(cw, inner - 3 * cw);
        const auto chars = static_cast<qreal>(card.title.size());
        title = std::max<qreal>(1, std::ceil(chars * cw / per_line)) * title_line_height;
    }
    out.title_rect = QRectF(left, y, inner, title);
    y += title;

    // The meta row's chips as their texts at the small font's advance plus
    // their fixed parts, packed end to end.
    const qreal small = cw * 12 / 14;
    qreal chips = 0;
    qreal first = 0;  // the tallest chip: the first line's height
    int count = 0;
    for (const Part& part : parts(card)) {
        if (in_top_row(part.kind)) {
            continue;
        }
        qreal w = 2 * part.pad + part.lead + small * static_cast<qreal>(part.text.size());
        if (part.max_width > 0) {
            w = std::min(w, part.max_width);
        }
        chips += (count > 0 ? row_gap : 0) + w;
        first = std::max(first, part.height);
        ++count;
    }
    if (count > 0) {
        // The chips are counted as one strip cut into lines of `inner`. The first line takes the
        // tallest chip's height and each further line takes chip_height plus a gap.
        const qreal lines = std::max<qreal>(1, std::ceil(chips / std::max<qreal>(1, inner)));
        y += row_gap + first + (lines - 1) * (chip_height + row_gap);
    }
    y += pad_bottom + border;
    out.height = static_cast<int>(std::ceil(y));
    return out;
}

// Paints rounded rectangles that grow from blur/2 down in steps of blur/steps, with steps =
// ceil(blur) and at least 1. For example, the card's own shadow has blur 2 and alpha 0.05: steps
// is 2, per is 0.025, the rings grow by 1 and then 0, and each ring is filled with alpha
// round(0.025 * 255 * 2) = 13.
void paint_shadow(QPainter& painter, const QRectF& box, qreal radius, QPointF offset, qreal blur,
                  qreal spread, qreal alpha) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF base = box.translated(offset).adjusted(-spread, -spread, spread, spread);
    const int steps = std::max(1, static_cast<int>(std::ceil(blur)));
    // Each ring adds a little darkness; the inner ones overlap the most, so the
    // edge fades out over `blur` pixels around the box.
    const qreal per = alpha / steps;
    for (int i = 0; i < steps; ++i) {
        const qreal grow = blur / 2 - static_cast<qreal>(i) * blur / steps;
        const QRectF r = base.adjusted(-grow, -grow, grow, grow);
        // A large blur on a small box can shrink a ring to nothing; such rings are skipped.
        if (r.width() <= 0 || r.height() <= 0) {
            continue;
        }
        const qreal rr = std::max<qreal>(0, radius + grow);
        painter.setBrush(
            QColor(0, 0, 0, std::clamp(static_cast<int>(std::round(per * 255 * 2)), 1, 255)));
        painter.drawRoundedRect(r, rr, rr);
    }
    painter.restore();
}

namespace {

// How a part is coloured: its fill and outline (none when invalid) and the
// colour of its icon and text.
struct Ink {
    QColor fill;
    QColor outline;
    QColor text;
};

// Only labels get an outline; priority, due and claim chips get a fill; the others draw just their
// text and icon.
Ink ink_of(const Card& card, const Part& part, const platform::theme::Theme& th,
           const platform::theme::Tokens& tokens) {
    const QColor muted = th.color(platform::theme::Role::MutedForeground);
    switch (part.kind) {
        case ChipKind::Key:
        case ChipKind::MoreLabels:
        case ChipKind::Comments:
        case ChipKind::Assignees:
            return {{}, {}, muted};
        case ChipKind::Priority: {
            // Medium is used only when the card has no priority, as with a layout built from other
            // data.
            const QColor c = priority_colour(card.priority.value_or(Priority::Medium), th.dark);
            return {with_alpha(c, th.dark ? 0.16 : 0.12), {}, c};
        }
        case ChipKind::Due: {
            if (card.due && card.due->overdue) {
                const QColor danger = th.color(platform::theme::Role::Danger);
                return {with_alpha(danger, 0.14), {}, danger};
            }
            return {th.color(platform::theme::Role::Secondary), {}, muted};
        }
        case ChipKind::Label:
            return {{}, platform::theme::to_qcolor(tokens.card_border), muted};
        case ChipKind::Claim:
            return {platform::theme::to_qcolor(tokens.accent_bg),
                    {},
                    th.color(platform::theme::Role::Foreground)};
        case ChipKind::Checklist: {
            // A 0/0 checklist also counts as complete.
            const bool complete = card.checklist && card.checklist->done == card.checklist->total;
            return {{}, {}, complete ? th.color(platform::theme::Role::Success) : muted};
        }
    }
    return {{}, {}, muted};
}

}  // namespace

// Reads the theme on each call, so a theme change shows on the next paint with no cached colours.
void paint(QPainter& p, QPointF origin, const Card& card, const Layout& at, Look look) {
    const platform::theme::Theme& th = platform::theme::current();
    const platform::theme::Tokens tokens = platform::theme::tokens_for(th.dark);
    const QColor card_bg = platform::theme::to_qcolor(tokens.card_bg);

    p.save();
    p.translate(origin);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    const QRectF box(0, 0, at.width, at.height);
    paint_shadow(p, box, card_radius, QPointF(0, 1), 2, 0, 0.05);
    QColor bg = card_bg;
    QColor edge = platform::theme::to_qcolor(tokens.card_border);
    // Selection takes precedence over hover.
    if (look.selected) {
        bg = platform::theme::to_qcolor(tokens.accent_bg);
        edge = th.color(platform::theme::Role::Ring);
    } else if (look.hovered) {
        bg = platform::theme::to_qcolor(tokens.card_hover_bg);
        edge = platform::theme::to_qcolor(tokens.card_hover_border);
    }
    p.setPen(QPen(edge, border));
    p.setBrush(bg);
    // The 1 px border is inset by half its width so the stroke lies inside the box, and the radius
    // shrinks to match.
    const qreal half = border / 2.0;
    p.drawRoundedRect(box.adjusted(half, half, -half, -half), card_radius - half,
                      card_radius - half);
    // Content stays inside the padding, clear of the corners; a plain clip
    // keeps an overflowing chip in the card at a fraction of a path's cost.
    p.setClipRect(box, Qt::IntersectClip);

    if (!at.title_lines.empty()) {
        p.setFont(font(14, 500));
        p.setPen(th.color(platform::theme::Role::Foreground));
        qreal y = at.title_rect.top();
        for (const QString& line : at.title_lines) {
            p.drawText(QRectF(at.title_rect.left(), y, at.title_rect.width(), title_line_height),
                       Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line);
            y += title_line_height;
        }
    }

    for (const Chip& chip : at.chips) {
        const QRectF r = chip.rect;
        const Ink ink = ink_of(card, chip, th, tokens);
        // A chip with an outline gets no fill, even when its Ink has a fill.
        if (ink.outline.isValid()) {
            p.setPen(QPen(ink.outline, 1));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), chip_radius - 0.5,
                              chip_radius - 0.5);
        } else if (ink.fill.isValid()) {
            p.setPen(Qt::NoPen);
            p.setBrush(ink.fill);
            p.drawRoundedRect(r, chip_radius, chip_radius);
        }
        // The lead: an icon, a label's colour dot or the avatars.
        const qreal x = r.left() + chip.pad;
        if (chip.icon != nullptr) {
            draw_icon(p, chip.icon, ink.text, QPointF(x, r.center().y() - icon_size / 2.0));
        } else if (chip.kind == ChipKind::Label) {
            // The `continue` also skips this chip's text.
            if (chip.index >= card.labels.size()) {
                continue;  // a layout of other data; never read past the labels
            }
            if (const auto colour = card.labels[chip.index].color) {
                p.setPen(Qt::NoPen);
                p.setBrush(board_tile::to_qcolor(*colour));
                p.drawEllipse(QRectF(x, r.center().y() - dot / 2.0, dot, dot));
            }
        } else if (chip.kind == ChipKind::Assignees) {
            const QColor on_fill = platform::theme::to_qcolor(tokens.on_fill);
            const std::size_t n = std::min(card.assignees.size(), shown_people);
            for (std::size_t i = 0; i < n; ++i) {
                const qreal ax = x + static_cast<qreal>(i) * (avatar_size - avatar_overlap);
                // The ring uses the plain card background, not the hover or selection colour.
                draw_avatar(p, QRectF(ax, r.top(), avatar_size, avatar_size), card.assignees[i],
                            card_bg, on_fill);
            }
        }
        if (!chip.text.isEmpty()) {
            // The text starts after the lead and ends at the chip's right padding.
            const qreal tx = x + chip.lead;
            draw_line(p, QRectF(tx, r.top(), r.right() - chip.pad - tx, r.height()),
                      font(12, chip.weight), ink.text, chip.text);
        }
    }
    p.restore();
}

QString due_label(const ticket_card::Due& due) {
    return due.overdue ? QStringLiteral("Due %1, overdue").arg(due.text)
                       : QStringLiteral("Due %1").arg(due.text);
}

QString claim_label(const ticket_card::Claim& claim) {
    return claim.agent ? QStringLiteral("Claimed by %1, an AI agent").arg(claim.name)
                       : QStringLiteral("Claimed by %1").arg(claim.name);
}

QString checklist_label(const ticket_card::Progress& progress) {
    return QStringLiteral("%1 of %2 checklist items done").arg(progress.done).arg(progress.total);
}

QString comments_label(std::uint64_t count) {
    // One comment is singular; every other count, including 0, is plural.
    return count == 1 ? QStringLiteral("1 comment") : QStringLiteral("%1 comments").arg(count);
}

// Names every assignee, not just the ones drawn as avatars.
QString assignees_label(const std::vector<ticket_card::Person>& people) {
    QStringList names;
    names.reserve(static_cast<qsizetype>(people.size()));
    for (const auto& person : people) {
        names.push_back(person.name);
    }
    return QStringLiteral("Assigned to %1").arg(names.join(QStringLiteral(", ")));
}

QString label_label(const ticket_card::Label& label) {
    return QStringLiteral("Label %1").arg(label.name);
}

QString more_labels_label(std::size_t count) {
    return count == 1 ? QStringLiteral("1 more label")
                      : QStringLiteral("%1 more labels").arg(count);
}

QString priority_short(Priority priority) {
    switch (priority) {
        case Priority::Critical:
            return QStringLiteral("Critical");
        case Priority::High:
            return QStringLiteral("High");
        case Priority::Medium:
            return QStringLiteral("Medium");
        case Priority::Low:
            return QStringLiteral("Low");
    }
    // An out-of-range value gives an empty string, so its chip has no text.
    return {};
}

QString priority_label(Priority priority) {
    return QStringLiteral("%1 priority").arg(priority_short(priority));
}

// Says what each part stands for, reading the card rather than the part's elided text. A label's
// index past the card's labels gives an empty phrase.
QString spoken(const Card& card, const Part& part) {
    switch (part.kind) {
        case ChipKind::Key:
            return card.key.value_or(QString());
        case ChipKind::Priority:
            return card.priority ? priority_label(*card.priority) : QString();
        case ChipKind::Due:
            return card.due ? due_label(*card.due) : QString();
        case ChipKind::Label:
            return part.index < card.labels.size() ? label_label(card.labels[part.index])
                                                   : QString();
        case ChipKind::MoreLabels:
            // The hidden label count is worked out again here in the same way as in `parts`.
            return more_labels_label(card.labels.size() -
                                     std::min(card.labels.size(), shown_labels));
        case ChipKind::Claim:
            return card.claim ? claim_label(*card.claim) : QString();
        case ChipKind::Checklist:
            return card.checklist ? checklist_label(*card.checklist) : QString();
        case ChipKind::Comments:
            return card.comments ? comments_label(*card.comments) : QString();
        case ChipKind::Assignees:
            return assignees_label(card.assignees);
    }
    return {};
}

// Phrases follow the painted order of the parts and are joined with commas.
QString description(const Card& card) {
    QStringList said;
    for (const Part& part : parts(card)) {
        said.push_back(spoken(card, part));
    }
    return said.join(QStringLiteral(", "));
}

}  // namespace mirl_desktop::views::board::card_paint
