// A board tile drawn by one widget: no child per glyph, so a sidebar of
// hundreds of boards costs one paint each.
#pragma once

#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "views/board_tile/logos.hpp"
#include "views/board_tile/tile.hpp"

namespace mirl_desktop::views::board_tile {

// Draws `tile` into the square at `origin` of edge tile.size. `logo` is the
// cached image when the tile has a logo the cache holds (a null image draws
// the white frame empty); nullptr draws the glyph.
void paint_tile(QPainter& painter, QPointF origin, const BoardTile& tile, const QImage* logo);

class TileWidget : public QWidget {
    Q_OBJECT
  public:
    // `logos` may be null: logos are then never shown.
    explicit TileWidget(LogoCache* logos, QWidget* parent = nullptr);

    void set_tile(BoardTile tile);
    // Logos from `logos` from now on; null shows glyphs.
    void set_logos(LogoCache* logos);
    const BoardTile& tile() const { return tile_; }
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void on_logo(const QString& key);

    QPointer<LogoCache> logos_;
    BoardTile tile_;
    QString logo_key_;
};

}  // namespace mirl_desktop::views::board_tile
