/*
 * Holds one content widget in a zero-margin vertical layout, and keeps a notification host on top
 * of it as a child placed outside the layout.
 */
#include "ui/window_root.hpp"

#include <QVBoxLayout>

namespace mirl_desktop::ui {

WindowRoot::WindowRoot(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("window-root"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Not added to the layout: the host places itself.
    notifications_ = new NotificationHost(this);
}

void WindowRoot::set_content(QWidget* content) {
    if (content_) {
        layout()->removeWidget(content_);
        // The old content is removed now and deleted later.
        content_->deleteLater();
    }
    content_ = content;
    layout()->addWidget(content_);
    // Raised after the content is added, so the new content does not cover the notifications.
    notifications_->raise();
}

WindowRoot* root_of(const QWidget* w) {
    // Starts with `w` itself.
    for (auto* p = const_cast<QWidget*>(w); p; p = p->parentWidget()) {
        if (auto* root = qobject_cast<WindowRoot*>(p)) {
            return root;
        }
    }
    return nullptr;
}

}  // namespace mirl_desktop::ui
