// Plain text in as many lines as it needs, never cut: it breaks between words
// where it can and anywhere inside a word too long for a line (an address), so
// it never asks for more width than it is given.
#pragma once

#include <QWidget>

class QTextLayout;

namespace mirl_desktop::ui {

class WrappedText : public QWidget {
    Q_OBJECT
  public:
    explicit WrappedText(const QString& text = {}, QWidget* parent = nullptr);
    void set_text(const QString& text);
    const QString& text() const { return text_; }
    // The lines as painted at `width`, for tests.
    QStringList lines(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    // Lays the text out at `width`; returns the height it takes.
    int lay_out(QTextLayout& layout, int width) const;

    QString text_;
};

}  // namespace mirl_desktop::ui
