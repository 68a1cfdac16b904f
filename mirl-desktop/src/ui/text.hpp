// Text that comes from outside (the service, the user, the core) is shown as
// plain text only, and never as a keyboard mnemonic.
#pragma once

#include <QLabel>
#include <QString>

#include "platform/utf8.hpp"  // qstr

namespace mirl_desktop::ui {

// "&" doubled, for menu and button texts, where a single one marks a mnemonic.
inline QString escape_mnemonic(const QString& text) {
    QString out = text;
    out.replace(QLatin1Char('&'), QLatin1String("&&"));
    return out;
}

// A label that shows `text` as it is: no rich text, no links.
inline QLabel* plain_label(const QString& text, QWidget* parent = nullptr) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// Tooltips guess whether a text is rich; outside text is escaped so that it
// always shows as written.
inline QString plain_tooltip(const QString& text) {
    if (text.isEmpty()) {
        return text;
    }
    return QStringLiteral("<p style=\"white-space:pre-wrap\">%1</p>").arg(text.toHtmlEscaped());
}

}  // namespace mirl_desktop::ui
