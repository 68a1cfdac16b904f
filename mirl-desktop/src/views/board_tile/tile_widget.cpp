/*
 * Paints board tiles and hosts one tile in a widget. paint_tile draws either a white logo frame
 * bordered in the tile's colour or the coloured square with its glyph, all clipped to the rounded
 * square. TileWidget holds a BoardTile, asks its LogoCache for the logo on every paint, and
 * repaints when the cache reports an outcome for the logo key its tile uses. Changing the cache
 * rewires that signal, so only the current cache triggers repaints.
 */
#include "views/board_tile/tile_widget.hpp"

#include <QGuiApplication>
#include <QPainterPath>
#include <cmath>

#include "platform/theme.hpp"
#include "ui/icons.hpp"
#include "views/board_tile/logos.hpp"

namespace mirl_desktop::views::board_tile {

namespace {

void draw_text(QPainter& painter, const QRectF& square, const QString& text, int pixel_size,
               int weight, const QColor& color) {
    // Empty text, as from a title without a letter, draws nothing over the colour.
    if (text.isEmpty()) {
        return;
    }
    // A tiny tile can round the pixel size to 0; it is raised to 1.
    painter.setFont(platform::theme::sized_font(painter.font(), std::max(1, pixel_size),
                                                static_cast<QFont::Weight>(weight)));
    painter.setPen(color);
    painter.drawText(square, Qt::AlignCenter, text);
}

}  // namespace

void paint_tile(QPainter& painter, QPointF origin, const BoardTile& tile, const QImage* logo) {
    const float s = tile.size;
    const Metrics m = metrics(s);
    const QRectF square(origin, QSizeF(s, s));
    // Saved here and restored on both return paths, so the clip, pen, brush and hints do not leak
    // into the caller's painter.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(square, m.radius, m.radius);
    // Clipping to the rounded shape keeps the logo's corners and the border inside the tile's
    // curve.
    painter.setClipPath(shape);

    if (logo != nullptr) {
        painter.fillPath(shape, Qt::white);
        painter.setPen(QPen(to_qcolor(tile.color), 1.0));
        painter.setBrush(Qt::NoBrush);
        // A one-pixel stroke centred on the edge would be half clipped away; insetting by half a
        // pixel and shrinking the radius to match keeps the whole line inside, with the radius
        // never below 0.
        const QRectF border = square.adjusted(0.5, 0.5, -0.5, -0.5);
        painter.drawRoundedRect(border, std::max(0.0, m.radius - 0.5),
                                std::max(0.0, m.radius - 0.5));
        // A null image is a logo that did not decode: the frame stays empty.
        if (!logo->isNull()) {
            // Scaled to fit the logo square keeping its aspect: a 48×24 image in an 18 px square
            // draws at 18×9, centred.
            QSizeF fit = QSizeF(logo->size()).scaled(QSizeF(m.logo, m.logo), Qt::KeepAspectRatio);
            QRectF target(QPointF(0, 0), fit);
            target.moveCenter(square.center());
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.drawImage(target, *logo);
        }
        painter.restore();
        return;
    }

    painter.fillPath(shape, to_qcolor(tile.color));
    const QColor ink = to_qcolor(glyph_color(tile.color));
    std::visit(
        [&](const auto& g) {
            using G = std::decay_t<decltype(g)>;
            if constexpr (std::is_same_v<G, IconGlyph>) {
                // The icon is rendered at the device's pixel ratio so it stays sharp on dense
                // screens; a painter with no device uses 1.
                const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
                const QPixmap pixmap = ui::icon_pixmap(icon_asset(g.icon), ink, m.icon, ratio);
                QRectF target(QPointF(0, 0), QSizeF(m.icon, m.icon));
                target.moveCenter(square.center());
                painter.drawPixmap(target, pixmap, QRectF(pixmap.rect()));
            } else if constexpr (std::is_same_v<G, EmojiGlyph>) {
                draw_text(painter, square, g.text, m.emoji, QFont::Normal, ink);
            } else {
                draw_text(painter, square, g.text, m.letter, QFont::ExtraBold, ink);
            }
        },
        tile.glyph);
    painter.restore();
}

TileWidget::TileWidget(LogoCache* logos, QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    // Going through set_logos connects the changed signal the same way a later change of cache
    // does.
    set_logos(logos);
}

void TileWidget::set_logos(LogoCache* logos) {
    if (logos_ == logos) {
        return;
    }
    if (logos_ != nullptr) {
        // Dropping every connection from the old cache stops its outcomes from repainting this
        // tile.
        disconnect(logos_, nullptr, this, nullptr);
    }
    logos_ = logos;
    if (logos_ != nullptr) {
        connect(logos_, &LogoCache::changed, this, &TileWidget::on_logo);
    }
    update();
}

void TileWidget::set_tile(BoardTile tile) {
    tile_ = std::move(tile);
    // Computed once here so on_logo compares keys without reparsing the address on every signal.
    logo_key_ = tile_.logo_url ? logo_key(*tile_.logo_url) : QString();
    // The float edge rounds up, so a 22.5 tile gets a 23 px widget and nothing is cut off.
    const int edge = static_cast<int>(std::ceil(tile_.size));
    setFixedSize(edge, edge);
    update();
}

QSize TileWidget::sizeHint() const {
    const int edge = static_cast<int>(std::ceil(tile_.size));
    return {edge, edge};
}

void TileWidget::on_logo(const QString& key) {
    // Only the tiles showing that logo repaint, not every window.
    if (!logo_key_.isEmpty() && key == logo_key_) {
        update();
    }
}

void TileWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    std::optional<QImage> logo;
    if (logos_ != nullptr && tile_.logo_url) {
        // get may queue a download on a miss; until an outcome is stored it returns nothing and
        // the glyph shows, and the changed signal brings the repaint.
        logo = logos_->get(*tile_.logo_url);
    }
    paint_tile(painter, QPointF(0, 0), tile_, logo ? &*logo : nullptr);
}

}  // namespace mirl_desktop::views::board_tile
