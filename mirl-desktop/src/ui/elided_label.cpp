#include "ui/elided_label.hpp"

#include <QFontMetrics>
#include <QPainter>
#include <QtMath>

#include "ui/text.hpp"

namespace mirl_desktop::ui {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    set_text(text);
}

void ElidedLabel::set_text(const QString& text) {
    text_ = text;
    setToolTip(plain_tooltip(text));
    setAccessibleName(text);
    updateGeometry();
    update();
}

QString ElidedLabel::shown_text() const {
    return fontMetrics().elidedText(text_, Qt::ElideRight, contentsRect().width());
}

QSize ElidedLabel::sizeHint() const {
    // Rounded up: the cut is decided on the unrounded width, so a hint
    // rounded down would cut the last letter of a text that fits.
    const QFontMetricsF fm(font());
    return {qCeil(fm.horizontalAdvance(text_)) + 1, fontMetrics().height()};
}

QSize ElidedLabel::minimumSizeHint() const {
    return {0, fontMetrics().height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(palette().color(foregroundRole()));
    p.drawText(contentsRect(), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown_text());
}

}  // namespace mirl_desktop::ui
