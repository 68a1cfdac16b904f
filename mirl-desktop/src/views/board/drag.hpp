// Dragging tickets and lists: the payloads, their wire form inside this
// process, the floating previews and the rule that turns a drop position into
// the index of a move.
#pragma once

#include <QPixmap>
#include <QString>
#include <cstddef>
#include <optional>
#include <vector>

class QMimeData;

namespace mirl_desktop::views::board::drag {

struct DraggedTicket {
    QString id;
    std::optional<QString> key;
    QString title;
    friend bool operator==(const DraggedTicket&, const DraggedTicket&) = default;
};

struct DraggedList {
    QString id;
    QString title;
    friend bool operator==(const DraggedList&, const DraggedList&) = default;
};

// The payloads travel under private MIME types tagged with this process, so
// a drag from another program (or another run) is never taken for one.
QMimeData* ticket_mime(const DraggedTicket& ticket);
QMimeData* list_mime(const DraggedList& list);
std::optional<DraggedTicket> ticket_from(const QMimeData* mime);
std::optional<DraggedList> list_from(const QMimeData* mime);

// Each preview has a transparent margin of this many logical pixels around
// its box, where its shadows fall.
inline constexpr int preview_margin = 16;

// The previews drawn under the pointer, for the current theme mode, at the
// given device pixel ratio.
QPixmap ticket_preview(const DraggedTicket& ticket, qreal pixel_ratio = 1.0);
QPixmap list_preview(const DraggedList& list, qreal pixel_ratio = 1.0);

// The position of `dragged` in `ids` once it is taken out, placed before
// `before` (at the end when `before` is none or not found); none when the
// drop would leave it where it is. Ids compare byte for byte.
std::optional<std::size_t> drop_index(const std::vector<QString>& ids, const QString& dragged,
                                      const std::optional<QString>& before);

}  // namespace mirl_desktop::views::board::drag
