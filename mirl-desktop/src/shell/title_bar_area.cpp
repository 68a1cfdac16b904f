/*
 * Draws the frameless window's title bar: three round window buttons placed by hand at fixed
 * points, and a horizontal row whose left margin starts past them, into which `set_contents` puts
 * the caller's widget. The bar handles its own mouse input: a left-button drag past the platform's
 * drag distance becomes a window-system move, and a left double-click toggles maximised. `press_`
 * carries the press point from the press handler to the move handler and is cleared by release,
 * double-click or a started move. `window_options` returns the defaults declared with
 * `WindowOptions`.
 */
#include "shell/title_bar_area.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

#include "ui/window_root.hpp"

namespace mirl_desktop::shell {

namespace {
constexpr int button_size = 12;
constexpr int button_gap = 8;
}  // namespace

WindowOptions window_options() {
    return {};
}

// The buttons are fixed 12 px squares placed by `TitleBar` with `move`, not by a layout.
WindowButton::WindowButton(Kind kind, QWidget* parent) : QAbstractButton(parent), kind_(kind) {
    setFixedSize(button_size, button_size);
    setCursor(Qt::ArrowCursor);
    // With no focus, clicking a window button leaves the keyboard focus where it was.
    setFocusPolicy(Qt::NoFocus);
    switch (kind) {
        case Kind::Close:
            setObjectName(QStringLiteral("window-close"));
            setAccessibleName(QStringLiteral("Close window"));
            break;
        case Kind::Minimize:
            setObjectName(QStringLiteral("window-minimize"));
            setAccessibleName(QStringLiteral("Minimize window"));
            break;
        case Kind::Maximize:
            setObjectName(QStringLiteral("window-maximize"));
            setAccessibleName(QStringLiteral("Maximize window"));
            break;
    }
}

QSize WindowButton::sizeHint() const {
    return {button_size, button_size};
}

// `hovered_` only decides whether the glyph is drawn; `update` repaints so it appears or vanishes
// at once.
void WindowButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void WindowButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void WindowButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill;
    switch (kind_) {
        case Kind::Close:
            fill = QColor(0xFF, 0x5F, 0x57);
            break;
        case Kind::Minimize:
            fill = QColor(0xFE, 0xBC, 0x2E);
            break;
        case Kind::Maximize:
            fill = QColor(0x28, 0xC8, 0x40);
            break;
    }
    // A pressed button darkens its fill; the outline is always a further 15% darker than the fill
    // in use.
    if (isDown()) {
        fill = fill.darker(120);
    }
    p.setPen(QPen(fill.darker(115), 0.5));
    p.setBrush(fill);
    // The half-pixel inset keeps the 0.5 px outline inside the 12 px widget instead of clipping at
    // its edges.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.drawEllipse(r);
    if (!hovered_) {
        return;
    }
    // The glyphs show only under the pointer.
    p.setPen(QPen(QColor(0, 0, 0, 150), 1.2, Qt::SolidLine, Qt::RoundCap));
    const QPointF c = r.center();
    // The cross's strokes reach 2.6 px each way from the centre; the bars of minimise and maximise
    // run 0.4 px further, 3.0 px each way.
    const qreal d = 2.6;
    switch (kind_) {
        case Kind::Close:
            p.drawLine(c + QPointF(-d, -d), c + QPointF(d, d));
            p.drawLine(c + QPointF(-d, d), c + QPointF(d, -d));
            break;
        case Kind::Minimize:
            p.drawLine(c + QPointF(-d - 0.4, 0), c + QPointF(d + 0.4, 0));
            break;
        case Kind::Maximize:
            p.drawLine(c + QPointF(-d - 0.4, 0), c + QPointF(d + 0.4, 0));
            p.drawLine(c + QPointF(0, -d - 0.4), c + QPointF(0, d + 0.4));
            break;
    }
}

TitleBar::TitleBar(QWidget* parent) : QWidget(parent) {
    const auto options = window_options();
    setObjectName(QStringLiteral("title-bar"));
    setAttribute(Qt::WA_StyledBackground);
    setFixedHeight(options.title_bar_height);
    // The default origin x is 14, so the left margin is 14 + 3·12 + 2·8 + 16 = 82 px: 16 px clear
    // of the last button's right edge at 66.
    auto* row = new QHBoxLayout(this);
    // The buttons start at 14,13; the row's contents begin right of them.
    row->setContentsMargins(options.buttons_at.x() + 3 * button_size + 2 * button_gap + 16, 0, 0,
                            0);
    row->setSpacing(0);

    auto* close = new WindowButton(WindowButton::Kind::Close, this);
    auto* minimize = new WindowButton(WindowButton::Kind::Minimize, this);
    auto* maximize = new WindowButton(WindowButton::Kind::Maximize, this);
    // With the defaults the buttons land at x = 14, 34 and 54, all at y = 13; they are not in the
    // row, so the margin alone keeps the contents off them.
    int x = options.buttons_at.x();
    for (auto* b : {close, minimize, maximize}) {
        b->move(x, options.buttons_at.y());
        x += button_size + button_gap;
    }
    connect(close, &QAbstractButton::clicked, this, [this] { window()->close(); });
    connect(minimize, &QAbstractButton::clicked, this, [this] { window()->showMinimized(); });
    connect(maximize, &QAbstractButton::clicked, this, [this] { toggle_maximized(window()); });
}

void TitleBar::set_contents(QWidget* contents) {
    contents->setParent(this);
    // Relies on the QHBoxLayout made in the constructor; stretch 1 gives the contents all the
    // width right of the margin.
    static_cast<QHBoxLayout*>(layout())->addWidget(contents, 1);
}

void TitleBar::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // The press point is kept in the bar's coordinates; accepting the press keeps the
        // following moves coming to this widget.
        press_ = event->position().toPoint();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void TitleBar::mouseMoveEvent(QMouseEvent* event) {
    // The move starts only past the drag distance, so a click stays a click.
    if (press_ && (event->buttons() & Qt::LeftButton) &&
        (event->position().toPoint() - *press_).manhattanLength() >=
            QApplication::startDragDistance()) {
        // Cleared before the system move so further moves of the same press start no second move;
        // a window without a native handle does not move.
        press_.reset();
        if (auto* handle = window()->windowHandle()) {
            handle->startSystemMove();
        }
        event->accept();
        return;
    }
    QWidget::mouseMoveEvent(event);
}

void TitleBar::mouseReleaseEvent(QMouseEvent* event) {
    press_.reset();
    QWidget::mouseReleaseEvent(event);
}

void TitleBar::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // The double-click clears the pending press so a move right after it does not start a
        // drag.
        press_.reset();
        toggle_maximized(window());
        event->accept();
        return;
    }
    QWidget::mouseDoubleClickEvent(event);
}

void toggle_maximized(QWidget* window) {
    if (window->isMaximized()) {
        window->showNormal();
    } else {
        window->showMaximized();
    }
}

}  // namespace mirl_desktop::shell
