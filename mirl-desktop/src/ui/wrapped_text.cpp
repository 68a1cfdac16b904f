/*
 * Paints plain text wrapped to the widget's width, at word boundaries, or inside a word too wide
 * for the width. Its height follows its width through heightForWidth. lay_out is the one routine
 * behind measuring, splitting into lines and painting, so all three agree. Font and style changes
 * call updateGeometry, so the parent layout measures it again.
 */
#include "ui/wrapped_text.hpp"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>
#include <cmath>

namespace mirl_desktop::ui {

namespace {
// What the text asks for before its layout gives it a width: a notification
// card's text column, about.
constexpr int preferred_width = 260;
}  // namespace

WrappedText::WrappedText(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Makes layouts ask heightForWidth for the height.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setAccessibleName(text_);
}

void WrappedText::set_text(const QString& text) {
    // The same text again changes nothing.
    if (text == text_) {
        return;
    }
    text_ = text;
    setAccessibleName(text_);
    updateGeometry();
    update();
}

int WrappedText::lay_out(QTextLayout& layout, int width) const {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setAlignment(Qt::AlignLeft);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    const QFontMetricsF metrics(font());
    qreal y = 0;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) {
            break;
        }
        // At least 1, so a zero or negative width still yields lines.
        line.setLineWidth(std::max(1, width));
        line.setPosition(QPointF(0, y));
        // Each line adds the font's line spacing: 3 lines at 15.5 give 46.5, rounded up to 47.
        y += metrics.lineSpacing();
    }
    layout.endLayout();
    return static_cast<int>(std::ceil(y));
}

int WrappedText::heightForWidth(int width) const {
    // Empty text takes no height.
    if (text_.isEmpty()) {
        return 0;
    }
    QTextLayout layout(text_, font());
    return lay_out(layout, width);
}

QStringList WrappedText::lines(int width) const {
    QTextLayout layout(text_, font());
    lay_out(layout, width);
    QStringList out;
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        // Slices the text by each line's start and length.
        out.push_back(text_.mid(line.textStart(), line.textLength()));
    }
    return out;
}

QSize WrappedText::sizeHint() const {
    const int natural = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text_)));
    // Text narrower than preferred_width asks for one line; longer text asks for 260 and the
    // height of its wrap.
    const int w = std::min(natural, preferred_width);
    return {w, heightForWidth(w)};
}

QSize WrappedText::minimumSizeHint() const {
    // Any width will do: the text wraps to fit it.
    const QFontMetrics metrics(font());
    // Four average characters wide and one line tall.
    return {metrics.averageCharWidth() * 4, metrics.lineSpacing()};
}

void WrappedText::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(palette().color(foregroundRole()));
    QTextLayout layout(text_, font());
    // Laid out at the current width, the same way heightForWidth measured it.
    lay_out(layout, width());
    layout.draw(&p, QPointF(0, 0));
}

void WrappedText::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The parent layout measures again with the new font.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        updateGeometry();
    }
}

}  // namespace mirl_desktop::ui
