// The one main window: frameless, its content drawn up to the top edge, resized
// from its edges through the window system. It paints no half-done layout.
#pragma once

#include <QMainWindow>

#include "ui/window_root.hpp"

namespace mirl_desktop::shell {

class MainWindow : public QMainWindow {
    Q_OBJECT
  public:
    explicit MainWindow(QWidget* parent = nullptr);
    ui::WindowRoot& root() const { return *root_; }

    // Which edges a point (in window coordinates) would resize from.
    Qt::Edges edges_at(const QPoint& pos) const;

  protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    ui::WindowRoot* root_ = nullptr;
};

}  // namespace mirl_desktop::shell
