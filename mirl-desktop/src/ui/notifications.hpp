// Notifications on the window root: information hides itself, warnings and
// errors stay until closed. The same text pushed again while it shows counts
// up (a "×12" beside the text) instead of stacking; at most `max_visible` show
// at once and the rest wait behind a "+N more" line. A text is never cut: it
// wraps, inside a long address too.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QTimer;
class QVBoxLayout;

namespace mirl_desktop::ui {

enum class NotificationKind { Info, Success, Warning, Error };

// A button on the notification, beside its text ("Copy link"); running it
// leaves the notification where it is.
struct NotificationAction {
    QString label;
    std::function<void()> run;
};

class NotificationHost : public QWidget {
    Q_OBJECT
  public:
    static constexpr int max_visible = 3;
    static constexpr std::chrono::milliseconds hide_after{4000};

    explicit NotificationHost(QWidget* parent);

    // Information and success hide themselves; warnings and errors stay.
    void push(NotificationKind kind, const QString& text,
              std::optional<NotificationAction> action = std::nullopt);

    struct Shown {
        NotificationKind kind;
        QString text;
        int count;  // how many times it was pushed; "×N" shows from 2 on
        bool hides_itself;
        QString action;  // the action's label, empty without one
    };
    // What is on screen, oldest first.
    std::vector<Shown> shown() const;
    // The "+N more" count; 0 when everything shows.
    int waiting() const;
    // Closes the notification shown at `index` (what its close button does).
    void dismiss(int index);
    // What the timer of the one shown at `index` does when it fires.
    void expire(int index);
    // Runs the action of the one shown at `index` (what its button does).
    void act(int index);

  private:
    struct Entry {
        NotificationKind kind = NotificationKind::Info;
        QString text;
        int count = 1;
        std::optional<NotificationAction> action;
        QPointer<QWidget> card;  // while shown
        QLabel* count_label = nullptr;
        QTimer* timer = nullptr;
    };
    void remove(std::size_t index);
    void relayout();
    void place();
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;
    QWidget* make_card(Entry& entry);
    static void show_count(const Entry& e);

    std::vector<Entry> entries_;  // shown ones first, in order, then the waiting ones
    QVBoxLayout* column_ = nullptr;
    QLabel* more_ = nullptr;
};

}  // namespace mirl_desktop::ui
