// SVG icons from the program's assets, tinted with a colour (usually the text
// colour) and cached per name, colour, size and pixel ratio.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <functional>

class QWidget;

namespace mirl_desktop::ui {

// A pixmap of `size`×`size` logical pixels; an empty one for an unknown path
// or an SVG that does not render.
QPixmap icon_pixmap(const QString& path, const QColor& tint, int size, qreal pixel_ratio = 1.0);
QIcon icon(const QString& path, const QColor& tint, int size);
// Entries in the cache, for tests.
int icon_cache_size();

// Runs `retint` now, and again whenever `widget`'s palette or style changes,
// which every light/dark switch does: for an icon drawn in a colour of the
// theme, which would otherwise keep the colour of the theme it was made in.
// Stops with the widget.
void follow_theme(QWidget* widget, std::function<void()> retint);

}  // namespace mirl_desktop::ui
