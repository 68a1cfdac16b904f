/*
 * Builds a frameless modal dialog that covers the parent's top-level window and paints a dimmed
 * picture of it, with the question on a shadowed card in the middle. The picture is taken when the
 * dialog shows, again when the host window moves or resizes (through the event filter installed in
 * the constructor), and once more after a palette or style change. show_alert opens the dialog
 * without blocking, lets it delete itself on close, and reports the answer through `done`.
 */
#include "ui/alert.hpp"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

#include "ui/button.hpp"
#include "ui/text.hpp"

namespace mirl_desktop::ui {

namespace {
// Fixed card width in pixels; the title and message wrap inside it.
constexpr int card_width = 420;
}  // namespace

AlertDialog::AlertDialog(const AlertSpec& spec, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("alert"));
    setWindowTitle(spec.title);
    setModal(true);
    // The dialog covers the window it belongs to and draws the backdrop
    // itself; the card is the part that reads as the dialog.
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    card_ = new QWidget(this);
    card_->setObjectName(QStringLiteral("alert-card"));
    card_->setAttribute(Qt::WA_StyledBackground);
    card_->setFixedWidth(card_width);
    auto* shadow = new QGraphicsDropShadowEffect(card_);
    shadow->setBlurRadius(40);
    shadow->setOffset(0, 12);
    shadow->setColor(QColor(0, 0, 0, 90));
    card_->setGraphicsEffect(shadow);
    outer->addWidget(card_, 0, Qt::AlignCenter);

    auto* column = new QVBoxLayout(card_);
    column->setContentsMargins(24, 22, 24, 20);
    column->setSpacing(8);
    auto* title = plain_label(spec.title, card_);
    title->setObjectName(QStringLiteral("alert-title"));
    title->setWordWrap(true);
    column->addWidget(title);
    // With an empty message there is no label, and the title is followed directly by the spacing
    // before the buttons.
    if (!spec.message.isEmpty()) {
        auto* message = plain_label(spec.message, card_);
        message->setObjectName(QStringLiteral("alert-message"));
        message->setWordWrap(true);
        column->addWidget(message);
    }
    column->addSpacing(12);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch(1);
    cancel_ = make_button(spec.cancel, ButtonStyle::Secondary, ButtonSize::Medium, card_);
    cancel_->setObjectName(QStringLiteral("alert-cancel"));
    confirm_ = make_button(spec.confirm, ButtonStyle::Danger, ButtonSize::Medium, card_);
    confirm_->setObjectName(QStringLiteral("alert-confirm"));
    row->addWidget(cancel_);
    row->addWidget(confirm_);
    column->addLayout(row);
    // Enter must not confirm a destructive action by accident.
    cancel_->setDefault(true);
    cancel_->setFocus();
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(confirm_, &QPushButton::clicked, this, &QDialog::accept);
    // The parent's window must report its moves and resizes to eventFilter; without a parent the
    // dialog is never made to cover anything.
    if (parent) {
        parent->window()->installEventFilter(this);
    }
}

void AlertDialog::cover_window() {
    QWidget* host = parentWidget() ? parentWidget()->window() : nullptr;
    if (!host) {
        return;
    }
    // In global coordinates, because the frameless dialog is a window of its own: the host's
    // top-left corner mapped to the screen, with the host's size.
    const QRect area(host->mapToGlobal(QPoint(0, 0)), host->size());
    // Retakes the picture only when the area has changed or none was taken yet; a second show over
    // an unmoved window keeps the old picture.
    if (geometry() != area || backdrop_.isNull()) {
        setGeometry(area);
        backdrop_ = host->grab();
        update();
    }
}

void AlertDialog::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        retake_backdrop();
    }
}

void AlertDialog::retake_backdrop() {
    // A switch reaches the dialog before it has reached every widget of the
    // window, and as several changes (font, palette, style sheet): the
    // picture is taken once, after all of them.
    if (retake_pending_ || backdrop_.isNull()) {
        return;
    }
    retake_pending_ = true;
    // Queued, so that it runs after the change events still waiting have been delivered; a dialog
    // hidden by then keeps its old picture.
    QMetaObject::invokeMethod(
        this,
        [this] {
            retake_pending_ = false;
            QWidget* host = parentWidget() ? parentWidget()->window() : nullptr;
            if (host && isVisible()) {
                backdrop_ = host->grab();
                update();
            }
        },
        Qt::QueuedConnection);
}

void AlertDialog::showEvent(QShowEvent* event) {
    // Before the base class shows the dialog, so the first paint already has the right geometry
    // and picture.
    cover_window();
    QDialog::showEvent(event);
}

bool AlertDialog::eventFilter(QObject* watched, QEvent* event) {
    if (parentWidget() && watched == parentWidget()->window() &&
        (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
        cover_window();
    }
    // Only watches: the host window's events go on as usual.
    return QDialog::eventFilter(watched, event);
}

void AlertDialog::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (!backdrop_.isNull()) {
        p.drawPixmap(rect(), backdrop_);
    }
    // Darker over a dark window, so that the card still stands out.
    const bool dark = palette().color(QPalette::Window).lightness() < 128;
    // Alpha out of 255; a window colour with lightness below 128 counts as dark and gets the
    // heavier tint.
    p.fillRect(rect(), QColor(0, 0, 0, dark ? 150 : 90));
}

void AlertDialog::mousePressEvent(QMouseEvent* event) {
    // The card is a direct child, so its geometry is in the dialog's coordinates, as is the press
    // position; a press outside it means Cancel.
    if (!card_->geometry().contains(event->position().toPoint())) {
        reject();
        return;
    }
    QDialog::mousePressEvent(event);
}

AlertDialog* show_alert(QWidget* parent, const AlertSpec& spec, std::function<void(bool)> done) {
    auto* dialog = new AlertDialog(spec, parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Lets `done` run at most once, even if `finished` is emitted more than once.
    auto fired = std::make_shared<bool>(false);
    QObject::connect(dialog, &QDialog::finished, dialog, [done = std::move(done), fired](int r) {
        if (!*fired) {
            *fired = true;
            if (done) {
                done(r == QDialog::Accepted);
            }
        }
    });
    // open() returns at once; the answer comes later through `finished`.
    dialog->open();
    return dialog;
}

}  // namespace mirl_desktop::ui
