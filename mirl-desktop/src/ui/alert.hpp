// A modal question with Cancel and a danger-style confirm, opened without a
// nested event loop. It shows as a sheet: the window dimmed behind a rounded
// card. Escape, closing the dialog, a click on the dimmed window and Cancel
// all mean Cancel.
#pragma once

#include <QDialog>
#include <QPixmap>
#include <QString>
#include <functional>

class QPushButton;

namespace mirl_desktop::ui {

struct AlertSpec {
    QString title;
    QString message;
    QString confirm = QStringLiteral("Confirm");
    QString cancel = QStringLiteral("Cancel");
};

class AlertDialog : public QDialog {
    Q_OBJECT
  public:
    AlertDialog(const AlertSpec& spec, QWidget* parent);
    QPushButton* confirm_button() const { return confirm_; }
    QPushButton* cancel_button() const { return cancel_; }
    // The card in the middle; the rest of the dialog is the dimmed backdrop.
    QWidget* card() const { return card_; }
    // The picture of the window behind, before it is dimmed.
    const QPixmap& backdrop() const { return backdrop_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void cover_window();
    // Takes the picture again once the window behind has taken a new look (a
    // light/dark switch).
    void retake_backdrop();

    QWidget* card_ = nullptr;
    // The window behind, as it looked when the dialog covered it: painting it
    // dimmed needs no window translucency, which X11 without a compositor
    // would show as black.
    QPixmap backdrop_;
    bool retake_pending_ = false;
    QPushButton* confirm_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// Opens the dialog over `parent` and returns at once; `done(true)` runs after
// Confirm, `done(false)` after anything else. The dialog deletes itself.
AlertDialog* show_alert(QWidget* parent, const AlertSpec& spec, std::function<void(bool)> done);

}  // namespace mirl_desktop::ui
