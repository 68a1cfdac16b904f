/*
 * Shows a 270-degree arc that turns 12 degrees every 16 ms; the timer runs only between the show
 * and hide events.
 */
#include "ui/spinner.hpp"

#include <QPainter>
#include <QPen>

namespace mirl_desktop::ui {

Spinner::Spinner(int size, QWidget* parent) : QWidget(parent), size_(size) {
    setObjectName(QStringLiteral("spinner"));
    setAccessibleName(QStringLiteral("Loading"));
    setFixedSize(size, size);
    timer_.setInterval(16);
    connect(&timer_, &QTimer::timeout, this, [this] {
        // The modulo keeps the angle within 0 to 348.
        angle_ = (angle_ + 12) % 360;
        update();
    });
}

QSize Spinner::sizeHint() const {
    return {size_, size_};
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The pen is one eighth of the size, at least 1.5 wide: size 16 gives 2.
    const qreal w = std::max(1.5, size_ / 8.0);
    QPen pen(palette().color(QPalette::WindowText), w, Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    // Inset by the pen width, so the round caps are not clipped.
    const QRectF r = QRectF(rect()).adjusted(w, w, -w, -w);
    // Qt angles are in sixteenths of a degree.
    p.drawArc(r, -angle_ * 16, 270 * 16);
}

void Spinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    timer_.start();
}

void Spinner::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_.stop();
}

}  // namespace mirl_desktop::ui
