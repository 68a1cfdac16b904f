/*
 * Keeps a "focus-visible" property on each widget that gains or loses focus, by way of a single
 * application-wide event filter. That filter remembers whether the last input was a key or a
 * pointer press. A change repolishes the widget so that the style sheet picks it up. focus_visible
 * lets painting code read the same state.
 */
#include "ui/focus_ring.hpp"

#include <QApplication>
#include <QFocusEvent>
#include <QStyle>
#include <QWidget>

namespace mirl_desktop::ui {

namespace {

constexpr const char* property_name = "focus-visible";

void set_visible(QWidget& w, bool visible) {
    // Unchanged values return early, so no widget is repolished for nothing.
    if (w.property(property_name).toBool() == visible) {
        return;
    }
    w.setProperty(property_name, visible);
    // The style sheet reads the property only when the widget is polished.
    w.style()->unpolish(&w);
    w.style()->polish(&w);
    w.update();
}

class FocusWatcher : public QObject {
  public:
    using QObject::QObject;

  protected:
    // Installed on the application, so it sees every event of every object.
    bool eventFilter(QObject* watched, QEvent* event) override {
        const auto type = event->type();
        if (type == QEvent::KeyPress) {
            keys_last_ = true;
        } else if (type == QEvent::MouseButtonPress || type == QEvent::TouchBegin) {
            keys_last_ = false;
        }
        if ((type == QEvent::FocusIn || type == QEvent::FocusOut) && watched->isWidgetType()) {
            auto& w = *static_cast<QWidget*>(watched);
            const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
            if (type == QEvent::FocusOut) {
                // Leaving the window keeps the ring for its return.
                if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) {
                    set_visible(w, false);
                }
            } else if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) {
                // Focus from Tab, Backtab or a shortcut shows the ring, and a mouse click hides
                // it. Any other reason, for example a setFocus call, shows it only when the last
                // input was a key.
                set_visible(w, reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
                                   reason == Qt::ShortcutFocusReason ||
                                   (reason != Qt::MouseFocusReason && keys_last_));
            }
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    // The user's last input was a key rather than a press of the pointer.
    bool keys_last_ = false;
};

}  // namespace

void track_focus_visible(QApplication& app) {
    // The object name marks a watcher already installed, so a second call adds no second filter.
    if (app.findChild<FocusWatcher*>(QStringLiteral("focus-visible-watcher"),
                                     Qt::FindDirectChildrenOnly)) {
        return;
    }
    auto* watcher = new FocusWatcher(&app);
    watcher->setObjectName(QStringLiteral("focus-visible-watcher"));
    app.installEventFilter(watcher);
}

bool focus_visible(const QWidget& w) {
    // Both are needed, since the property stays true while the window is inactive, when the widget
    // has no focus.
    return w.hasFocus() && w.property(property_name).toBool();
}

}  // namespace mirl_desktop::ui
