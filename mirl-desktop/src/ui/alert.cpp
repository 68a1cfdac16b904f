#include "ui/alert.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>

#include "ui/button.hpp"
#include "ui/text.hpp"

namespace mirl_desktop::ui {

AlertDialog::AlertDialog(const AlertSpec& spec, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("alert"));
    setWindowTitle(spec.title);
    setModal(true);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 16);
    column->setSpacing(10);
    auto* title = plain_label(spec.title, this);
    title->setObjectName(QStringLiteral("alert-title"));
    column->addWidget(title);
    if (!spec.message.isEmpty()) {
        auto* message = plain_label(spec.message, this);
        message->setObjectName(QStringLiteral("alert-message"));
        message->setWordWrap(true);
        column->addWidget(message);
    }
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    cancel_ = make_button(spec.cancel, ButtonStyle::Secondary, ButtonSize::Medium, this);
    cancel_->setObjectName(QStringLiteral("alert-cancel"));
    confirm_ = make_button(spec.confirm, ButtonStyle::Danger, ButtonSize::Medium, this);
    confirm_->setObjectName(QStringLiteral("alert-confirm"));
    row->addWidget(cancel_);
    row->addWidget(confirm_);
    column->addLayout(row);
    // Enter must not confirm a destructive action by accident.
    cancel_->setDefault(true);
    cancel_->setFocus();
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(confirm_, &QPushButton::clicked, this, &QDialog::accept);
}

AlertDialog* show_alert(QWidget* parent, const AlertSpec& spec, std::function<void(bool)> done) {
    auto* dialog = new AlertDialog(spec, parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto fired = std::make_shared<bool>(false);
    QObject::connect(dialog, &QDialog::finished, dialog, [done = std::move(done), fired](int r) {
        if (!*fired) {
            *fired = true;
            if (done) {
                done(r == QDialog::Accepted);
            }
        }
    });
    dialog->open();
    return dialog;
}

}  // namespace mirl_desktop::ui
