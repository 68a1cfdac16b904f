/*
 * Packs dragged tickets and lists into compact JSON under a MIME type tagged with this process,
 * reads them back, paints the floating previews and turns a drop into a move index. The four
 * public payload functions share `encode` and `decode`. A reader gives none when the format is
 * missing, the JSON is not an object or `id` is not a string. Both previews are painted into a
 * transparent pixmap from `blank`, in logical pixels at the given device ratio, with the current
 * theme. `drop_index` works on ids alone.
 */
#include "views/board/drag.hpp"

#include <QCoreApplication>
#include <QFontMetricsF>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "platform/theme.hpp"
#include "views/board/card_paint.hpp"

namespace mirl_desktop::views::board::drag {

namespace {

// One type per payload kind, tagged with this process so that only its own
// drags are understood.
QString mime_type(const char* kind) {
    return QStringLiteral("application/x-mirl-%1-%2")
        .arg(QLatin1String(kind))
        .arg(QCoreApplication::applicationPid());
}

QMimeData* encode(const char* kind, const QJsonObject& object) {
    // The caller owns the returned object.
    auto* mime = new QMimeData;
    mime->setData(mime_type(kind), QJsonDocument(object).toJson(QJsonDocument::Compact));
    return mime;
}

std::optional<QJsonObject> decode(const char* kind, const QMimeData* mime) {
    // A null pointer or a missing format gives none, so a drag of another kind or from another
    // process is ignored here.
    if (!mime || !mime->hasFormat(mime_type(kind))) {
        return std::nullopt;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(mime->data(mime_type(kind)));
    // Bytes that do not parse, or that parse to an array or scalar, give none just like a missing
    // format.
    if (!doc.isObject()) {
        return std::nullopt;
    }
    return doc.object();
}

}  // namespace

QMimeData* ticket_mime(const DraggedTicket& ticket) {
    QJsonObject object{{QStringLiteral("id"), ticket.id}, {QStringLiteral("title"), ticket.title}};
    // The key is written only when present, and `ticket_from` reads an absent key back as none.
    if (ticket.key) {
        object.insert(QStringLiteral("key"), *ticket.key);
    }
    return encode("ticket", object);
}

QMimeData* list_mime(const DraggedList& list) {
    return encode("list", QJsonObject{{QStringLiteral("id"), list.id},
                                      {QStringLiteral("title"), list.title}});
}

std::optional<DraggedTicket> ticket_from(const QMimeData* mime) {
    const auto object = decode("ticket", mime);
    // Only `id` is required: a missing or non-string title decodes to an empty string through
    // `toString`.
    if (!object || !(*object)[QStringLiteral("id")].isString()) {
        return std::nullopt;
    }
    DraggedTicket ticket{(*object)[QStringLiteral("id")].toString(), std::nullopt,
                         (*object)[QStringLiteral("title")].toString()};
    // A key that is not a string is dropped, leaving the ticket without one.
    if ((*object)[QStringLiteral("key")].isString()) {
        ticket.key = (*object)[QStringLiteral("key")].toString();
    }
    return ticket;
}

std::optional<DraggedList> list_from(const QMimeData* mime) {
    const auto object = decode("list", mime);
    if (!object || !(*object)[QStringLiteral("id")].isString()) {
        return std::nullopt;
    }
    return DraggedList{(*object)[QStringLiteral("id")].toString(),
                       (*object)[QStringLiteral("title")].toString()};
}

namespace {

constexpr int ticket_width = 260;
constexpr int list_width = 200;
constexpr int max_title_lines = 8;

// A transparent pixmap holding a box of `box` logical size plus the margin.
QPixmap blank(QSize box, qreal pixel_ratio) {
    // A ratio of zero or below falls back to 1, so the pixmap never gets an empty or negative
    // size.
    const qreal ratio = pixel_ratio > 0 ? pixel_ratio : 1.0;
    const QSize logical = box + QSize(2 * preview_margin, 2 * preview_margin);
    // The physical size is the logical size times the ratio. At ratio 2, a 260 by 100 box grows to
    // 292 by 132 with the margin, then 584 by 264 pixels. Setting the ratio keeps all painting in
    // logical coordinates.
    QPixmap pixmap((QSizeF(logical) * ratio).toSize());
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

}  // namespace

QPixmap ticket_preview(const DraggedTicket& ticket, qreal pixel_ratio) {
    namespace cp = card_paint;
    const platform::theme::Theme& th = platform::theme::current();
    constexpr int border = 2;
    constexpr int pad_side = cp::card_pad_side;
    constexpr int pad_top = cp::card_pad_top;
    constexpr int pad_bottom = cp::card_pad_bottom;
    constexpr int gap = cp::card_row_gap;
    constexpr int line = cp::title_line_height;
    // Text width is the card width less the border and side padding on both sides.
    const int inner = ticket_width - 2 * (border + pad_side);

    const QFont key_font = cp::font(12, 500);
    const QFont title_font = cp::font(14, 500);
    const int key_height = static_cast<int>(std::ceil(QFontMetricsF(key_font).height()));
    // A title of any length stays a preview, not a wall of text.
    std::vector<QString> lines = cp::wrap_title(ticket.title, inner);
    // Beyond eight wrapped lines, the eighth gets " …" and is elided back to the text width, so
    // the cut still shows when that line was full. Lines nine and on are dropped.
    if (lines.size() > max_title_lines) {
        QString last = lines[max_title_lines - 1] + QStringLiteral(" …");
        lines.resize(max_title_lines);
        lines.back() = QFontMetricsF(title_font).elidedText(last, Qt::ElideRight, inner);
    }
    // Each title line adds one fixed line height; a key adds its font height plus the row gap
    // above the title.
    int height = border + pad_top + static_cast<int>(lines.size()) * line + pad_bottom + border;
    if (ticket.key) {
        height += key_height + gap;
    }

    QPixmap pixmap = blank(QSize(ticket_width, height), pixel_ratio);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setOpacity(0.95);
    const QRectF box(preview_margin, preview_margin, ticket_width, height);
    // Both shadows spread past the box into the transparent margin, which is why `blank` adds it
    // on every side.
    cp::paint_shadow(p, box, cp::card_radius, QPointF(0, 10), 15, -3, 0.1);
    cp::paint_shadow(p, box, cp::card_radius, QPointF(0, 4), 6, -4, 0.1);
    p.setPen(QPen(th.color(platform::theme::Role::Ring), border));
    p.setBrush(platform::theme::to_qcolor(platform::theme::tokens_for(th.dark).card_bg));
    // A pen straddles its path, so the box is inset by half the border and the radius reduced to
    // match. The stroke then lies inside the box with its outer curve at the card radius.
    const qreal half = border / 2.0;
    p.drawRoundedRect(box.adjusted(half, half, -half, -half), cp::card_radius - half,
                      cp::card_radius - half);

    qreal y = box.top() + border + pad_top;
    const qreal x = box.left() + border + pad_side;
    if (ticket.key) {
        p.setFont(key_font);
        p.setPen(th.color(platform::theme::Role::MutedForeground));
        p.drawText(QRectF(x, y, inner, key_height),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   QFontMetricsF(key_font).elidedText(*ticket.key, Qt::ElideRight, inner));
        y += key_height + gap;
    }
    p.setFont(title_font);
    p.setPen(th.color(platform::theme::Role::Foreground));
    for (const QString& text : lines) {
        p.drawText(QRectF(x, y, inner, line), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   text);
        y += line;
    }
    return pixmap;
}

QPixmap list_preview(const DraggedList& list, qreal pixel_ratio) {
    namespace cp = card_paint;
    const platform::theme::Theme& th = platform::theme::current();
    constexpr int border = 1;
    constexpr int pad_side = 10;
    constexpr int pad_block = 6;
    constexpr int line = 20;
    // One line plus border and block padding top and bottom: 2 × (1 + 6) + 20 = 34. The text width
    // is 200 − 2 × 11 = 178.
    const int height = 2 * (border + pad_block) + line;
    const int inner = list_width - 2 * (border + pad_side);

    QPixmap pixmap = blank(QSize(list_width, height), pixel_ratio);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRectF box(preview_margin, preview_margin, list_width, height);
    cp::paint_shadow(p, box, th.radius, QPointF(0, 4), 6, -1, 0.1);
    cp::paint_shadow(p, box, th.radius, QPointF(0, 2), 4, -2, 0.1);
    p.setPen(QPen(th.color(platform::theme::Role::Ring), border));
    p.setBrush(th.color(platform::theme::Role::Secondary));
    p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), th.radius - 0.5, th.radius - 0.5);
    const QFont f = cp::font(14, 600);
    p.setFont(f);
    p.setPen(th.color(platform::theme::Role::Foreground));
    p.drawText(QRectF(box.left() + border + pad_side, box.top() + border + pad_block, inner, line),
               Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               QFontMetricsF(f).elidedText(list.title, Qt::ElideRight, inner));
    return pixmap;
}

std::optional<std::size_t> drop_index(const std::vector<QString>& ids, const QString& dragged,
                                      const std::optional<QString>& before) {
    // Dropping an item before itself is never a move.
    if (before && *before == dragged) {
        return std::nullopt;
    }
    std::optional<std::size_t> own;
    std::optional<std::size_t> target;
    std::size_t rest = 0;
    // Every copy of `dragged` is skipped, and `own` keeps the first. `rest` counts the others, so
    // at `before` it equals that id's index once `dragged` is out. With [a, b, c, d], dragging b
    // before d: own 1, target 2, result 2, giving a c b d. Dragging b before c gives target 1,
    // equal to own, so none.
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
    // A missing or unmatched `before` means the end, the count without `dragged`. When `dragged`
    // is absent, `own` is none and no index counts as staying put.
    const std::size_t idx = target.value_or(rest);
    if (own && *own == idx) {
        return std::nullopt;
    }
    return idx;
}

}  // namespace mirl_desktop::views::board::drag
