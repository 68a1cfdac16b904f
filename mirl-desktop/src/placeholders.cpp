/*
 * Builds the shell's plain widgets. Each view is a centred, muted caption inside a widget whose
 * object name a stylesheet or a lookup can target. The title-bar contents push a muted "Search"
 * label and a key-hint label to the right edge. Every widget is created under the given parent, so
 * Qt's parent deletes it; with a null parent the caller owns it.
 */
#include "placeholders.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/text.hpp"

namespace mirl_desktop::placeholders {

namespace {

// The label gets stretch 1 so it fills the whole layout, and AlignCenter keeps its text in the
// middle both ways; "muted" is a dynamic property that a stylesheet can select on.
QWidget* centred_note(const char* id, const QString& text, QWidget* parent) {
    auto* w = new QWidget(parent);
    w->setObjectName(QLatin1String(id));
    auto* layout = new QVBoxLayout(w);
    auto* label = ui::plain_label(text, w);
    label->setProperty("muted", true);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label, 1);
    return w;
}

}  // namespace

QWidget* sign_in_view(QWidget* parent) {
    return centred_note("sign-in-view", QStringLiteral("Sign-in view (placeholder)"), parent);
}

QWidget* sidebar(QWidget* parent) {
    auto* w = centred_note("sidebar", QStringLiteral("Sidebar (placeholder)"), parent);
    // A plain QWidget paints no stylesheet background unless this attribute is set.
    w->setAttribute(Qt::WA_StyledBackground);
    // Fixed width, so the shell's layout never stretches or squeezes the sidebar.
    w->setFixedWidth(260);
    return w;
}

QWidget* board_view(QWidget* parent) {
    return centred_note("board-view", QStringLiteral("Board view (placeholder)"), parent);
}

QWidget* title_bar_contents(QWidget* parent) {
    auto* w = new QWidget(parent);
    w->setObjectName(QStringLiteral("title-bar-contents"));
    auto* row = new QHBoxLayout(w);
    // Only a right margin, so the hint keeps 12 pixels off the edge.
    row->setContentsMargins(0, 0, 12, 0);
    // The leading stretch takes all spare width and pushes both labels to the right end.
    row->addStretch(1);
    auto* search = ui::plain_label(QStringLiteral("Search"), w);
    search->setProperty("muted", true);
    row->addWidget(search, 0, Qt::AlignVCenter);
    row->addSpacing(8);
    auto* hint = ui::plain_label(QStringLiteral("Ctrl+K"), w);
    hint->setObjectName(QStringLiteral("key-hint"));
    row->addWidget(hint, 0, Qt::AlignVCenter);
    return w;
}

}  // namespace mirl_desktop::placeholders
