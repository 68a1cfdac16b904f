// One line of plain text, cut with "…" when it does not fit; the whole text
// is its tooltip and accessible name.
#pragma once

#include <QWidget>

namespace mirl_desktop::ui {

class ElidedLabel : public QWidget {
    Q_OBJECT
  public:
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);
    void set_text(const QString& text);
    const QString& text() const { return text_; }
    // What is painted at the current width.
    QString shown_text() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString text_;
};

}  // namespace mirl_desktop::ui
