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

namespace mirl_desktop::board::card_paint {

using ticket_card::Card;
using ticket_card::Priority;

namespace {

constexpr int border = 1;
constexpr int pad_top = 10;
constexpr int pad_side = 12;
constexpr int pad_bottom = 12;
constexpr int row_gap = 6;  // between the card's rows and between chips
constexpr int chip_pad = 6;
constexpr int chip_pad_narrow = 2;
constexpr int chip_inner_gap = 4;
constexpr int chip_radius = 6;
constexpr int card_radius = 10;
constexpr qreal label_max = 132;
constexpr qreal claim_max = 140;
constexpr int dot = 8;
constexpr int avatar_overlap = 6;
constexpr int more_people_gap = 4;
constexpr std::size_t shown_labels = 3;
constexpr std::size_t shown_people = 3;

QColor with_alpha(QColor c, qreal alpha) {
    c.setAlphaF(static_cast<float>(alpha));
    return c;
}

// Control characters would draw as boxes; a title is one paragraph.
QString printable(const QString& text) {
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
    return "icons/minus.svg";
}

QColor priority_colour(Priority p, bool dark) {
    const auto level = static_cast<std::uint8_t>(4 - static_cast<int>(p));
    return theme::to_qcolor(theme::priority_color(level, dark));
}

// The chip's width for an icon and a text within `max` (text elided to fit).
struct Fitted {
    qreal width;
    QString text;
};
Fitted fit_chip(const QFont& f, const QString& text, qreal lead, qreal pad, qreal max) {
    const qreal fixed = 2 * pad + lead;
    qreal w = fixed + text_width(f, text);
    if (w <= max) {
        return {w, text};
    }
    const QString cut = QFontMetricsF(f).elidedText(text, Qt::ElideRight, max - fixed);
    return {max, cut};
}

}  // namespace

std::vector<QString> wrap_title(const QString& title, qreal width) {
    std::vector<QString> lines;
    const QString text = printable(title);
    QTextLayout tl(text, font(14, 500));
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    tl.setTextOption(option);
    tl.beginLayout();
    for (QTextLine line = tl.createLine(); line.isValid(); line = tl.createLine()) {
        line.setLineWidth(std::max<qreal>(1, width));
        lines.push_back(text.mid(line.textStart(), line.textLength()));
    }
    tl.endLayout();
    if (lines.empty()) {
        lines.emplace_back();
    }
    return lines;
}

namespace {

void draw_icon(QPainter& p, const char* path, const QColor& tint, QPointF top_left) {
    const qreal ratio = p.device() != nullptr ? p.device()->devicePixelRatioF() : 1.0;
    const QPixmap pm = ui::icon_pixmap(QLatin1String(path), tint, icon_size, ratio);
    p.drawPixmap(QRectF(top_left, QSizeF(icon_size, icon_size)), pm, QRectF(pm.rect()));
}

void draw_line(QPainter& p, const QRectF& box, const QFont& f, const QColor& c, const QString& text,
               Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter) {
    p.setFont(f);
    p.setPen(c);
    p.drawText(box, static_cast<int>(align | Qt::TextSingleLine), text);
}

// An icon and a text side by side inside a chip's padding.
void draw_icon_text(QPainter& p, const QRectF& chip, qreal pad, const char* icon, const QFont& f,
                    const QColor& c, const QString& text) {
    const qreal x = chip.left() + pad;
    draw_icon(p, icon, c, QPointF(x, chip.center().y() - icon_size / 2.0));
    const qreal tx = x + icon_size + chip_inner_gap;
    draw_line(p, QRectF(tx, chip.top(), chip.right() - pad - tx, chip.height()), f, c, text);
}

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
    QFont f(theme::current().font_family);
    f.setPixelSize(pixel_size);
    f.setWeight(static_cast<QFont::Weight>(weight));
    return f;
}

Layout layout(const Card& card, int width, std::optional<int> rename_height) {
    Layout out;
    out.width = width;
    const qreal left = border + pad_side;
    const qreal inner = std::max(0, width - 2 * (border + pad_side));
    qreal y = border + pad_top;

    const QFont small = font(12, 400);
    const QFont small_medium = font(12, 500);
    if (card.key) {
        const qreal w = text_width(small_medium, *card.key);
        out.key_rect = QRectF(left, y, w, top_row_height);
    }
    if (card.priority) {
        const qreal w = 2 * chip_pad + icon_size + chip_inner_gap +
                        text_width(small_medium, priority_short(*card.priority));
        out.priority_rect = QRectF(left + inner - w, y, w, chip_height);
    }
    y += top_row_height + row_gap;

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
        Chip chip;
        qreal width;
        qreal height;
    };
    std::vector<Item> items;
    auto add = [&](ChipKind kind, qreal w, QString text, qreal h = chip_height,
                   std::size_t index = 0) {
        items.push_back({Chip{kind, {}, std::move(text), index}, w, h});
    };
    const qreal icon_lead = icon_size + chip_inner_gap;
    if (card.due) {
        const QFont f = card.due->overdue ? small_medium : small;
        add(ChipKind::Due, 2 * chip_pad + icon_lead + text_width(f, card.due->text),
            card.due->text);
    }
    for (std::size_t i = 0; i < std::min(card.labels.size(), shown_labels); ++i) {
        const auto& label = card.labels[i];
        const qreal lead = label.color ? dot + chip_inner_gap : 0;
        const Fitted fitted = fit_chip(small, printable(label.name), lead, chip_pad, label_max);
        add(ChipKind::Label, fitted.width, fitted.text, chip_height, i);
    }
    if (card.labels.size() > shown_labels) {
        const QString more = QStringLiteral("+%1").arg(card.labels.size() - shown_labels);
        add(ChipKind::MoreLabels, text_width(small, more), more);
    }
    if (card.claim) {
        const Fitted fitted =
            fit_chip(small, printable(card.claim->name), icon_lead, chip_pad, claim_max);
        add(ChipKind::Claim, fitted.width, fitted.text);
    }
    if (card.checklist) {
        const QString text =
            QStringLiteral("%1/%2").arg(card.checklist->done).arg(card.checklist->total);
        add(ChipKind::Checklist, 2 * chip_pad_narrow + icon_lead + text_width(small, text), text);
    }
    if (card.comments) {
        const QString text = QString::number(*card.comments);
        add(ChipKind::Comments, 2 * chip_pad_narrow + icon_lead + text_width(small, text), text);
    }
    if (!card.assignees.empty()) {
        const std::size_t n = std::min(card.assignees.size(), shown_people);
        qreal w = avatar_size + static_cast<qreal>(n - 1) * (avatar_size - avatar_overlap);
        QString more;
        if (card.assignees.size() > shown_people) {
            more = QStringLiteral("+%1").arg(card.assignees.size() - shown_people);
            w += more_people_gap + text_width(small, more);
        }
        add(ChipKind::Assignees, w, more, avatar_size);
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
                line_height = std::max(line_height, items[i].height);
            }
            qreal x = left;
            for (std::size_t i = line_start; i < end; ++i) {
                Item& item = items[i];
                if (item.chip.kind == ChipKind::Assignees) {
                    x = std::max(x, left + inner - item.width);
                }
                item.chip.rect =
                    QRectF(x, y + (line_height - item.height) / 2, item.width, item.height);
                x += item.width + row_gap;
                out.chips.push_back(std::move(item.chip));
            }
            y += line_height;
            line_start = end;
            if (line_start < items.size()) {
                y += row_gap;
            }
        }
    }
    y += pad_bottom + border;
    out.height = static_cast<int>(std::ceil(y));
    return out;
}

qreal title_char_width() {
    return QFontMetricsF(font(14, 500)).averageCharWidth();
}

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
    const qreal icon_lead = icon_size + chip_inner_gap;
    qreal chips = 0;
    int count = 0;
    const auto add = [&](qreal w) {
        chips += (count > 0 ? row_gap : 0) + w;
        ++count;
    };
    if (card.due) {
        add(2 * chip_pad + icon_lead + small * static_cast<qreal>(card.due->text.size()));
    }
    for (std::size_t i = 0; i < std::min(card.labels.size(), shown_labels); ++i) {
        const auto& label = card.labels[i];
        const qreal lead = label.color ? dot + chip_inner_gap : 0;
        add(std::min(label_max,
                     2 * chip_pad + lead + small * static_cast<qreal>(label.name.size())));
    }
    if (card.labels.size() > shown_labels) {
        add(3 * small);
    }
    if (card.claim) {
        add(std::min(claim_max, 2 * chip_pad + icon_lead +
                                    small * static_cast<qreal>(card.claim->name.size())));
    }
    if (card.checklist) {
        add(2 * chip_pad_narrow + icon_lead + 4 * small);
    }
    if (card.comments) {
        add(2 * chip_pad_narrow + icon_lead + 2 * small);
    }
    if (!card.assignees.empty()) {
        const std::size_t n = std::min(card.assignees.size(), shown_people);
        add(avatar_size + static_cast<qreal>(n - 1) * (avatar_size - avatar_overlap) +
            (card.assignees.size() > shown_people ? more_people_gap + 2 * small : 0));
    }
    if (count > 0) {
        const qreal lines = std::max<qreal>(1, std::ceil(chips / std::max<qreal>(1, inner)));
        const int first = card.assignees.empty() ? chip_height : avatar_size;
        y += row_gap + first + (lines - 1) * (chip_height + row_gap);
    }
    y += pad_bottom + border;
    out.height = static_cast<int>(std::ceil(y));
    return out;
}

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

void paint(QPainter& p, QPointF origin, const Card& card, const Layout& at, Look look) {
    const theme::Theme& th = theme::current();
    const theme::Tokens tokens = theme::tokens_for(th.dark);
    const QColor text = th.color(theme::Role::Foreground);
    const QColor muted = th.color(theme::Role::MutedForeground);
    const QColor card_bg = theme::to_qcolor(tokens.card_bg);

    p.save();
    p.translate(origin);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    const QRectF box(0, 0, at.width, at.height);
    paint_shadow(p, box, card_radius, QPointF(0, 1), 2, 0, 0.05);
    QColor bg = card_bg;
    QColor edge = theme::to_qcolor(tokens.card_border);
    if (look.selected) {
        bg = theme::to_qcolor(tokens.accent_bg);
        edge = th.color(theme::Role::Ring);
    } else if (look.hovered) {
        bg = theme::to_qcolor(tokens.card_hover_bg);
        edge = theme::to_qcolor(tokens.card_hover_border);
    }
    p.setPen(QPen(edge, border));
    p.setBrush(bg);
    const qreal half = border / 2.0;
    p.drawRoundedRect(box.adjusted(half, half, -half, -half), card_radius - half,
                      card_radius - half);
    // Content stays inside the padding, clear of the corners; a plain clip
    // keeps an overflowing chip in the card at a fraction of a path's cost.
    p.setClipRect(box, Qt::IntersectClip);

    const QFont small = font(12, 400);
    const QFont small_medium = font(12, 500);
    if (card.key) {
        draw_line(p, at.key_rect, small_medium, muted, *card.key);
    }
    if (card.priority) {
        const QColor c = priority_colour(*card.priority, th.dark);
        p.setPen(Qt::NoPen);
        p.setBrush(with_alpha(c, th.dark ? 0.16 : 0.12));
        p.drawRoundedRect(at.priority_rect, chip_radius, chip_radius);
        draw_icon_text(p, at.priority_rect, chip_pad, priority_icon(*card.priority), small_medium,
                       c, priority_short(*card.priority));
    }
    if (!at.title_lines.empty()) {
        p.setFont(font(14, 500));
        p.setPen(text);
        qreal y = at.title_rect.top();
        for (const QString& line : at.title_lines) {
            p.drawText(QRectF(at.title_rect.left(), y, at.title_rect.width(), title_line_height),
                       Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, line);
            y += title_line_height;
        }
    }

    for (const Chip& chip : at.chips) {
        const QRectF r = chip.rect;
        switch (chip.kind) {
            case ChipKind::Due: {
                const bool late = card.due && card.due->overdue;
                const QColor danger = th.color(theme::Role::Danger);
                p.setPen(Qt::NoPen);
                p.setBrush(late ? with_alpha(danger, 0.14) : th.color(theme::Role::Secondary));
                p.drawRoundedRect(r, chip_radius, chip_radius);
                draw_icon_text(p, r, chip_pad, "icons/calendar-days.svg",
                               late ? small_medium : small, late ? danger : muted, chip.text);
                break;
            }
            case ChipKind::Label: {
                if (chip.index >= card.labels.size()) {
                    break;  // a layout of other data; never read past the labels
                }
                const auto& label = card.labels[chip.index];
                p.setPen(QPen(theme::to_qcolor(tokens.card_border), 1));
                p.setBrush(Qt::NoBrush);
                p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), chip_radius - 0.5,
                                  chip_radius - 0.5);
                qreal x = r.left() + chip_pad;
                if (label.color) {
                    p.setPen(Qt::NoPen);
                    p.setBrush(board_tile::to_qcolor(*label.color));
                    p.drawEllipse(QRectF(x, r.center().y() - dot / 2.0, dot, dot));
                    x += dot + chip_inner_gap;
                }
                draw_line(p, QRectF(x, r.top(), r.right() - chip_pad - x, r.height()), small, muted,
                          chip.text);
                break;
            }
            case ChipKind::MoreLabels:
                draw_line(p, r, small, muted, chip.text);
                break;
            case ChipKind::Claim: {
                p.setPen(Qt::NoPen);
                p.setBrush(theme::to_qcolor(tokens.accent_bg));
                p.drawRoundedRect(r, chip_radius, chip_radius);
                const bool agent = card.claim && card.claim->agent;
                draw_icon_text(p, r, chip_pad, agent ? "icons/bot.svg" : "icons/lock.svg", small,
                               text, chip.text);
                break;
            }
            case ChipKind::Checklist: {
                const bool complete =
                    card.checklist && card.checklist->done == card.checklist->total;
                draw_icon_text(p, r, chip_pad_narrow, "icons/square-check-big.svg", small,
                               complete ? th.color(theme::Role::Success) : muted, chip.text);
                break;
            }
            case ChipKind::Comments:
                draw_icon_text(p, r, chip_pad_narrow, "icons/message-square.svg", small, muted,
                               chip.text);
                break;
            case ChipKind::Assignees: {
                const QColor ink = theme::to_qcolor(tokens.on_fill);
                qreal x = r.left();
                const std::size_t n = std::min(card.assignees.size(), shown_people);
                for (std::size_t i = 0; i < n; ++i) {
                    draw_avatar(p, QRectF(x, r.top(), avatar_size, avatar_size), card.assignees[i],
                                card_bg, ink);
                    x += avatar_size - avatar_overlap;
                }
                if (!chip.text.isEmpty()) {
                    x += avatar_overlap + more_people_gap;
                    draw_line(p, QRectF(x, r.top(), r.right() - x, r.height()), small, muted,
                              chip.text);
                }
                break;
            }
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
    return count == 1 ? QStringLiteral("1 comment") : QStringLiteral("%1 comments").arg(count);
}

QString assignees_label(const std::vector<ticket_card::Person>& people) {
    QStringList names;
    names.reserve(static_cast<qsizetype>(people.size()));
    for (const auto& person : people) {
        names.push_back(person.name);
    }
    return QStringLiteral("Assigned to %1").arg(names.join(QStringLiteral(", ")));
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
    return {};
}

QString priority_label(Priority priority) {
    return QStringLiteral("%1 priority").arg(priority_short(priority));
}

QString description(const Card& card) {
    QStringList parts;
    if (card.priority) {
        parts.push_back(priority_label(*card.priority));
    }
    if (card.due) {
        parts.push_back(due_label(*card.due));
    }
    if (card.claim) {
        parts.push_back(claim_label(*card.claim));
    }
    if (card.checklist) {
        parts.push_back(checklist_label(*card.checklist));
    }
    if (card.comments) {
        parts.push_back(comments_label(*card.comments));
    }
    if (!card.assignees.empty()) {
        parts.push_back(assignees_label(card.assignees));
    }
    return parts.join(QStringLiteral(", "));
}

}  // namespace mirl_desktop::board::card_paint
