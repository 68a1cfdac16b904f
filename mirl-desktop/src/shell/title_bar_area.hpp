// The title bar area: the window's top 40 px, with the three window buttons
// drawn at 14,13 and room for the title bar's contents. The window has no
// system frame; dragging here moves it, double-clicking maximises it.
#pragma once

#include <QAbstractButton>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QWidget>
#include <optional>

namespace mirl_desktop::shell {

struct WindowOptions {
    QString title = QStringLiteral("Mirl");
    QSize minimum_size{800, 500};
    // The window draws its own title bar over its content's top.
    bool frameless = true;
    int title_bar_height = 40;
    QPoint buttons_at{14, 13};
};
WindowOptions window_options();

// One of the three round window buttons.
class WindowButton : public QAbstractButton {
    Q_OBJECT
  public:
    enum class Kind { Close, Minimize, Maximize };
    WindowButton(Kind kind, QWidget* parent);
    QSize sizeHint() const override;
    Kind kind() const { return kind_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    Kind kind_;
    bool hovered_ = false;
};

class TitleBar : public QWidget {
    Q_OBJECT
  public:
    explicit TitleBar(QWidget* parent = nullptr);
    // The contents' slot, right of the window buttons.
    void set_contents(QWidget* contents);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    std::optional<QPoint> press_;
};

// Toggles between maximised and normal.
void toggle_maximized(QWidget* window);

}  // namespace mirl_desktop::shell
