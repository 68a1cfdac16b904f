/*
 * Renders SVG assets into tinted pixmaps and keeps every result in one process-wide hash keyed by
 * path, ARGB colour, logical size and pixel ratio. icon() wraps such a pixmap using the
 * application's device pixel ratio. follow_theme pairs an immediate retint call with a filter
 * object parented to the widget, which reruns the call on palette or style changes until the
 * widget is deleted.
 */
#include "ui/icons.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>
#include <QWidget>

#include "platform/assets.hpp"
#include "platform/utf8.hpp"

namespace mirl_desktop::ui {

namespace {

// A function-local static, so there is one cache for the process; entries are never evicted.
QHash<QString, QPixmap>& cache() {
    static QHash<QString, QPixmap> c;
    return c;
}

// Parented to the watched widget, so Qt deletes it with the widget, and the retinting stops there.
class ThemeFollower : public QObject {
  public:
    ThemeFollower(QWidget* widget, std::function<void()> retint)
        : QObject(widget), retint_(std::move(retint)) {
        widget->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
            retint_();
        }
        // Returns the base result (false), so the watched widget still receives the event.
        return QObject::eventFilter(watched, event);
    }

  private:
    std::function<void()> retint_;
};

}  // namespace

QPixmap icon_pixmap(const QString& path, const QColor& tint, int size, qreal pixel_ratio) {
    // The tint goes in with its alpha, so tints that differ only in opacity get separate entries,
    // as do sizes and ratios, e.g. "icons/x.svg|#ff000000|14|2".
    const QString key = QStringLiteral("%1|%2|%3|%4")
                            .arg(path, tint.name(QColor::HexArgb))
                            .arg(size)
                            .arg(pixel_ratio);
    auto& c = cache();
    if (auto it = c.find(key); it != c.end()) {
        return *it;
    }
    QPixmap out;
    const auto file = platform::assets::AppAssets{}.load(platform::utf8(path));
    if (file && *file) {
        // The icons draw with "currentColor"; an SVG renderer has no text
        // colour to give it, so it is written in.
        QByteArray svg = **file;
        // HexRgb leaves the alpha out of the SVG; setOpacity below applies it instead.
        svg.replace("currentColor", tint.name(QColor::HexRgb).toLatin1());
        QSvgRenderer renderer(svg);
        if (renderer.isValid()) {
            // Device pixels, at least 1: size 14 at ratio 1.5 gives qRound(21.0) = 21.
            const int px = std::max(1, qRound(size * pixel_ratio));
            QImage image(px, px, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            QPainter p(&image);
            p.setOpacity(tint.alphaF());
            renderer.render(&p);
            p.end();
            out = QPixmap::fromImage(std::move(image));
            // With the ratio set, the pixmap lays out at `size` logical pixels.
            out.setDevicePixelRatio(pixel_ratio);
        }
    }
    // An empty pixmap from a missing file or an invalid SVG is cached too, so that path is not
    // loaded again for the same key.
    c.insert(key, out);
    return out;
}

QIcon icon(const QString& path, const QColor& tint, int size) {
    // Without an application object the ratio falls back to 1.
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    return QIcon(icon_pixmap(path, tint, size, ratio));
}

void follow_theme(QWidget* widget, std::function<void()> retint) {
    // Runs at once, so the widget has its icon before any theme change.
    retint();
    new ThemeFollower(widget, std::move(retint));
}

int icon_cache_size() {
    return static_cast<int>(cache().size());
}

}  // namespace mirl_desktop::ui
