#include "ui/keyboard.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <vector>

namespace mirl_desktop::ui {

namespace {

// How far a span must move to lie inside the visible one: none when it does,
// to its start when it is the longer.
int shift(int start, int length, int visible_start, int visible_length) {
    if (start < visible_start || length > visible_length) {
        return start - visible_start;
    }
    const int end = start + length;
    const int visible_end = visible_start + visible_length;
    return end > visible_end ? end - visible_end : 0;
}

// Lays out now what is still waiting to be laid out between the scroll
// area's content and `w`, top down, so that `w` is measured where it will
// show: the widget may only just have been shown.
void settle_layouts(QWidget& content, QWidget& w) {
    std::vector<QWidget*> chain;
    for (QWidget* p = &w; p && p != content.parentWidget(); p = p->parentWidget()) {
        chain.push_back(p);
        if (p == &content) {
            break;
        }
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (QLayout* layout = (*it)->layout()) {
            layout->activate();
        }
    }
}

// The item of the area that `w` is in: the widget right below the area's
// content, such as a column of the board or a row of a list.
QWidget& item_of(QWidget& content, QWidget& w) {
    QWidget* p = &w;
    while (p->parentWidget() && p->parentWidget() != &content) {
        p = p->parentWidget();
    }
    return *p;
}

void reveal_in(QScrollArea& area, QWidget& w) {
    QWidget* content = area.widget();
    if (!content || !content->isAncestorOf(&w)) {
        return;
    }
    settle_layouts(*content, w);
    const QRect own(w.mapTo(content, QPoint(0, 0)), w.size());
    const QRect item = item_of(*content, w).geometry();
    const QSize room = area.viewport()->size();
    const QRect visible(-content->pos(), room);
    // A widget shows with its item, a menu button with its column, where the
    // item fits; else on its own.
    const bool wide = item.width() <= room.width();
    const bool tall = item.height() <= room.height();
    const int dx = wide ? shift(item.x(), item.width(), visible.x(), visible.width())
                        : shift(own.x(), own.width(), visible.x(), visible.width());
    const int dy = tall ? shift(item.y(), item.height(), visible.y(), visible.height())
                        : shift(own.y(), own.height(), visible.y(), visible.height());
    if (dx != 0) {
        area.horizontalScrollBar()->setValue(area.horizontalScrollBar()->value() + dx);
    }
    if (dy != 0) {
        area.verticalScrollBar()->setValue(area.verticalScrollBar()->value() + dy);
    }
}

bool enter_key(const QKeyEvent& key) {
    const auto modifiers = key.modifiers() & ~Qt::KeypadModifier;
    return (key.key() == Qt::Key_Return || key.key() == Qt::Key_Enter) &&
           modifiers == Qt::NoModifier && !key.isAutoRepeat();
}

class KeyboardWatcher : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        if (type == QEvent::KeyPress && watched->isWidgetType()) {
            auto* button = qobject_cast<QAbstractButton*>(watched);
            // The window's own focus widget: the key was meant for it.
            if (button && button->window()->focusWidget() == button && button->isEnabled() &&
                enter_key(*static_cast<QKeyEvent*>(event))) {
                event->accept();
                button->click();
                return true;
            }
        } else if (type == QEvent::FocusIn && watched->isWidgetType()) {
            const auto reason = static_cast<QFocusEvent*>(event)->reason();
            // Not for a click, nor for the window or a menu handing focus
            // back to where it was.
            if (reason != Qt::MouseFocusReason && reason != Qt::ActiveWindowFocusReason &&
                reason != Qt::PopupFocusReason) {
                reveal(*static_cast<QWidget*>(watched));
            }
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

void track_keyboard(QApplication& app) {
    if (app.findChild<KeyboardWatcher*>(QStringLiteral("keyboard-watcher"),
                                        Qt::FindDirectChildrenOnly)) {
        return;
    }
    auto* watcher = new KeyboardWatcher(&app);
    watcher->setObjectName(QStringLiteral("keyboard-watcher"));
    app.installEventFilter(watcher);
}

void reveal(QWidget& w) {
    for (QWidget* p = w.parentWidget(); p; p = p->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(p)) {
            reveal_in(*area, w);
        }
        if (p->isWindow()) {
            break;
        }
    }
}

}  // namespace mirl_desktop::ui
