/*
 * Carries tickets and lists through drag and drop as compact JSON in mime data, and works out
 * where a dropped item lands. Encoding writes one object under a type named for the payload kind
 * and this process. Decoding turns down data without that type, data that is not a JSON object,
 * and objects whose id is not a string. drop_index does not use mime data: it takes the ids of the
 * target sequence and gives the index the dragged item gets once it is removed from that sequence.
 */
#include "board/drag.hpp"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <algorithm>

namespace mirl_desktop::board::drag {

namespace {

// One type per payload kind, tagged with this process so that only its own
// drags are understood.
QString mime_type(const char* kind) {
    return QStringLiteral("application/x-mirl-%1-%2")
        .arg(QLatin1String(kind))
        .arg(QCoreApplication::applicationPid());
}

// Returns a new object that the caller owns; QDrag::setMimeData takes it over.
QMimeData* encode(const char* kind, const QJsonObject& object) {
    auto* mime = new QMimeData;
    mime->setData(mime_type(kind), QJsonDocument(object).toJson(QJsonDocument::Compact));
    return mime;
}

std::optional<QJsonObject> decode(const char* kind, const QMimeData* mime) {
    if (!mime || !mime->hasFormat(mime_type(kind))) {
        return std::nullopt;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(mime->data(mime_type(kind)));
    if (!doc.isObject()) {
        return std::nullopt;
    }
    return doc.object();
}

}  // namespace

// Counts only the ids other than the dragged one, so the index is a position in the sequence
// without it. Example: with ids a,b,c,d, dragging b before d gives 2 (a,c,b,d); before c gives 1,
// b's own place, so nullopt and no move; no before, or a before that is absent, gives the end, 3.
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

QMimeData* ticket_mime(const DraggedTicket& ticket) {
    QJsonObject object{{QStringLiteral("id"), ticket.id}, {QStringLiteral("title"), ticket.title}};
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
    // A missing title reads as an empty string, and a key is kept only when it is a string.
    if (!object || !(*object)[QStringLiteral("id")].isString()) {
        return std::nullopt;
    }
    DraggedTicket ticket{(*object)[QStringLiteral("id")].toString(), std::nullopt,
                         (*object)[QStringLiteral("title")].toString()};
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

// Placeholders until the previews are drawn.
QPixmap ticket_preview(const DraggedTicket&, qreal) {
    return {};
}
QPixmap list_preview(const DraggedList&, qreal) {
    return {};
}

}  // namespace mirl_desktop::board::drag
