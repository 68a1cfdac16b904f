// The window's root: its content fills it, and it hosts the window's
// notifications above the content, in every layout state.
#pragma once

#include <QWidget>

#include "ui/notifications.hpp"

namespace mirl_desktop::ui {

class WindowRoot : public QWidget {
    Q_OBJECT
  public:
    explicit WindowRoot(QWidget* parent = nullptr);

    // Takes ownership of `content`, which fills the root.
    void set_content(QWidget* content);
    QWidget* content() const { return content_; }

    NotificationHost& notifications() { return *notifications_; }
    void notify(NotificationKind kind, const QString& text) { notifications_->push(kind, text); }

  private:
    QWidget* content_ = nullptr;
    NotificationHost* notifications_ = nullptr;
};

// The root `w` lives in, if any.
WindowRoot* root_of(const QWidget* w);

}  // namespace mirl_desktop::ui
