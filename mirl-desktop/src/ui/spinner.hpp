// A small turning arc in the text colour, for work in progress.
#pragma once

#include <QTimer>
#include <QWidget>

namespace mirl_desktop::ui {

class Spinner : public QWidget {
    Q_OBJECT
  public:
    explicit Spinner(int size = 16, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    bool is_spinning() const { return timer_.isActive(); }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    int size_;
    int angle_ = 0;
    QTimer timer_;
};

}  // namespace mirl_desktop::ui
