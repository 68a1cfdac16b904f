/*
 * Builds and keeps the window's title bar: the brand, a workspace switcher and the current board's
 * crumb on the left, a search button in the middle, and an update notice, a sync status and the
 * account button on the right. The constructor makes every widget once; render() then only shows,
 * hides, refills and recolours them, and runs on each AppState change. Signing out runs in steps:
 * ask_to_sign_out fetches the unsent count through the Account, confirm_sign_out asks only when
 * changes may be lost, and sign_out makes the call. The confirming_ and signing_out_ flags block a
 * second attempt until a SignedOut core event or the call's end clears them. The update check
 * repeats itself through the injected Later, and styles are rebuilt only when the theme's darkness
 * differs from the last one applied.
 */
#include "views/title_bar.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <boost/json.hpp>

#include "platform/opener.hpp"
#include "platform/theme.hpp"
#include "ui/alert.hpp"
#include "ui/await.hpp"
#include "ui/button.hpp"
#include "ui/elided_label.hpp"
#include "ui/icons.hpp"
#include "ui/menu.hpp"
#include "ui/open_link.hpp"
#include "ui/text.hpp"
#include "views/avatar.hpp"
#include "views/board_tile/tile_widget.hpp"
#include "views/json_fields.hpp"
#include "views/search.hpp"
#include "views/sidebar.hpp"

namespace mirl_desktop::views::title_bar {

namespace rt = mirl_core::rt;
namespace ev = mirl_core::service::event;
namespace json = boost::json;
using mirl_core::service::SyncStatus;
using mirl_core::update::Release;

// Each CoreAccount method makes one core call and returns that call's future; latest_release also
// hands the core base_.
rt::Future<std::optional<std::uint64_t>> CoreAccount::unsent_count() {
    return core_.unsent_count();
}

rt::Future<mirl_core::service::Done> CoreAccount::sign_out() {
    return core_.sign_out();
}

rt::Future<std::optional<Release>> CoreAccount::latest_release() {
    return core_.latest_release(base_);
}

// The Later used outside tests: a single-shot QTimer with guard as its context object, so Qt drops
// the callback if guard is destroyed first. A delay of 2 s becomes 2000 ms.
Later qt_timer() {
    return [](std::chrono::seconds delay, QObject* guard, std::function<void()> fn) {
        QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(delay), guard,
                           std::move(fn));
    };
}

// A missing e-mail gives "?" in place of an initial.
QString initial(const std::optional<std::string>& email) {
    return email ? avatar::initial(platform::qstr(*email)) : QStringLiteral("?");
}

// A count that could not be made warns about changes it cannot number; exactly 1 takes the
// singular; every other count takes the plural with the number, so 3 gives "3 changes haven't
// reached Mirl yet".
QString unsent_text(std::optional<std::uint64_t> count) {
    if (!count) {
        return QStringLiteral(
            "Mirl couldn't count the changes that haven't reached it yet. Any there are will "
            "be lost if you sign out now.");
    }
    if (*count == 1) {
        return QStringLiteral(
            "1 change hasn't reached Mirl yet. It'll be lost if you sign out now.");
    }
    return QStringLiteral(
               "%1 changes haven't reached Mirl yet. They'll be lost if you sign out now.")
        .arg(*count);
}

namespace {

// The label gets no pixmap here: apply_style finds every label named title-chevron and draws the
// icon into it, so a chevron without this name stays blank.
QLabel* chevron(QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setObjectName(QStringLiteral("title-chevron"));
    l->setFixedSize(12, 12);
    return l;
}

// Re-polishing costs; most renders change no colour.
void set_sheet(QWidget* w, const QString& sheet) {
    if (w->styleSheet() != sheet) {
        w->setStyleSheet(sheet);
    }
}

// Yields the signed-in user's id, or none when the state is gone or nobody is signed in; the
// sign-out steps compare it before and after a wait.
std::optional<std::string> user_of(const state::AppState* s) {
    if (s && s->session) {
        return s->session->user_id;
    }
    return std::nullopt;
}

}  // namespace

// render() is called last, after the signal connections and the first update check, so the bar's
// first frame already matches the state.
TitleBarView::TitleBarView(state::AppState& state, sidebar::Sidebar* sidebar,
                           std::shared_ptr<Account> account, Later later, QWidget* parent)
    : QWidget(parent),
      state_(&state),
      sidebar_(sidebar),
      account_(std::move(account)),
      later_(std::move(later)) {
    setObjectName(QStringLiteral("title-drag"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);

    // The left group: brand, workspace, board.
    left_ = new QWidget(this);
    left_->setObjectName(QStringLiteral("title-left"));
    auto* left = new QHBoxLayout(left_);
    left->setContentsMargins(0, 0, 0, 0);
    left->setSpacing(4);
    brand_ = new QWidget(left_);
    brand_->setObjectName(QStringLiteral("title-brand"));
    auto* brand = new QHBoxLayout(brand_);
    brand->setContentsMargins(0, 0, 4, 0);
    brand->setSpacing(6);
    auto* logo = new QLabel(brand_);
    logo->setObjectName(QStringLiteral("title-logo"));
    logo->setFixedSize(18, 18);
    // The logo is scaled to 36 by 36, twice the label's size, and the label's scaled contents fit
    // it back into 18 by 18, keeping the extra pixels for high-density screens.
    if (auto image = platform::theme::logo(); image && !image->isNull()) {
        logo->setPixmap(QPixmap::fromImage(
            image->scaled(36, 36, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        logo->setScaledContents(true);
    }
    brand->addWidget(logo);
    auto* name = ui::plain_label(QStringLiteral("Mirl"), brand_);
    name->setObjectName(QStringLiteral("title-brand-name"));
    brand->addWidget(name);
    left->addWidget(brand_);
    left->addWidget(chevron(left_));
    workspace_ = ui::make_button(QString(), ui::ButtonStyle::Ghost, ui::ButtonSize::Small, left_);
    workspace_->setObjectName(QStringLiteral("workspace-switcher"));
    workspace_->setToolTip(QStringLiteral("Switch workspace"));
    left->addWidget(workspace_);
    // Kept apart from the first chevron because render hides this one with the board crumb
    // whenever no board row is found.
    crumb_chevron_ = chevron(left_);
    left->addWidget(crumb_chevron_);
    board_ = new QWidget(left_);
    board_->setObjectName(QStringLiteral("title-board"));
    auto* board = new QHBoxLayout(board_);
    board->setContentsMargins(4, 0, 4, 0);
    board->setSpacing(8);
    board_tile_ = new board_tile::TileWidget(nullptr, board_);
    board_tile_->setObjectName(QStringLiteral("title-board-tile"));
    board->addWidget(board_tile_);
    auto* board_title = new ui::ElidedLabel(QString(), board_);
    board_title->setObjectName(QStringLiteral("title-board-name"));
    board_title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    board_title->setMinimumWidth(0);
    board_title_ = board_title;
    // The title takes the crumb's stretch and may shrink to nothing here; render raises its
    // minimum once the title is known.
    board->addWidget(board_title_, 1);
    board_->setMinimumWidth(0);
    left->addWidget(board_, 1);
    left->addStretch(0);
    row->addWidget(left_, 1);

    // The search field that is not built yet.
    auto* search = new QPushButton(this);
    search->setObjectName(QStringLiteral("title-search"));
    search->setAccessibleName(QStringLiteral("Search"));
    search->setCursor(Qt::PointingHandCursor);
    search->setFixedHeight(28);
    // Narrower than its whole content only in a small window, where it drops
    // the key hint (see eventFilter).
    search->setMinimumWidth(104);
    search->setMaximumWidth(340);
    search->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* search_row = new QHBoxLayout(search);
    search_row->setContentsMargins(10, 0, 5, 0);
    search_row->setSpacing(8);
    auto* glass = new QLabel(search);
    glass->setObjectName(QStringLiteral("title-search-icon"));
    glass->setFixedSize(14, 14);
    search_row->addWidget(glass);
    auto* search_text = ui::plain_label(QStringLiteral("Search\u2026"), search);
    search_text->setObjectName(QStringLiteral("title-search-text"));
    search_row->addWidget(search_text, 1);
    auto* hint = ui::plain_label(QLatin1String(search::keys), search);
    hint->setObjectName(QStringLiteral("key-hint"));
    search_row->addWidget(hint, 0, Qt::AlignVCenter);
    // The icon, word and hint let clicks fall through, so the whole field is the button's own area
    // for clicks and the pointing cursor.
    for (QWidget* w : {static_cast<QWidget*>(glass), static_cast<QWidget*>(search_text),
                       static_cast<QWidget*>(hint)}) {
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    search_ = search;
    key_hint_ = hint;
    // The filter watches the search button's resizes to hide or show the key hint.
    search->installEventFilter(this);
    connect(search, &QPushButton::clicked, this, [this] { search::show_soon(this); });
    row->addWidget(search_, 1);

    // The right group, packed at the end.
    auto* right_box = new QWidget(this);
    right_box->setObjectName(QStringLiteral("title-right"));
    auto* right = new QHBoxLayout(right_box);
    right->setContentsMargins(0, 0, 12, 0);
    right->setSpacing(12);
    // The leading stretch pushes everything after it to the right end of the group.
    right->addStretch(1);
    auto* update = new QPushButton(QStringLiteral("Update available"), right_box);
    update->setObjectName(QStringLiteral("update-available"));
    update->setAccessibleName(QStringLiteral("Update available"));
    update->setCursor(Qt::PointingHandCursor);
    update_ = update;
    connect(update, &QPushButton::clicked, this, &TitleBarView::open_release);
    right->addWidget(update_);
    // A spacer whose width render sets so that the sync text and this room always add up to the
    // longest status, keeping the account button still as the status changes.
    sync_room_ = new QSpacerItem(0, 0, QSizePolicy::Preferred, QSizePolicy::Minimum);
    right->addItem(sync_room_);
    sync_ = new QWidget(right_box);
    sync_->setObjectName(QStringLiteral("sync-status"));
    auto* sync = new QHBoxLayout(sync_);
    sync->setContentsMargins(0, 0, 0, 0);
    sync->setSpacing(6);
    sync_dot_ = new QWidget(sync_);
    sync_dot_->setObjectName(QStringLiteral("sync-dot"));
    sync_dot_->setAttribute(Qt::WA_StyledBackground);
    sync_dot_->setFixedSize(6, 6);
    sync->addWidget(sync_dot_);
    sync_text_ = ui::plain_label(QString(), sync_);
    sync_text_->setObjectName(QStringLiteral("sync-text"));
    sync->addWidget(sync_text_);
    right->addWidget(sync_);
    account_button_ =
        ui::make_button(QString(), ui::ButtonStyle::Ghost, ui::ButtonSize::Small, right_box);
    account_button_->setObjectName(QStringLiteral("account-menu"));
    account_button_->setAccessibleName(QStringLiteral("Account"));
    auto* avatar_row = new QHBoxLayout(account_button_);
    avatar_row->setContentsMargins(2, 2, 2, 2);
    avatar_ = new QLabel(account_button_);
    avatar_->setObjectName(QStringLiteral("avatar"));
    avatar_->setFixedSize(26, 26);
    avatar_->setAlignment(Qt::AlignCenter);
    avatar_->setAttribute(Qt::WA_TransparentForMouseEvents);
    avatar_row->addWidget(avatar_);
    // 30 by 30 fits the 26-pixel avatar plus the 2-pixel margins on each side.
    account_button_->setFixedSize(30, 30);
    right->addWidget(account_button_);
    row->addWidget(right_box, 1);

    connect(workspace_, &QPushButton::clicked, this, [this] { open_workspace_menu(); });
    connect(account_button_, &QPushButton::clicked, this, [this] { open_account_menu(); });
    setTabOrder(workspace_, search);
    setTabOrder(search, update);
    setTabOrder(update, account_button_);

    // Every state change re-renders the bar; the core events are only checked for a sign-out.
    connect(&state, &state::AppState::changed, this, &TitleBarView::render);
    connect(&state, &state::AppState::core_event, this, &TitleBarView::on_core_event);
    check_for_updates();
    render();
}

bool TitleBarView::eventFilter(QObject* watched, QEvent* event) {
    // Only resizes of the search button matter; every event still goes on to the base filter, so
    // none is consumed. A 150-pixel field hides the hint and a 200-pixel one shows it.
    if (watched == search_ && event->type() == QEvent::Resize) {
        // A narrow bar keeps the search's word and the status whole, and
        // gives up the key hint.
        key_hint_->setVisible(search_->width() >= 160);
    }
    return QWidget::eventFilter(watched, event);
}

void TitleBarView::check_for_updates() {
    // A release is kept only when newer than the running version; no answer, or one that is not
    // newer, leaves any release found earlier in place. The next check is scheduled either way.
    ui::await(this, account_->latest_release(), [this](std::optional<Release> found) {
        if (found && mirl_core::update::newer(running_version, found->version)) {
            release_ = std::move(*found);
            render();
        }
        // A day after this check ended, not after it started.
        later_(release_check_every, this, [this] { check_for_updates(); });
    });
}

// Clears both sign-out flags whoever began the sign-out, so the menu's Sign out entry, disabled
// while either is set, becomes usable again.
void TitleBarView::on_core_event(const state::CoreEvent& event) {
    if (std::holds_alternative<ev::SignedOut>(event)) {
        confirming_ = false;
        signing_out_ = false;
        render();
    }
}

// Does nothing until a newer release has been found.
void TitleBarView::open_release() {
    if (!release_) {
        return;
    }
    // Only a secure page: the address came from the network.
    const QUrl url(platform::qstr(release_->url), QUrl::StrictMode);
    // An address that fails the strict parse, or any scheme other than https, is ignored without
    // telling the user.
    if (url.isValid() && url.scheme() == QLatin1String("https")) {
        ui::open_or_tell(this, url.toString());
    }
}

void TitleBarView::set_logos(board_tile::LogoCache* logos) {
    board_tile_->set_logos(logos);
}

// Refuses while a count is awaited, a sign-out runs or the dialog is still up. confirming_ is set
// before the wait, so a menu opened meanwhile shows Sign out disabled.
void TitleBarView::ask_to_sign_out() {
    if (confirming_ || signing_out_ || dialog_) {
        return;
    }
    confirming_ = true;
    render();
    // The count is for this user's session; the answer must not sign out
    // someone who signed in meanwhile.
    // A count that could not be made (none) is asked about like unsent changes.
    ui::await(this, account_->unsent_count(), [this, who = user_of(state_)](auto count) {
        // confirming_ may have been cleared by a SignedOut event during the wait, or another user
        // may now be signed in; either way the answer is dropped and the flag cleared.
        if (!confirming_ || user_of(state_) != who) {
            confirming_ = false;
            render();
            return;
        }
        // The comparison holds only for a value equal to 0: a count of 0 signs out at once, while
        // 5, or no count at all, goes to the dialog.
        if (count == 0) {
            sign_out();
        } else {
            confirm_sign_out(count);
        }
    });
}

// The dialog names the count through unsent_text and remembers which user it was opened for.
void TitleBarView::confirm_sign_out(std::optional<std::uint64_t> count) {
    ui::AlertSpec spec;
    spec.title = QStringLiteral("Sign out and discard unsent changes?");
    spec.message = unsent_text(count);
    spec.confirm = QStringLiteral("Sign out");
    spec.cancel = QStringLiteral("Cancel");
    // Escape, the close button and Cancel all end here with false.
    dialog_ = ui::show_alert(
        window(), spec,
        [self = QPointer<TitleBarView>(this), who = user_of(state_)](bool confirmed) {
            // The callback holds a guarded pointer, since the dialog may answer after this bar is
            // gone.
            if (!self) {
                return;
            }
            // A confirmation given after a different user signed in counts as a cancel, so it
            // never signs that user out.
            if (confirmed && user_of(self->state_) == who) {
                self->sign_out();
                return;
            }
            self->confirming_ = false;
            self->render();
        });
}

// signing_out_ is set and the state told before the call, so the menu's entry reads as busy and
// stays disabled until the call ends or a SignedOut event arrives.
void TitleBarView::sign_out() {
    confirming_ = false;
    signing_out_ = true;
    if (state_) {
        state_->sign_out_asked();
    }
    render();
    // The call's end clears the flag whatever it reports.
    ui::await(this, account_->sign_out(), [this](mirl_core::service::Done) {
        signing_out_ = false;
        render();
    });
}

// Gives nullptr when the state is gone; otherwise one checkable entry per workspace, checked for
// the selected one.
QMenu* TitleBarView::open_workspace_menu() {
    if (!state_) {
        return nullptr;
    }
    QMenu* menu = ui::replace_menu(menu_, this, "workspace-menu");
    for (const auto& w : state_->workspaces) {
        QAction* a = ui::add_entry(*menu, platform::qstr(w.name));
        a->setCheckable(true);
        a->setChecked(state_->selected_workspace == w.id);
        connect(a, &QAction::triggered, this, [this, id = w.id] {
            // Checked at click time, as the menu may still be open after a sign-out or after the
            // sidebar is gone.
            if (sidebar_ && state_ && state_->session) {
                sidebar_->choose_workspace(id);
            }
        });
    }
    // Drops the menu 4 pixels below the button's lower-left corner.
    ui::popup(*menu, workspace_->mapToGlobal(QPoint(0, workspace_->height() + 4)));
    return menu;
}

QMenu* TitleBarView::open_account_menu() {
    if (!state_) {
        return nullptr;
    }
    QMenu* menu = ui::replace_menu(menu_, this, "account-menu-popup");
    menu->setMinimumWidth(220);
    // The disabled top entry shows the e-mail, or "Signed in" when the session has none.
    const QString label = state_->session && state_->session->email
                              ? platform::qstr(*state_->session->email)
                              : QStringLiteral("Signed in");
    QAction* who = ui::add_entry(*menu, label);
    who->setObjectName(QStringLiteral("account-label"));
    who->setEnabled(false);
    menu->addSeparator();
    QAction* out = ui::add_entry(
        *menu, signing_out_ ? QStringLiteral("Signing out\u2026") : QStringLiteral("Sign out"));
    out->setObjectName(QStringLiteral("sign-out"));
    // The menu may stay open through a light/dark switch.
    ui::follow_theme(menu, [out] {
        out->setIcon(ui::icon(
            QStringLiteral("icons/log-out.svg"),
            platform::theme::current().color(platform::theme::Role::PopoverForeground), 16));
    });
    // Disabled while a sign-out is being asked about or is running.
    out->setEnabled(!confirming_ && !signing_out_);
    connect(out, &QAction::triggered, this, [this] { ask_to_sign_out(); });
    const QSize hint = menu->sizeHint();
    // Right-aligns the menu with the button: a 30-pixel button and a 250-pixel menu give x = 30 -
    // 250 = -220; a narrower menu counts as 220 wide, its minimum, giving -190.
    ui::popup(*menu, account_button_->mapToGlobal(
                         QPoint(account_button_->width() - std::max(hint.width(), 220),
                                account_button_->height() + 4)));
    return menu;
}

// A palette or style change re-renders only when darkness differs from the last applied style;
// render then rebuilds the style.
void TitleBarView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) &&
        styled_dark_ != platform::theme::is_dark()) {
        render();
    }
}

// Records the darkness first, so render and changeEvent skip restyling until it changes again.
// Colours go into the sheet as #AARRGGBB, and the muted foreground fills three places.
void TitleBarView::apply_style() {
    const auto& t = platform::theme::current();
    styled_dark_ = t.dark;
    auto c = [&](platform::theme::Role r) { return t.color(r).name(QColor::HexArgb); };
    setStyleSheet(
        QStringLiteral("#title-brand-name { font-size: 14px; font-weight: 700; }\n"
                       "#title-board-name { font-size: 14px; font-weight: 600; }\n"
                       "#title-search { border: 1px solid %1; border-radius: 8px; background: %2; "
                       "color: %3; padding: 0; font-weight: 400; text-align: left; }\n"
                       "#title-search:hover { border-color: %4; }\n"
                       "#title-search[focus-visible=\"true\"]:focus { border-color: %5; }\n"
                       "#title-search-text { color: %3; font-size: 14px; }\n"
                       "#update-available { border: none; border-radius: 6px; padding: 2px 8px; "
                       "font-size: 12px; font-weight: 500; color: %3; background: transparent; }\n"
                       "#update-available:hover { color: %6; background: %7; }\n"
                       "#sync-text { font-size: 12px; }\n"
                       "#account-menu { border-radius: 15px; padding: 0; }\n"
                       "#avatar { border-radius: 13px; font-size: 12px; font-weight: 700; }\n")
            .arg(c(platform::theme::Role::Border), c(platform::theme::Role::Background),
                 c(platform::theme::Role::MutedForeground), c(platform::theme::Role::InputBorder),
                 c(platform::theme::Role::Ring), c(platform::theme::Role::Foreground),
                 c(platform::theme::Role::SecondaryHover)));
    const QColor muted = t.color(platform::theme::Role::MutedForeground);
    // The chevron and search icons are pixmaps drawn in the muted colour at the screen's pixel
    // ratio, so each restyle must redraw them.
    for (auto* l : findChildren<QLabel*>(QStringLiteral("title-chevron"))) {
        l->setPixmap(ui::icon_pixmap(QStringLiteral("icons/chevron-right.svg"), muted, 12,
                                     devicePixelRatioF()));
    }
    if (auto* glass = findChild<QLabel*>(QStringLiteral("title-search-icon"))) {
        glass->setPixmap(
            ui::icon_pixmap(QStringLiteral("icons/search.svg"), muted, 14, devicePixelRatioF()));
    }
}

void TitleBarView::render() {
    // The style sheet is rebuilt only when the theme's darkness changed since the last
    // apply_style.
    const bool restyle = styled_dark_ != platform::theme::is_dark();
    if (restyle) {
        apply_style();
    }
    // Handled before the signed-in check, so the update notice shows when signed out too; its
    // minimum width equals its size hint, so a narrow bar never clips the text.
    update_->setVisible(release_.has_value());
    update_->setMinimumWidth(update_->sizeHint().width());
    const state::AppState* s = state_;
    const bool signed_in = s && s->session;
    // Signed out, the brand stands alone.
    for (QWidget* w : left_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (w != brand_) {
            w->setVisible(signed_in);
        }
    }
    search_->setVisible(signed_in);
    // The right group always stays visible; signed out, only the update notice can show in it.
    account_button_->parentWidget()->show();
    if (!signed_in) {
        sync_->hide();
        account_button_->hide();
        return;
    }
    const auto& t = platform::theme::current();

    // Without a matching selected workspace the switcher reads "Workspace"; the arrow is added to
    // the text but kept out of the accessible name.
    QString workspace = QStringLiteral("Workspace");
    for (const auto& w : s->workspaces) {
        if (s->selected_workspace == w.id) {
            workspace = platform::qstr(w.name);
            break;
        }
    }
    ui::set_button_text(workspace_, workspace + QStringLiteral("  \u25BE"));
    workspace_->setAccessibleName(workspace);

    // A selected board id with no matching row is treated like no selection: the crumb, its
    // chevron and later the sync status details are skipped.
    const json::value* board_row =
        s->selected_board ? json_fields::with_id(s->boards, *s->selected_board) : nullptr;
    crumb_chevron_->setVisible(board_row != nullptr);
    board_->setVisible(board_row != nullptr);
    if (board_row) {
        const QString title = sidebar::board_title(*board_row);
        static_cast<ui::ElidedLabel*>(board_title_)->set_text(title);
        // A narrow bar cuts the name short, and never drops it.
        board_title_->setMinimumWidth(
            std::min(board_title_->fontMetrics().horizontalAdvance(title) + 2, 48));
        board_->setAccessibleName(title);
        board_tile_->set_tile(
            board_tile::make_tile(QStringLiteral("title-board-tile"), *board_row, 18));
    }

    sync_->setVisible(s->selected_board.has_value());
    int room = 0;
    if (s->selected_board) {
        // A board with no status entry reads as Saved.
        SyncStatus status = SyncStatus::Synced;
        if (auto it = s->sync_status.find(*s->selected_board); it != s->sync_status.end()) {
            status = it->second;
        }
        QString text = QStringLiteral("Saved");
        QColor dot = t.color(platform::theme::Role::Success);
        QColor colour = t.color(platform::theme::Role::MutedForeground);
        // Sending greys the dot; Waiting turns dot and text to the warning colour; anything else
        // shows Saved with a success dot and muted text.
        if (status == SyncStatus::Sending) {
            text = QStringLiteral("Saving\u2026");
            dot = colour;
        } else if (status == SyncStatus::Waiting) {
            text = QStringLiteral("Offline, will retry");
            dot = colour = t.color(platform::theme::Role::Warning);
        }
        sync_text_->setText(text);
        set_sheet(sync_text_, QStringLiteral("color: %1;").arg(colour.name()));
        // The text takes its own width, never less; the room before the
        // group makes up the rest of the longest status.
        const QFontMetrics metrics = sync_text_->fontMetrics();
        const int width = metrics.horizontalAdvance(text) + 2;
        sync_text_->setFixedWidth(width);
        // If the longest text is 110 pixels and "Saved" 40, the text is fixed at 42 and the room
        // is 112 - 42 = 70, so both always take 112. With no selected board the room stays 0.
        room = metrics.horizontalAdvance(QStringLiteral("Offline, will retry")) + 2 - width;
        set_sheet(sync_dot_, QStringLiteral("background: %1; border-radius: 3px;").arg(dot.name()));
        sync_->setAccessibleName(text);
    }
    // changeSize does not relayout by itself, so the right group's layout is invalidated, and only
    // when the width really changed.
    if (sync_room_->sizeHint().width() != room) {
        sync_room_->changeSize(room, 0, QSizePolicy::Preferred, QSizePolicy::Minimum);
        update_->parentWidget()->layout()->invalidate();
    }

    account_button_->show();
    const QString label =
        s->session->email ? platform::qstr(*s->session->email) : QStringLiteral("Signed in");
    account_button_->setToolTip(ui::plain_tooltip(label));
    avatar_->setText(initial(s->session->email));
    // The avatar's fill comes from the user id, and its letter takes the theme's on-fill colour
    // for the current darkness.
    set_sheet(
        avatar_,
        QStringLiteral("background: %1; color: %2;")
            .arg(avatar::palette_color(s->session->user_id).name(),
                 platform::theme::to_qcolor(platform::theme::tokens_for(t.dark).on_fill).name()));
}

}  // namespace mirl_desktop::views::title_bar
