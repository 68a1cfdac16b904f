#include "shell/shell.hpp"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include "platform/theme.hpp"
#include "shell/title_bar_area.hpp"
#include "ui/text.hpp"
#include "ui/text_input.hpp"
#include "ui/window_root.hpp"
#include "views/board/view.hpp"
#include "views/sidebar.hpp"
#include "views/sign_in.hpp"
#include "views/title_bar.hpp"

namespace mirl_desktop::shell {

namespace ev = mirl_core::service::event;

Shell::Shell(state::AppState& state, Backends backends, QWidget* parent)
    : QWidget(parent), state_(&state) {
    setObjectName(QStringLiteral("starting"));
    setAttribute(Qt::WA_StyledBackground);
    setFocusPolicy(Qt::ClickFocus);

    // The views are made once and keep their state across layout switches.
    sign_in_ = new views::sign_in::SignInView(state, std::move(backends.sign_in));
    auto* sidebar = new views::sidebar::Sidebar(state, std::move(backends.last_open));
    sidebar_ = sidebar;
    auto* bar = new shell::TitleBar(this);
    auto* contents = new views::title_bar::TitleBarView(
        state, sidebar, std::move(backends.account),
        backends.later ? std::move(backends.later) : views::title_bar::qt_timer());
    title_bar_contents_ = contents;
    if (backends.logos != nullptr) {
        sidebar->set_logos(backends.logos);
        contents->set_logos(backends.logos);
    }
    bar->set_contents(title_bar_contents_);
    title_bar_ = bar;
    board_ = new views::board::BoardView(state, std::move(backends.boards), backends.logos);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(title_bar_);
    body_ = new QStackedWidget(this);
    column->addWidget(body_, 1);

    starting_page_ = new QWidget(body_);
    body_->addWidget(starting_page_);

    sign_in_page_ = new QWidget(body_);
    auto* sign_in_box = new QVBoxLayout(sign_in_page_);
    sign_in_box->setContentsMargins(0, 0, 0, 0);
    sign_in_box->addWidget(sign_in_);
    body_->addWidget(sign_in_page_);

    shell_page_ = new QWidget(body_);
    shell_page_->setObjectName(QStringLiteral("shell"));
    auto* row = new QHBoxLayout(shell_page_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(sidebar_);
    board_area_ = new QStackedWidget(shell_page_);
    board_area_->setObjectName(QStringLiteral("board-area"));
    row->addWidget(board_area_, 1);
    pick_board_ = ui::plain_label(QStringLiteral("Pick a board on the left."), board_area_);
    pick_board_->setObjectName(QStringLiteral("pick-board"));
    pick_board_->setAlignment(Qt::AlignCenter);
    pick_board_->setProperty("muted", true);
    board_area_->addWidget(pick_board_);
    board_waiting_ = new QWidget(board_area_);
    board_waiting_->setObjectName(QStringLiteral("board-waiting"));
    board_area_->addWidget(board_waiting_);
    board_area_->addWidget(board_);
    body_->addWidget(shell_page_);

    open_search_ = new QAction(QStringLiteral("Search"), this);
    open_search_->setObjectName(QLatin1String(open_search_name));
    open_search_->setShortcut(QKeySequence(QLatin1String(open_search_keys)));
    open_search_->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    open_search_->setEnabled(false);
    addAction(open_search_);
    connect(open_search_, &QAction::triggered, this, &Shell::open_search);

    // In this order: the appearance follower, the state observer, the events.
    appearance_ = new platform::theme::Appearance(this);
    connect(&state, &state::AppState::changed, this, &Shell::on_state_changed);
    connect(&state, &state::AppState::core_event, this, &Shell::on_core_event);
    connect(sidebar, &views::sidebar::Sidebar::restore_changed, this, &Shell::render);
    render();
}

void Shell::on_state_changed() {
    // The window's own focus: while the user is in another application the
    // application reports none, and taking it then would steal the focus of
    // the input they come back to.
    if (state_ && state_->session && !window()->focusWidget()) {
        setFocus(Qt::OtherFocusReason);
    }
    render();
}

void Shell::on_core_event(const state::CoreEvent& event) {
    if (auto* refused = std::get_if<ev::Refused>(&event)) {
        notify_refused(this, refused->message);
    } else if (auto* warning = std::get_if<ev::Warning>(&event)) {
        if (auto* root = ui::root_of(this)) {
            root->notify(ui::NotificationKind::Warning, platform::qstr(warning->message));
        }
    } else if (std::holds_alternative<ev::SignedOut>(event)) {
        close_popups();
    }
}

void Shell::close_popups() {
    // Menus and dialogs act for the session they were opened in: a workspace
    // menu or a delete confirmation must not outlive it. Closing is their
    // Escape (a dialog answers Cancel); each deletes itself.
    // The sign-out confirmation stays until it is answered: the user asked a
    // question and sees its answer, and its "Sign out" signs out only the
    // user it was asked for.
    QWidget* w = window();
    for (QMenu* menu : w->findChildren<QMenu*>()) {
        menu->close();
    }
    const QDialog* sign_out =
        static_cast<views::title_bar::TitleBarView*>(title_bar_contents_)->dialog();
    for (QDialog* dialog : w->findChildren<QDialog*>()) {
        if (dialog != sign_out) {
            dialog->close();
        }
    }
}

void Shell::render() {
    if (!state_) {
        return;
    }
    const state::AppState& s = *state_;
    if (!s.ready) {
        setObjectName(QStringLiteral("starting"));
        show_page(*body_, starting_page_);
        open_search_->setEnabled(false);
    } else if (!s.session) {
        setObjectName(QStringLiteral("sign-in-root"));
        const bool arrived = show_page(*body_, sign_in_page_);
        open_search_->setEnabled(false);
        if (arrived) {
            focus_first_empty_field();
        }
    } else {
        const auto waiting = waiting_for_last_place(
            s, static_cast<const views::sidebar::Sidebar*>(sidebar_)->restoring());
        open_search_->setEnabled(true);
        if (waiting == Waiting::Page) {
            setObjectName(QStringLiteral("starting"));
            show_page(*body_, starting_page_);
        } else {
            setObjectName(QStringLiteral("shell-root"));
            show_page(*body_, shell_page_);
            QWidget* area = pick_board_;
            if (s.selected_board) {
                area = board_;
            } else if (waiting == Waiting::BoardArea) {
                area = board_waiting_;
            }
            show_page(*board_area_, area);
        }
    }
    // The style sheet picks the root's background by its name.
    style()->unpolish(this);
    style()->polish(this);
}

bool Shell::show_page(QStackedWidget& stack, QWidget* page) {
    QWidget* going = stack.currentWidget();
    if (going == page) {
        return false;
    }
    // The page that goes may hold the focus (the password field that Enter
    // signed in from): Qt would hand it on along the Tab chain to whatever
    // comes next, which may be half hidden at the end of the board. The
    // shell holds it instead. The window's own focus widget: the window may
    // be inactive meanwhile.
    if (QWidget* f = window()->focusWidget(); going && f && going->isAncestorOf(f)) {
        setFocus(Qt::OtherFocusReason);
    }
    stack.setCurrentWidget(page);
    return true;
}

void Shell::focus_first_empty_field() {
    auto* form = static_cast<views::sign_in::SignInView*>(sign_in_);
    if (QWidget* f = window()->focusWidget(); f && form->isAncestorOf(f)) {
        return;  // the user is in the form already
    }
    ui::TextInput* first = nullptr;
    for (ui::TextInput* field : {form->name_input(), form->email_input(), form->password_input()}) {
        if (!field->isVisibleTo(form)) {
            continue;
        }
        if (field->text().isEmpty()) {
            first = field;
            break;
        }
        if (!first) {
            first = field;
        }
    }
    if (first) {
        first->setFocus(Qt::OtherFocusReason);
    }
}

bool Shell::ready_to_show() const {
    return appearance_->settled() && content_ready();
}

bool Shell::content_ready() const {
    if (!state_ || !state_->ready) {
        return false;
    }
    if (!state_->session) {
        return true;
    }
    const auto& restore = static_cast<const views::sidebar::Sidebar*>(sidebar_)->restore_state();
    if (std::holds_alternative<views::sidebar::restore::Loading>(restore) ||
        std::holds_alternative<views::sidebar::restore::Pending>(restore)) {
        return false;
    }
    if (!state_->selected_board) {
        return true;
    }
    // A board that could not be opened says so at once.
    const auto* board = static_cast<const views::board::BoardView*>(board_)->open_board();
    return !board || board->loaded();
}

void Shell::open_search() {
    if (state_ && state_->ready && state_->session) {
        views::search::show_soon(this);
    }
}

Waiting waiting_for_last_place(const state::AppState& s, bool restoring) {
    if (!restoring || s.selected_board) {
        return Waiting::Nothing;
    }
    // A list or a notice in the sidebar is something to act on: the window
    // shows it, and keeps only the board area quiet.
    return s.boards_known || s.notice ? Waiting::BoardArea : Waiting::Page;
}

void notify_refused(QWidget* w, const std::string& message) {
    if (auto* root = ui::root_of(w)) {
        root->notify(ui::NotificationKind::Error, platform::qstr(message));
    }
}

}  // namespace mirl_desktop::shell
