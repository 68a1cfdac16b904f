/*
 * Keeps a vector of entries, and only the first max_visible of them get cards. push either counts
 * up an entry with the same kind and text or appends a new one. relayout then builds cards for
 * newly visible entries, updates the "+N more" label and places the host. The host is placed by
 * hand at the bottom-right corner of its parent, and it places itself again on the parent's resize
 * or child-added events and on its own layout requests. Card callbacks find their entry through a
 * QPointer to the card, searching each time, because removals shift the indices.
 */
#include "ui/notifications.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/theme.hpp"
#include "ui/button.hpp"
#include "ui/icons.hpp"
#include "ui/text.hpp"
#include "ui/wrapped_text.hpp"

namespace mirl_desktop::ui {

namespace {

// The widest a card column gets; it narrows when the parent is small.
constexpr int card_width = 340;
constexpr int margin = 16;

const char* kind_name(NotificationKind k) {
    switch (k) {
        case NotificationKind::Info:
            return "info";
        case NotificationKind::Success:
            return "success";
        case NotificationKind::Warning:
            return "warning";
        case NotificationKind::Error:
            return "error";
    }
    // Reached only for a value outside the enumerators.
    return "info";
}

bool hides_itself(NotificationKind k) {
    return k == NotificationKind::Info || k == NotificationKind::Success;
}

}  // namespace

// The parent must not be null: the host filters its events and takes its geometry from it.
NotificationHost::NotificationHost(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("notifications"));
    setAttribute(Qt::WA_TranslucentBackground);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(8);
    // more_ is the first widget in the column; cards are inserted before it, so it stays last.
    more_ = plain_label(QString(), this);
    more_->setObjectName(QStringLiteral("notifications-more"));
    more_->setAlignment(Qt::AlignRight);
    column_->addWidget(more_);
    parent->installEventFilter(this);
    relayout();
}

// The label exists only once a card is built; "×N" stays hidden while the count is 1.
void NotificationHost::show_count(const Entry& e) {
    if (e.count_label) {
        e.count_label->setText(QStringLiteral("\u00d7%1").arg(e.count));
        e.count_label->setVisible(e.count > 1);
    }
}

void NotificationHost::push(NotificationKind kind, const QString& text,
                            std::optional<NotificationAction> action) {
    // Waiting entries match too; their count is kept and shows once their card is built.
    auto same = std::find_if(entries_.begin(), entries_.end(),
                             [&](const Entry& e) { return e.kind == kind && e.text == text; });
    if (same != entries_.end()) {
        ++same->count;
        show_count(*same);
        // A repeated Info or Success push keeps the card up for another hide_after from the latest
        // push.
        if (same->timer) {
            same->timer->start();
        }
        return;
    }
    Entry entry;
    entry.kind = kind;
    entry.text = text;
    entry.action = std::move(action);
    entries_.push_back(std::move(entry));
    relayout();
}

QWidget* NotificationHost::make_card(Entry& entry) {
    auto* card = new QWidget(this);
    card->setObjectName(QStringLiteral("notification"));
    card->setProperty("kind", QString::fromLatin1(kind_name(entry.kind)));
    card->setAttribute(Qt::WA_StyledBackground);
    card->setAccessibleName(QStringLiteral("Notification"));
    // The text takes the card's width; the count, the close button and the
    // action keep out of its way.
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(12, 10, 8, 10);
    row->setSpacing(6);
    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* text = new WrappedText(entry.text, card);
    text->setObjectName(QStringLiteral("notification-text"));
    column->addWidget(text);
    // Callbacks search for this card rather than keep an index, which removals before it would
    // shift.
    QPointer<QWidget> guard(card);
    if (entry.action) {
        auto* button =
            make_button(entry.action->label, ButtonStyle::Secondary, ButtonSize::Small, card);
        button->setObjectName(QStringLiteral("notification-action"));
        column->addWidget(button, 0, Qt::AlignLeft);
        // Running the action does not remove the entry.
        connect(button, &QPushButton::clicked, this, [this, guard] {
            for (std::size_t i = 0; i < entries_.size(); ++i) {
                if (entries_[i].card == guard) {
                    act(static_cast<int>(i));
                    return;
                }
            }
        });
    }
    row->addLayout(column, 1);
    entry.count_label = plain_label(QString(), card);
    entry.count_label->setObjectName(QStringLiteral("notification-count"));
    entry.count_label->setAccessibleName(QStringLiteral("Times shown"));
    entry.count_label->setProperty("muted", true);
    row->addWidget(entry.count_label, 0, Qt::AlignTop);
    // Shows a count that a waiting entry already gathered.
    show_count(entry);
    auto* close = new QToolButton(card);
    close->setObjectName(QStringLiteral("notification-close"));
    close->setAccessibleName(QStringLiteral("Dismiss notification"));
    // Drawn in the text colour of the theme in force, through every switch.
    follow_theme(close, [close] {
        close->setIcon(icon(QStringLiteral("icons/x.svg"),
                            platform::theme::current().color(platform::theme::Role::Foreground),
                            14));
    });
    close->setAutoRaise(true);
    row->addWidget(close, 0, Qt::AlignTop);
    connect(close, &QToolButton::clicked, this, [this, guard] {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].card == guard) {
                remove(i);
                return;
            }
        }
    });
    if (hides_itself(entry.kind)) {
        // A child of the card, so it is deleted with the card.
        entry.timer = new QTimer(card);
        entry.timer->setSingleShot(true);
        entry.timer->setInterval(hide_after);
        connect(entry.timer, &QTimer::timeout, this, [this, guard] {
            for (std::size_t i = 0; i < entries_.size(); ++i) {
                if (entries_[i].card == guard) {
                    remove(i);
                    return;
                }
            }
        });
        entry.timer->start();
    }
    return card;
}

// An out-of-range index is ignored.
void NotificationHost::remove(std::size_t index) {
    if (index >= entries_.size()) {
        return;
    }
    if (entries_[index].card) {
        entries_[index].card->deleteLater();
        // Hidden at once, because deletion happens only when control returns to the event loop.
        entries_[index].card->hide();
    }
    // Later entries move up, and relayout gives the first waiting one a card. With 4 entries,
    // removing index 0 leaves 3, and the one that was waiting gets a card.
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
    relayout();
}

void NotificationHost::relayout() {
    const std::size_t visible = std::min<std::size_t>(entries_.size(), max_visible);
    for (std::size_t i = 0; i < visible; ++i) {
        auto& e = entries_[i];
        if (!e.card) {
            e.card = make_card(e);
            // Shown entries come first, so index i places the new card after the existing ones and
            // before more_. Two cards plus more_ at 2: the new card goes to 2 and more_ moves to
            // 3.
            column_->insertWidget(static_cast<int>(i), e.card);
            e.card->show();
        }
    }
    // 5 entries with 3 visible gives "+2 more".
    const int more = static_cast<int>(entries_.size() - visible);
    more_->setText(QStringLiteral("+%1 more").arg(more));
    more_->setVisible(more > 0);
    // With no entries the host is hidden.
    setVisible(!entries_.empty());
    place();
}

void NotificationHost::place() {
    auto* host = parentWidget();
    if (!host) {
        return;
    }
    // Capped at card_width, and never negative; a parent 300 wide gives min(340, 268) = 268.
    const int w = std::min(card_width, std::max(0, host->width() - 2 * margin));
    // Wrapped texts need the width to know their height.
    const int h = column_->hasHeightForWidth() ? column_->heightForWidth(w) : sizeHint().height();
    // Sits margin pixels from the parent's right and bottom edges.
    setGeometry(host->width() - w - margin, host->height() - h - margin, w, h);
    // Keeps the host above siblings added after it.
    raise();
}

bool NotificationHost::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() &&
        (event->type() == QEvent::Resize || event->type() == QEvent::ChildAdded)) {
        place();
    }
    return QWidget::eventFilter(watched, event);
}

bool NotificationHost::event(QEvent* event) {
    const bool done = QWidget::event(event);
    // A card's text took a new font or width and needs another height: the
    // host, placed by hand, takes the height its cards now need.
    if (event->type() == QEvent::LayoutRequest) {
        place();
    }
    return done;
}

std::vector<NotificationHost::Shown> NotificationHost::shown() const {
    std::vector<Shown> out;
    for (const auto& e : entries_) {
        if (e.card) {
            // hides_itself is true exactly for entries that have a timer.
            out.push_back(Shown{e.kind, e.text, e.count, e.timer != nullptr,
                                e.action ? e.action->label : QString()});
        }
    }
    return out;
}

int NotificationHost::waiting() const {
    // Entries without a card are the ones that wait.
    return static_cast<int>(
        std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.card; }));
}

void NotificationHost::dismiss(int index) {
    // Negative indices are ignored; remove() checks the upper bound.
    if (index >= 0) {
        remove(static_cast<std::size_t>(index));
    }
}

void NotificationHost::expire(int index) {
    // Only entries with a timer expire, so warnings and errors ignore it.
    if (index >= 0 && static_cast<std::size_t>(index) < entries_.size() &&
        entries_[static_cast<std::size_t>(index)].timer) {
        remove(static_cast<std::size_t>(index));
    }
}

void NotificationHost::act(int index) {
    if (index >= 0 && static_cast<std::size_t>(index) < entries_.size()) {
        // A copy: the action may push or dismiss, which moves the entries.
        auto action = entries_[static_cast<std::size_t>(index)].action;
        // A run function may be empty.
        if (action && action->run) {
            action->run();
        }
    }
}

}  // namespace mirl_desktop::ui
