#include "shell/window.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QMouseEvent>
#include <QWindow>

#include "shell/title_bar_area.hpp"

namespace mirl_desktop::shell {

namespace {
constexpr int grip = 6;
}

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    const auto options = shell::window_options();
    setObjectName(QStringLiteral("main-window"));
    setWindowTitle(options.title);
    setMinimumSize(options.minimum_size);
    if (options.frameless) {
        setWindowFlag(Qt::FramelessWindowHint);
    }
    resize(1200, 780);
    root_ = new ui::WindowRoot(this);
    setCentralWidget(root_);
    // The content covers the edges, so the resize grips watch the mouse above
    // it; the exposes of its window pass here too.
    qApp->installEventFilter(this);
}

Qt::Edges MainWindow::edges_at(const QPoint& pos) const {
    Qt::Edges edges;
    if (isMaximized() || isFullScreen()) {
        return edges;
    }
    if (pos.x() < grip) {
        edges |= Qt::LeftEdge;
    }
    if (pos.x() >= width() - grip) {
        edges |= Qt::RightEdge;
    }
    if (pos.y() < grip) {
        edges |= Qt::TopEdge;
    }
    if (pos.y() >= height() - grip) {
        edges |= Qt::BottomEdge;
    }
    return edges;
}

namespace {
// A change made while queued events are handled (a core event, a stored
// record read) posts the layout requests of the widgets it shows or resizes
// to the next turn of the event loop, while the paint already queued in this
// turn would draw them where they were: the title bar's board tile at the top
// of its row, a status cut short. The layouts are done first.
void settle_layouts() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}
}  // namespace

bool MainWindow::event(QEvent* event) {
    if (event->type() == QEvent::UpdateRequest) {
        settle_layouts();
    }
    return QMainWindow::event(event);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    const auto type = event->type();
    // An expose paints at once, with no update request before it.
    if (type == QEvent::Expose && watched == windowHandle()) {
        settle_layouts();
        return QMainWindow::eventFilter(watched, event);
    }
    if (type != QEvent::MouseMove && type != QEvent::MouseButtonPress) {
        return QMainWindow::eventFilter(watched, event);
    }
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->window() != this) {
        return QMainWindow::eventFilter(watched, event);
    }
    auto* mouse = static_cast<QMouseEvent*>(event);
    const QPoint pos = mapFromGlobal(mouse->globalPosition().toPoint());
    const Qt::Edges edges = edges_at(pos);
    if (type == QEvent::MouseMove && mouse->buttons() == Qt::NoButton) {
        if (edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge)) {
            setCursor(Qt::SizeFDiagCursor);
        } else if (edges == (Qt::RightEdge | Qt::TopEdge) ||
                   edges == (Qt::LeftEdge | Qt::BottomEdge)) {
            setCursor(Qt::SizeBDiagCursor);
        } else if (edges & (Qt::LeftEdge | Qt::RightEdge)) {
            setCursor(Qt::SizeHorCursor);
        } else if (edges & (Qt::TopEdge | Qt::BottomEdge)) {
            setCursor(Qt::SizeVerCursor);
        } else {
            unsetCursor();
        }
    } else if (type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton && edges &&
               windowHandle()) {
        if (windowHandle()->startSystemResize(edges)) {
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

}  // namespace mirl_desktop::shell
