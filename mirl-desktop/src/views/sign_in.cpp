/*
 * Drives the sign-in screen, a scrollable card that shows one of four things: a password sign-in
 * form, a sign-up form that shares the same fields, a wait while a browser sign-in runs, or a
 * check-your-inbox notice. SignInView builds its widgets once and keeps mode_, busy_, the error
 * texts and generation_ as its state. Every handler changes that state and then calls render,
 * which alone maps it onto visibility, texts, enabled flags and colours. Requests go through a
 * SignInBackend, which CoreBackend forwards to the core, and their results come back through
 * ui::await. Each request takes a new generation_, and a result whose generation is no longer
 * current is dropped. The free functions validate input and turn an AuthError into a sentence.
 */
#include "views/sign_in.hpp"

#include <QClipboard>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSvgRenderer>
#include <QUrl>
#include <QVBoxLayout>

#include "platform/opener.hpp"
#include "platform/theme.hpp"
#include "platform/utf8.hpp"
#include "state/app_state.hpp"
#include "ui/await.hpp"
#include "ui/button.hpp"
#include "ui/icons.hpp"
#include "ui/open_link.hpp"
#include "ui/spinner.hpp"
#include "ui/text.hpp"
#include "ui/text_input.hpp"
#include "util/text.hpp"

namespace mirl_desktop::views::sign_in {

namespace rt = mirl_core::rt;
namespace ae = mirl_core::api::auth_error;
namespace ev = mirl_core::service::event;

// --- backend over the core ---------------------------------------------------

rt::Future<AuthResult> CoreBackend::password(std::string email, std::string password) {
    // Forwards the trimmed email and the password as given; the returned future resolves to the
    // result that wait_for later applies.
    return core_.sign_in_password(std::move(email), std::move(password));
}

rt::Future<SignUpOutcome> CoreBackend::sign_up(std::string email, std::string password,
                                               std::optional<std::string> name) {
    return core_.sign_up(std::move(email), std::move(password), std::move(name));
}

// Any provider value other than provider_apple maps to Google here. SignInView::browser has
// already rejected values above provider_apple. `unopened` is wrapped into the opener and is how
// SignInView learns the address when the browser did not open.
rt::Future<AuthResult> CoreBackend::browser(std::uint8_t provider,
                                            std::function<void(std::string)> unopened) {
    const auto p = provider == provider_apple ? mirl_core::api::Provider::Apple
                                              : mirl_core::api::Provider::Google;
    return core_.sign_in_browser(p, platform::core_opener(std::move(unopened)));
}

void CoreBackend::cancel_browser() {
    // Only asks the core to stop; SignInView::cancel_browser is what drops the attempt's late
    // result.
    core_.cancel_browser_sign_in();
}

bool CoreBackend::open_url(std::string url) {
    // StrictMode parsing leaves a malformed address invalid instead of guessing at it. The boolean
    // says whether opening worked, and forgot_password shows the address by other means when it is
    // false.
    return platform::open_url(QUrl(platform::qstr(url), QUrl::StrictMode));
}

// --- checks and texts --------------------------------------------------------

namespace {

std::u32string code_points(std::string_view text) {
    // Decodes UTF-8 through QString into UTF-32, one element per code point, so the checks below
    // count and scan characters rather than bytes: "é" is two bytes but one element.
    const auto ucs4 = platform::qstr(text).toUcs4();
    return {ucs4.begin(), ucs4.end()};
}

std::string trimmed(const QString& text) {
    // Trims after converting to UTF-8, so the core's trim_white_space decides what counts as white
    // space, not Qt.
    return std::string(mirl_core::text::trim_white_space(platform::utf8(text)));
}

}  // namespace

std::size_t code_point_count(std::string_view text) {
    // Used for the sign-up password length: "pässwort" is 8 code points though 9 bytes, so it
    // meets the 8-character rule.
    return code_points(text).size();
}

bool valid_email(std::string_view email) {
    const std::u32string c = code_points(email);
    // Any white space anywhere rejects the address, and so does anything shorter than two code
    // points, before the "@" and "." pattern is looked for.
    for (char32_t ch : c) {
        if (mirl_core::text::is_white_space(ch)) {
            return false;
        }
    }
    const std::size_t n = c.size();
    if (n < 2) {
        return false;
    }
    // Any "@" at k ≥ 1 with a "." at j, k + 2 ≤ j ≤ n − 2: the earliest "@"
    // leaves the most room, and the last "." in range is the one to look for.
    for (std::size_t k = 1; k < n; ++k) {
        if (c[k] != U'@') {
            continue;
        }
        for (std::size_t j = k + 2; j + 2 <= n; ++j) {
            if (c[j] == U'.') {
                return true;
            }
        }
        return false;
    }
    return false;
}

std::string describe(const AuthError& error, bool password) {
    // `password` picks the wording of a refusal. For a password attempt, Declined shows a fixed
    // mismatch sentence; for a browser attempt it shows the core's own message. Cancelled and
    // TimedOut have fixed texts, and every other error kind falls into the connection text.
    return std::visit(
        [password](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ae::Declined>) {
                return password ? "That email and password don't match an account." : e.message;
            } else if constexpr (std::is_same_v<E, ae::Cancelled>) {
                return "Sign-in was cancelled.";
            } else if constexpr (std::is_same_v<E, ae::TimedOut>) {
                return "Sign-in took too long. Start it again.";
            } else {
                return "Can't reach Mirl. Check your connection and try again.";
            }
        },
        error);
}

std::string describe_sign_up(const AuthError& error) {
    // A refusal whose message contains "registered" or "exists", compared in lower case, becomes
    // the advice to sign in instead. Any other refusal shows the core's message unchanged. Every
    // other error gets describe's texts with password = false.
    if (const auto* declined = std::get_if<ae::Declined>(&error)) {
        const QString lower = platform::qstr(declined->message).toLower();
        if (lower.contains(QLatin1String("registered")) ||
            lower.contains(QLatin1String("exists"))) {
            return "An account with this email already exists. Sign in instead.";
        }
        return declined->message;
    }
    return describe(error, false);
}

// --- the view ------------------------------------------------------------------

namespace {

// Markup drawn by google_mark into the Google button's icon. QByteArray::fromRawData reads it in
// place without copying, which the view's static storage allows.
constexpr std::string_view google_mark_svg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="80" height="80" viewBox="0 0 48 48">)"
    R"(<path fill="#EA4335" d="M24 9.5c3.54 0 6.71 1.22 9.21 3.6l6.85-6.85C35.9 2.38 30.47 0 24 0)"
    R"( 14.62 0 6.51 5.38 2.56 13.22l7.98 6.19C12.43 13.72 17.74 9.5 24 9.5z"/>)"
    R"(<path fill="#4285F4" d="M46.98 24.55c0-1.57-.15-3.09-.38-4.55H24v9.02h12.94c-.58 2.96)"
    R"(-2.26 5.48-4.78 7.18l7.73 6c4.51-4.18 7.09-10.36 7.09-17.65z"/>)"
    R"(<path fill="#FBBC05" d="M10.53 28.59c-.48-1.45-.76-2.99-.76-4.59s.27-3.14.76-4.59l-7.98)"
    R"(-6.19C.92 16.46 0 20.12 0 24c0 3.88.92 7.54 2.56 10.78l7.97-6.19z"/>)"
    R"(<path fill="#34A853" d="M24 48c6.48 0 11.93-2.13 15.89-5.81l-7.73-6c-2.15 1.45-4.92 2.3)"
    R"(-8.16 2.3-6.26 0-11.57-4.22-13.47-9.91l-7.98 6.19C6.51 42.62 14.62 48 24 48z"/></svg>)";

// Made once per process, the first time a Google button is drawn.
const QPixmap& google_mark(qreal ratio) {
    // The lambda runs only on the first call, so that call's ratio fixes the pixmap for the rest
    // of the process and later ratios are ignored. With ratio 2 it paints a 40 × 40 pixel image
    // marked as ratio 2, which lays out as 20 × 20, the size dress_provider_button gives the icon.
    // The transparent fill keeps the areas the drawing leaves empty clear.
    static const QPixmap mark = [ratio] {
        QSvgRenderer svg(
            QByteArray::fromRawData(google_mark_svg.data(), qsizetype(google_mark_svg.size())));
        const int px = int(20 * ratio);
        QPixmap pm(px, px);
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        svg.render(&p);
        p.end();
        pm.setDevicePixelRatio(ratio);
        return pm;
    }();
    return mark;
}

struct ProviderColours {
    QColor background, text, border, hover;
};

ProviderColours provider_colours(std::uint8_t provider) {
    // Google's button follows the theme roles. Any other provider gets fixed colours that contrast
    // with the theme: in dark mode a white button with black text and a light grey hover, in light
    // mode the reverse with a dark grey hover.
    const auto& t = platform::theme::current();
    if (provider == provider_google) {
        return {t.color(platform::theme::Role::Popover), t.color(platform::theme::Role::Foreground),
                t.color(platform::theme::Role::InputBorder), t.color(platform::theme::Role::Muted)};
    }
    if (t.dark) {
        return {QColor(0xFF, 0xFF, 0xFF), QColor(0, 0, 0), QColor(0xFF, 0xFF, 0xFF),
                QColor(0xE6, 0xE6, 0xE6)};
    }
    return {QColor(0, 0, 0), QColor(0xFF, 0xFF, 0xFF), QColor(0, 0, 0), QColor(0x26, 0x26, 0x26)};
}

QString provider_label(std::uint8_t provider) {
    // Any value other than provider_apple is labelled Google, matching CoreBackend::browser's
    // mapping. The same text becomes the button's accessible name.
    return provider == provider_apple ? QStringLiteral("Continue with Apple")
                                      : QStringLiteral("Continue with Google");
}

// Colours, icon and label of a provider button; `busy` puts the spinner in
// the icon's place.
void dress_provider_button(QPushButton* b, std::uint8_t provider, bool busy) {
    const ProviderColours c = provider_colours(provider);
    // The sheet is rebuilt on every call, so a theme change reaches these buttons when render
    // calls this again after a restyle. The QLabel rule makes the child labels take the provider's
    // text colour rather than the window's.
    b->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; "
                       "border-radius: 8px; padding: 0; }\n"
                       "QPushButton:hover, QPushButton:pressed { background: %4; }\n"
                       // The ring of a filled button (ui::Button): its own
                       // sheet would otherwise hide the window's rule.
                       "QPushButton[focus-visible=\"true\"]:focus { border: 4px solid "
                       "transparent; background-clip: padding; }\n"
                       "QLabel { color: %2; background: transparent; }\n")
            .arg(c.background.name(), c.text.name(), c.border.name(), c.hover.name()));
    b->setAccessibleName(provider_label(provider));
    // Finds the children by the object names provider_button gave them. Only buttons made there
    // have these children, so only those may be passed in.
    auto* icon = b->findChild<QLabel*>(QStringLiteral("provider-icon"));
    auto* spinner = b->findChild<ui::Spinner*>();
    auto* label = b->findChild<QLabel*>(QStringLiteral("provider-label"));
    label->setText(provider_label(provider));
    icon->setVisible(!busy);
    spinner->setVisible(busy);
    // The spinner draws in WindowText, so it takes the provider's text colour to stay visible on
    // that button's background.
    QPalette pal = spinner->palette();
    pal.setColor(QPalette::WindowText, c.text);
    spinner->setPalette(pal);
    // While busy the icon is hidden, so its pixmap is left as it was.
    if (!busy) {
        const qreal ratio = b->devicePixelRatioF();
        if (provider == provider_google) {
            icon->setPixmap(google_mark(ratio));
            icon->setFixedSize(20, 20);
        } else {
            // The artwork is drawn in black; the button's text colour replaces it.
            QPixmap mark = ui::icon_pixmap(QStringLiteral("brand/apple.svg"), c.text, 18, ratio);
            // A null pixmap, from an icon that did not load, is set as it is and leaves an empty
            // 18 × 18 slot.
            if (!mark.isNull()) {
                QPainter p(&mark);
                // SourceIn keeps only the pixels the artwork covers and paints them in c.text, so
                // the mark matches the label on both the black and the white button.
                p.setCompositionMode(QPainter::CompositionMode_SourceIn);
                p.fillRect(QRect(QPoint(0, 0), mark.size()), c.text);
            }
            icon->setPixmap(mark);
            icon->setFixedSize(18, 18);
        }
    }
}

QPushButton* provider_button(const char* id, QWidget* parent) {
    // Builds the icon, spinner and label centred between two stretches, but leaves their texts and
    // visibility unset. dress_provider_button fills them in; render calls it for google_ and
    // apple_ on a restyle and for provider_busy_ while waiting.
    auto* b = new ui::Button(parent);
    b->setObjectName(QLatin1String(id));
    b->setProperty("filled", true);
    b->setFixedHeight(44);
    b->setCursor(Qt::PointingHandCursor);
    auto* row = new QHBoxLayout(b);
    row->setContentsMargins(12, 0, 12, 0);
    row->setSpacing(12);
    row->addStretch(1);
    auto* icon = new QLabel(b);
    icon->setObjectName(QStringLiteral("provider-icon"));
    row->addWidget(icon);
    auto* spinner = new ui::Spinner(18, b);
    row->addWidget(spinner);
    auto* label = ui::plain_label(QString(), b);
    label->setObjectName(QStringLiteral("provider-label"));
    QFont f = label->font();
    f.setWeight(QFont::DemiBold);
    label->setFont(f);
    row->addWidget(label);
    row->addStretch(1);
    // The children ignore the mouse so presses and hovers over them reach the button itself, and
    // its click and hover styles still apply.
    for (QWidget* w : {static_cast<QWidget*>(icon), static_cast<QWidget*>(spinner),
                       static_cast<QWidget*>(label)}) {
        w->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    return b;
}

QPushButton* link_button(const QString& text, const char* id, QWidget* parent) {
    auto* b = ui::make_button(text, ui::ButtonStyle::Ghost, ui::ButtonSize::Small, parent);
    // The "variant" property is what apply_style's link rules match: a flat button that underlines
    // on hover or keyboard focus.
    b->setProperty("variant", QStringLiteral("link"));
    b->setObjectName(QLatin1String(id));
    return b;
}

// A row with its content centred horizontally.
QHBoxLayout* centred_row(QWidget* row) {
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    // Only the leading stretch is added here. Each caller adds its widgets and then the trailing
    // stretch, and the pair of stretches is what centres them.
    layout->addStretch(1);
    return layout;
}

QLabel* text_label(const QString& text, QWidget* parent, const char* id = nullptr) {
    // The id is optional. Some of the ids, such as sign-in-title and sign-in-error, are matched by
    // apply_style's selectors.
    auto* l = ui::plain_label(text, parent);
    if (id) {
        l->setObjectName(QLatin1String(id));
    }
    return l;
}

// A loading state: the spinner sits over the button's label, which it hides.
ui::Spinner* add_loading_spinner(QPushButton* button) {
    // The button gets a layout holding only the spinner, which centres the spinner over the text.
    // It starts hidden, and set_loading shows it.
    auto* spinner = new ui::Spinner(16, button);
    spinner->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* layout = new QHBoxLayout(button);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(spinner, 0, Qt::AlignCenter);
    spinner->hide();
    return spinner;
}

void set_loading(QPushButton* button, ui::Spinner* spinner, bool loading, bool disabled,
                 const QString& label) {
    // Both `loading` and `disabled` (no publishable key) disable the button. While loading, the
    // visible text is emptied so only the spinner shows, but the accessible name keeps the label.
    button->setEnabled(!loading && !disabled);
    spinner->setVisible(loading);
    ui::set_button_text(button, loading ? QString() : label);
    button->setAccessibleName(label);
}

}  // namespace

SignInView::SignInView(state::AppState& state, std::shared_ptr<SignInBackend> backend,
                       QWidget* parent)
    : QScrollArea(parent), state_(&state), backend_(std::move(backend)) {
    // build must run before the connections, because both slots touch the widgets it creates. The
    // final render brings the new widgets into line with the starting state, including the
    // missing-key notice.
    build();
    connect(&state, &state::AppState::changed, this, &SignInView::on_state_changed);
    connect(&state, &state::AppState::core_event, this, &SignInView::on_core_event);
    render();
}

void SignInView::build() {
    setObjectName(QStringLiteral("sign-in"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The fields and buttons are the Tab stops, each with its ring, and one
    // the keyboard reaches scrolls into view: the page itself would be a
    // stop that shows nothing.
    setFocusPolicy(Qt::NoFocus);
    // Handed to the scroll area only at the end of build, through setWidget, which then owns it.
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("sign-in-content"));
    auto* outer = new QVBoxLayout(content);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addStretch(1);
    auto* centre = new QHBoxLayout;
    outer->addLayout(centre);
    // As tall as what the error line adds to the card: the card grows by the
    // same amount below as above, so the form under the line stays put.
    error_balance_ = new QWidget(content);
    error_balance_->setObjectName(QStringLiteral("sign-in-error-balance"));
    error_balance_->setFixedHeight(0);
    outer->addWidget(error_balance_);
    outer->addStretch(1);

    auto* card = new QWidget(content);
    card->setObjectName(QStringLiteral("sign-in-card"));
    // The fixed 360 px is also the width render falls back on when it measures the error line
    // before the card has been laid out.
    card->setFixedWidth(360);
    centre->addStretch(1);
    centre->addWidget(card);
    centre->addStretch(1);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 24, 0, 24);
    column->setSpacing(24);

    // Header.
    auto* header = new QVBoxLayout;
    header->setSpacing(4);
    auto* logo_box = new QWidget(card);
    logo_box->setObjectName(QStringLiteral("sign-in-logo-box"));
    logo_box->setAttribute(Qt::WA_StyledBackground);
    logo_box->setFixedSize(84, 84);
    auto* logo_layout = new QVBoxLayout(logo_box);
    logo_layout->setContentsMargins(0, 0, 0, 0);
    auto* logo = new QLabel(logo_box);
    logo->setObjectName(QStringLiteral("sign-in-logo"));
    logo->setFixedSize(52, 52);
    // A missing or null logo leaves the label empty but keeps its 52 × 52 place. Otherwise the
    // image is scaled once to 104 × 104 and drawn scaled into the 52 px label, so it shows at half
    // its pixel size.
    if (auto image = platform::theme::logo(); image && !image->isNull()) {
        logo->setPixmap(QPixmap::fromImage(
            image->scaled(104, 104, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        logo->setScaledContents(true);
    }
    logo_layout->addWidget(logo, 0, Qt::AlignCenter);
    header->addWidget(logo_box, 0, Qt::AlignHCenter);
    header->addSpacing(12);
    title_ = text_label(QString(), card, "sign-in-title");
    title_->setAlignment(Qt::AlignCenter);
    header->addWidget(title_);
    subtitle_ = text_label(QString(), card, "sign-in-subtitle");
    subtitle_->setProperty("muted", true);
    subtitle_->setAlignment(Qt::AlignCenter);
    subtitle_->setWordWrap(true);
    header->addWidget(subtitle_);
    column->addLayout(header);

    error_line_ = text_label(QString(), card, "sign-in-error");
    error_line_->setWordWrap(true);
    column->addWidget(error_line_);

    // The browser sign-in's address, when the browser did not open: it can be
    // copied into a browser by hand, and the waiting attempt takes it still.
    unopened_box_ = new QWidget(card);
    unopened_box_->setObjectName(QStringLiteral("browser-unavailable"));
    {
        auto* row = new QHBoxLayout(unopened_box_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        unopened_address_ = new ui::TextInput(unopened_box_);
        unopened_address_->setObjectName(QStringLiteral("browser-address"));
        unopened_address_->setAccessibleName(QStringLiteral("Sign-in link"));
        unopened_address_->setReadOnly(true);
        row->addWidget(unopened_address_, 1);
        auto* copy = ui::make_button(QStringLiteral("Copy link"), ui::ButtonStyle::Secondary,
                                     ui::ButtonSize::Medium, unopened_box_);
        copy->setObjectName(QStringLiteral("copy-browser-address"));
        row->addWidget(copy);
        // Copies the stored address, not the field's text, and does nothing when no address is
        // held.
        connect(copy, &QPushButton::clicked, this, [this] {
            if (unopened_) {
                QGuiApplication::clipboard()->setText(platform::qstr(*unopened_));
            }
        });
    }
    unopened_box_->hide();
    column->addWidget(unopened_box_);

    // Browser wait.
    browser_wait_ = new QWidget(card);
    browser_wait_->setObjectName(QStringLiteral("browser-wait-body"));
    {
        auto* wait = new QVBoxLayout(browser_wait_);
        wait->setContentsMargins(0, 0, 0, 0);
        wait->setSpacing(12);
        // A disabled button like the provider ones. render dresses it with the waiting provider's
        // colours and puts the spinner where its mark would be.
        provider_busy_ = provider_button("provider-busy", browser_wait_);
        provider_busy_->setEnabled(false);
        wait->addWidget(provider_busy_);
        const QString waiting = QStringLiteral("Finish signing in in your browser\u2026");
        auto* note = text_label(waiting, browser_wait_, "browser-wait");
        note->setAccessibleName(waiting);
        note->setProperty("muted", true);
        note->setProperty("small", true);
        note->setAlignment(Qt::AlignHCenter);
        wait->addWidget(note);
        auto* row = new QWidget(browser_wait_);
        auto* row_layout = centred_row(row);
        auto* cancel = ui::make_button(QStringLiteral("Cancel"), ui::ButtonStyle::Secondary,
                                       ui::ButtonSize::Medium, row);
        cancel->setObjectName(QStringLiteral("cancel-browser"));
        row_layout->addWidget(cancel);
        row_layout->addStretch(1);
        wait->addWidget(row);
        connect(cancel, &QPushButton::clicked, this, &SignInView::cancel_browser);
    }
    column->addWidget(browser_wait_);

    // The two forms share their fields, so that the e-mail stays put.
    form_ = new QWidget(card);
    form_->setObjectName(QStringLiteral("sign-in-form"));
    auto* form = new QVBoxLayout(form_);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(14);
    // Adds a labelled input to the form, with the label as the input's buddy and its text as the
    // accessible name. When `error_line` is given, a hidden label named "<id>-error" is made under
    // the input and stored through that pointer for render to fill. The name field passes null and
    // has no such line.
    auto field = [&](const QString& label, const char* id, ui::TextInput* input,
                     QLabel** error_line) {
        auto* box = new QWidget(form_);
        auto* layout = new QVBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(6);
        auto* l = text_label(label, box);
        l->setProperty("small", true);
        layout->addWidget(l);
        // The inputs are made without a parent below and adopted here by their box.
        input->setParent(box);
        input->setObjectName(QLatin1String(id));
        input->setAccessibleName(label);
        l->setBuddy(input);
        layout->addWidget(input);
        if (error_line) {
            *error_line = text_label(QString(), box);
            (*error_line)->setObjectName(QStringLiteral("%1-error").arg(QLatin1String(id)));
            (*error_line)->setProperty("field-error", true);
            (*error_line)->setWordWrap(true);
            (*error_line)->hide();
            layout->addWidget(*error_line);
        }
        form->addWidget(box);
        return box;
    };
    // The three inputs last across mode switches, and only the name field's box is hidden outside
    // sign-up. So an email typed in one form is still there in the other.
    name_input_ = new ui::TextInput;
    name_input_->setPlaceholderText(QStringLiteral("Rowan Pell"));
    email_input_ = new ui::TextInput;
    email_input_->setPlaceholderText(QStringLiteral("you@example.com"));
    password_input_ = new ui::TextInput;
    password_input_->setPlaceholderText(QStringLiteral("Password"));
    password_input_->setEchoMode(QLineEdit::Password);
    name_field_ = field(QStringLiteral("Name (optional)"), "name", name_input_, nullptr);
    field(QStringLiteral("Email"), "email", email_input_, &email_error_line_);
    field(QStringLiteral("Password"), "password", password_input_, &password_error_line_);

    sign_in_button_ = ui::make_button(QStringLiteral("Sign in"), ui::ButtonStyle::Primary,
                                      ui::ButtonSize::Medium, form_);
    sign_in_button_->setObjectName(QStringLiteral("sign-in-button"));
    sign_in_spinner_ = add_loading_spinner(sign_in_button_);
    form->addWidget(sign_in_button_);
    sign_up_button_ = ui::make_button(QStringLiteral("Create account"), ui::ButtonStyle::Primary,
                                      ui::ButtonSize::Medium, form_);
    sign_up_button_->setObjectName(QStringLiteral("sign-up-button"));
    sign_up_spinner_ = add_loading_spinner(sign_up_button_);
    form->addWidget(sign_up_button_);
    // Both main buttons stretch to the card's width and keep at least 36 px, the same minimum as
    // the inbox notice's Back button.
    for (auto* b : {sign_in_button_, sign_up_button_}) {
        b->setMinimumHeight(36);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

    forgot_row_ = new QWidget(form_);
    auto* forgot_layout = centred_row(forgot_row_);
    auto* forgot = link_button(QStringLiteral("Forgot password?"), "forgot-password", forgot_row_);
    forgot_layout->addWidget(forgot);
    forgot_layout->addStretch(1);
    form->addWidget(forgot_row_);

    auto* providers = new QWidget(form_);
    auto* providers_layout = new QVBoxLayout(providers);
    providers_layout->setContentsMargins(0, 6, 0, 0);
    providers_layout->setSpacing(8);
    google_ = provider_button("google", providers);
    apple_ = provider_button("apple", providers);
    providers_layout->addWidget(google_);
    providers_layout->addWidget(apple_);
    form->addWidget(providers);

    // Makes a centred row with a muted prompt and a link button, storing the button through
    // `button`. render shows only one of the two rows, depending on whether the mode is sign-up.
    auto switch_link = [&](const char* id, const QString& prompt, const QString& link,
                           QPushButton** button) {
        auto* row = new QWidget(form_);
        auto* layout = centred_row(row);
        auto* p = text_label(prompt, row);
        p->setProperty("muted", true);
        p->setProperty("small", true);
        layout->addWidget(p);
        *button = link_button(link, id, row);
        layout->addWidget(*button);
        layout->addStretch(1);
        form->addWidget(row);
        return row;
    };
    show_sign_up_row_ = switch_link("show-sign-up", QStringLiteral("New to Mirl?"),
                                    QStringLiteral("Create an account"), &show_sign_up_);
    show_sign_in_row_ = switch_link("show-sign-in", QStringLiteral("Already have an account?"),
                                    QStringLiteral("Sign in"), &show_sign_in_);
    column->addWidget(form_);

    // Check your inbox.
    check_inbox_ = new QWidget(card);
    check_inbox_->setObjectName(QStringLiteral("check-inbox"));
    auto* inbox = new QVBoxLayout(check_inbox_);
    inbox->setContentsMargins(0, 0, 0, 0);
    inbox->setSpacing(16);
    check_inbox_message_ = text_label(QString(), check_inbox_, "check-inbox-message");
    check_inbox_message_->setProperty("muted", true);
    check_inbox_message_->setWordWrap(true);
    check_inbox_message_->setAlignment(Qt::AlignCenter);
    inbox->addWidget(check_inbox_message_);
    auto* back = ui::make_button(QStringLiteral("Back to sign in"), ui::ButtonStyle::Primary,
                                 ui::ButtonSize::Medium, check_inbox_);
    back->setObjectName(QStringLiteral("back-to-sign-in"));
    back->setMinimumHeight(36);
    inbox->addWidget(back);
    column->addWidget(check_inbox_);
    column->addStretch(1);

    setWidget(content);

    // Tab goes down the card as it reads.
    QWidget* chain[] = {
        name_input_, email_input_, password_input_, sign_in_button_, sign_up_button_,
        forgot,      google_,      apple_,          show_sign_up_,   show_sign_in_,
        back};
    // Links each entry to the next one, so the 11 entries make 10 setTabOrder calls.
    for (std::size_t i = 1; i < std::size(chain); ++i) {
        setTabOrder(chain[i - 1], chain[i]);
    }

    // Enter moves on from the name and the e-mail; in the password it submits.
    connect(name_input_, &ui::TextInput::submitted, this, [this] { email_input_->setFocus(); });
    connect(email_input_, &ui::TextInput::submitted, this, [this] { password_input_->setFocus(); });
    // The mode is read when Enter is pressed, not when the connection is made, so the same field
    // submits whichever form is showing.
    connect(password_input_, &ui::TextInput::submitted, this, [this] {
        if (std::holds_alternative<mode::SignUp>(mode_)) {
            sign_up();
        } else {
            submit();
        }
    });
    connect(sign_in_button_, &QPushButton::clicked, this, &SignInView::submit);
    connect(sign_up_button_, &QPushButton::clicked, this, &SignInView::sign_up);
    connect(forgot, &QPushButton::clicked, this, &SignInView::forgot_password);
    connect(google_, &QPushButton::clicked, this, [this] { browser(provider_google); });
    connect(apple_, &QPushButton::clicked, this, [this] { browser(provider_apple); });
    // show_mode ignores these while a request is running, on top of render disabling the links.
    connect(show_sign_up_, &QPushButton::clicked, this, [this] { show_mode(mode::SignUp{}); });
    connect(show_sign_in_, &QPushButton::clicked, this, [this] { show_mode(mode::SignIn{}); });
    connect(back, &QPushButton::clicked, this, [this] { show_mode(mode::SignIn{}); });
}

bool SignInView::has_key() const {
    // Without a publishable key, every request handler returns early and render shows no_key_text.
    // A destroyed AppState counts as having no key.
    return state_ && !state_->config.publishable_key.empty();
}

void SignInView::on_state_changed() {
    // Runs on every AppState change but acts only while a session exists. It wipes the password
    // and name, keeps the email and returns to the sign-in form. Raising generation_ makes any
    // request still pending drop its result.
    if (!state_ || !state_->session) {
        return;
    }
    password_input_->clear();
    name_input_->clear();
    mode_ = mode::SignIn{};
    busy_ = idle;
    clear_errors();
    ++generation_;
    render();
}

void SignInView::on_core_event(const state::CoreEvent& event) {
    // Dropped to this form without asking: say why, in the core's words, and
    // offer the login that ended (one restored at start was never typed here).
    if (std::holds_alternative<ev::SignedOut>(event) && state_ && state_->session_expired) {
        // The shown text is the core's display text for an Unauthorized API error. The ended
        // login's email is filled in only when AppState kept it.
        error_ = mirl_core::api::display_text(
            mirl_core::api::ApiError(mirl_core::api::api_error::Unauthorized{}));
        if (state_->expired_email) {
            email_input_->setText(platform::qstr(*state_->expired_email));
        }
        render();
    }
}

void SignInView::show_mode(Mode mode) {
    // Ignored while busy, so the form of a running request cannot be swapped out. Switching clears
    // every error, including a shown browser address, and wait_for relies on that to tell a
    // put-aside browser attempt from a live one.
    if (busy_ != idle) {
        return;
    }
    mode_ = std::move(mode);
    clear_errors();
    render();
}

void SignInView::clear_errors() {
    error_.reset();
    unopened_.reset();
    email_error_.reset();
    password_error_.reset();
}

void SignInView::submit() {
    if (busy_ != idle || !has_key()) {
        return;
    }
    // The email is trimmed but the password is sent exactly as typed, spaces included. Empty
    // fields get the form-wide error and no request.
    std::string email = trimmed(email_input_->text());
    std::string password = platform::utf8(password_input_->text());
    if (email.empty() || password.empty()) {
        error_ = "Enter your email and password.";
        render();
        return;
    }
    clear_errors();
    // busy_form turns both form buttons into spinners and disables the provider buttons and the
    // switch links. wait_for then takes a new generation and renders.
    busy_ = busy_form;
    wait_for(backend_->password(std::move(email), std::move(password)), true);
}

void SignInView::browser(std::uint8_t provider) {
    // Values above provider_apple are not providers and are ignored. busy_ then takes the
    // provider's own value, so render knows both that a browser wait is on and which button to
    // show as busy.
    if (busy_ != idle || !has_key() || provider > provider_apple) {
        return;
    }
    clear_errors();
    busy_ = provider;
    const std::uint64_t g = generation_ + 1;  // the one wait_for takes
    // The callback holds a QPointer and the expected generation. A report that arrives after the
    // view is gone, or after another request started, therefore does nothing.
    wait_for(backend_->browser(provider,
                               [self = QPointer<SignInView>(this), g](std::string address) {
                                   if (self) {
                                       self->browser_unopened(g, std::move(address));
                                   }
                               }),
             false);
}

// The attempt stays alive: the address pasted into a browser by hand still
// completes it, and its result is still applied; any other request, or a
// new browser attempt, supersedes it as usual.
void SignInView::browser_unopened(std::uint64_t generation, std::string address) {
    // A report for a superseded attempt, or one that comes after the wait has already been left,
    // is dropped. busy_ returns to idle so the form and providers come back, but generation_ is
    // kept, so wait_for still applies the attempt's eventual result.
    if (generation != generation_ || (busy_ != provider_google && busy_ != provider_apple)) {
        return;
    }
    busy_ = idle;
    error_ = browser_unopened_text;
    unopened_ = std::move(address);
    render();
}

void SignInView::sign_up() {
    if (busy_ != idle || !has_key()) {
        return;
    }
    // Both fields are checked before anything returns, so the email and password errors can show
    // together.
    std::string name = trimmed(name_input_->text());
    std::string email = trimmed(email_input_->text());
    std::string password = platform::utf8(password_input_->text());
    clear_errors();
    if (!valid_email(email)) {
        email_error_ = "Enter a valid email address.";
    }
    // Length counts code points, so seven characters fail even when their UTF-8 form is longer
    // than eight bytes.
    if (code_point_count(password) <= 7) {
        password_error_ = "Use at least 8 characters.";
    }
    if (!email_error_ && !password_error_) {
        busy_ = busy_form;
        // Sign-up awaits its result here rather than through wait_for, because its outcome type
        // differs and success can change the mode.
        const std::uint64_t g = ++generation_;
        std::optional<std::string> maybe_name;
        if (!name.empty()) {
            maybe_name = std::move(name);
        }
        ui::await(this, backend_->sign_up(email, std::move(password), std::move(maybe_name)),
                  [this, g, email](SignUpOutcome result) {
                      if (generation_ != g) {
                          return;
                      }
                      busy_ = idle;
                      if (!result) {
                          error_ = describe_sign_up(result.error());
                      } else if (*result == SignUpResult::ConfirmationSent) {
                          mode_ = mode::CheckInbox{email};
                      }
                      render();
                  });
    }
    // Renders at once in every case: the field errors, or the busy buttons when the request went
    // out.
    render();
}

void SignInView::wait_for(rt::Future<AuthResult> future, bool password) {
    // Every password and browser result passes through here. The generation is taken before
    // awaiting, and the trailing render shows the busy state at once.
    const std::uint64_t g = ++generation_;
    ui::await(this, std::move(future), [this, g, password](AuthResult result) {
        if (generation_ != g) {
            return;
        }
        // A browser attempt whose address the user was shown and has since
        // put aside (by switching forms) ends without a word.
        if (busy_ == idle && !unopened_ && !result) {
            return;
        }
        busy_ = idle;
        unopened_.reset();
        if (!result) {
            error_ = describe(result.error(), password);
        }
        render();
    });
    render();
}

void SignInView::cancel_browser() {
    backend_->cancel_browser();
    // Raising generation_ means whatever the cancelled attempt later resolves with is never shown.
    ++generation_;
    busy_ = idle;
    error_.reset();
    render();
}

void SignInView::forgot_password() {
    if (!state_) {
        return;
    }
    // The page is addressed from the configured base URL. If no browser opens, ui::tell_unopened
    // is given the address instead.
    const std::string address = state_->config.url + "/forgot-password";
    if (!backend_->open_url(address)) {
        ui::tell_unopened(this, platform::qstr(address));
    }
}

void SignInView::changeEvent(QEvent* event) {
    QScrollArea::changeEvent(event);
    // Palette and style changes arrive often. render is called only when the dark flag differs
    // from the one apply_style last used, because only a dark/light switch needs a new sheet.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) {
        if (styled_dark_ != platform::theme::is_dark()) {
            render();
        }
    }
}

void SignInView::apply_style() {
    const auto& t = platform::theme::current();
    styled_dark_ = t.dark;
    // HexArgb keeps the alpha channel, which QColor::name() drops by default.
    auto c = [&](platform::theme::Role r) { return t.color(r).name(QColor::HexArgb); };
    // QString::arg fills the lowest remaining placeholders, so the first call sets %1 to %3,
    // t.radius then fills %4, and the last call fills %5 to %7. The danger colour %3 and the muted
    // colour %5 occur more than once and are filled everywhere they appear.
    setStyleSheet(
        QStringLiteral(
            "#sign-in, #sign-in-content { background: transparent; }\n"
            "#sign-in-logo-box { background: %1; border: 1px solid %2; border-radius: 24px; }\n"
            "#sign-in-title { font-size: 30px; font-weight: 700; }\n"
            "#sign-in-error { border: 1px solid %3; border-radius: %4px; color: %3; "
            "font-size: 14px; padding: 8px 12px; }\n"
            "[field-error=\"true\"] { color: %3; font-size: 12px; }\n"
            "[small=\"true\"] { font-size: 14px; }\n"
            "[muted=\"true\"] { color: %5; }\n"
            "QPushButton[variant=\"link\"] { background: transparent; border: none; color: %6; "
            "padding: 2px 2px; font-weight: 500; }\n"
            "QPushButton[variant=\"link\"]:hover { color: %7; text-decoration: underline; }\n"
            "QPushButton[variant=\"link\"][focus-visible=\"true\"]:focus { text-decoration: "
            "underline; }\n"
            "QPushButton[variant=\"link\"]:disabled { color: %5; }\n")
            .arg(c(platform::theme::Role::Popover), c(platform::theme::Role::Border),
                 c(platform::theme::Role::Danger))
            .arg(t.radius)
            .arg(c(platform::theme::Role::MutedForeground), c(platform::theme::Role::Link),
                 c(platform::theme::Role::LinkHover)));
}

void SignInView::render() {
    // styled_dark_ starts empty, so the first render always styles. After that, only a change of
    // dark mode restyles.
    const bool restyle = styled_dark_ != platform::theme::is_dark();
    if (restyle) {
        apply_style();
    }
    // The spinner stands in for the label, so it takes the label's colour;
    // set on every pass, as a style sheet's polish may put the text colour
    // back.
    for (auto* spinner : {sign_in_spinner_, sign_up_spinner_}) {
        const QColor label =
            platform::theme::current().color(platform::theme::Role::PrimaryButtonForeground);
        if (spinner->palette().color(QPalette::WindowText) != label) {
            QPalette pal = spinner->palette();
            pal.setColor(QPalette::WindowText, label);
            spinner->setPalette(pal);
        }
    }
    // Everything below is recomputed from mode_, busy_, the stored errors and the key on each
    // call, so handlers only need to change state and call render.
    const bool key = has_key();
    const bool signing_up = std::holds_alternative<mode::SignUp>(mode_);
    const auto* inbox = std::get_if<mode::CheckInbox>(&mode_);

    // Header.
    QString title;
    QString subtitle;
    // CheckInbox has no subtitle, and an empty subtitle hides its line.
    if (signing_up) {
        title = QStringLiteral("Create your account");
        subtitle = QStringLiteral("Track your projects with people and AI agents.");
    } else if (inbox) {
        title = QStringLiteral("Check your inbox");
    } else {
        title = QStringLiteral("Mirl");
        subtitle = QStringLiteral("Consider it Mirl.");
    }
    title_->setText(title);
    title_->setAccessibleName(title);
    subtitle_->setText(subtitle);
    subtitle_->setVisible(!subtitle.isEmpty());

    // The no-key text wins over any other error.
    std::optional<QString> error;
    if (!key) {
        error = QLatin1String(no_key_text);
    } else if (error_) {
        error = platform::qstr(*error_);
    }
    error_line_->setVisible(error.has_value());
    error_line_->setText(error.value_or(QString()));
    error_line_->setAccessibleName(error.value_or(QString()));
    // The address box shows only with a key, just as the no-key text hides error_.
    unopened_box_->setVisible(key && unopened_.has_value());
    {
        // The card's column spacing comes with every line it shows.
        const int spacing = error_line_->parentWidget()->layout()->spacing();
        // A two-line error 40 px tall at 360 px width, with 24 px spacing, adds 64. A shown
        // address box with a 36 px hint adds 60 more, so error_balance_ becomes 124. The card
        // grows by 124 above the form and the balance by 124 below, so each stretch shrinks by 124
        // and the form does not move.
        int added = 0;
        if (error) {
            added += error_line_->heightForWidth(error_line_->parentWidget()->width() > 0
                                                     ? error_line_->parentWidget()->width()
                                                     : 360) +
                     spacing;
        }
        // Compared against the card because the window may not be on screen yet, when isVisible
        // would be false. It reflects the setVisible call just above.
        if (unopened_box_->isVisibleTo(error_line_->parentWidget())) {
            added += unopened_box_->sizeHint().height() + spacing;
        }
        error_balance_->setFixedHeight(added);
    }
    // With no address held, the field keeps its old text, but the box is hidden. Putting the
    // cursor at 0 shows the start of a long address.
    if (unopened_) {
        unopened_address_->setText(platform::qstr(*unopened_));
        unopened_address_->setCursorPosition(0);
    }

    // Body.
    const bool waiting = busy_ == provider_google || busy_ == provider_apple;
    browser_wait_->setVisible(waiting);
    form_->setVisible(!waiting && !inbox);
    check_inbox_->setVisible(!waiting && inbox);
    if (waiting) {
        dress_provider_button(provider_busy_, busy_, true);
    }
    if (inbox) {
        const QString message =
            QStringLiteral(
                "We sent a confirmation link to %1. Open it, then come back and sign in.")
                .arg(platform::qstr(inbox->email));
        check_inbox_message_->setText(message);
        check_inbox_message_->setAccessibleName(message);
    }

    name_field_->setVisible(signing_up);
    // Field errors are set only by sign_up and drawn only in sign-up mode; show_mode clears them
    // when the form switches.
    const bool field_errors = signing_up;
    auto show_field_error = [&](QLabel* line, const std::optional<std::string>& e) {
        const bool shown = field_errors && e.has_value();
        line->setVisible(shown);
        line->setText(shown ? platform::qstr(*e) : QString());
        line->setAccessibleName(line->text());
    };
    show_field_error(email_error_line_, email_error_);
    show_field_error(password_error_line_, password_error_);

    sign_in_button_->setVisible(!signing_up);
    sign_up_button_->setVisible(signing_up);
    // Both buttons follow busy_form, but only the one for the current mode is visible.
    set_loading(sign_in_button_, sign_in_spinner_, busy_ == busy_form, !key,
                QStringLiteral("Sign in"));
    set_loading(sign_up_button_, sign_up_spinner_, busy_ == busy_form, !key,
                QStringLiteral("Create account"));
    forgot_row_->setVisible(!signing_up);

    // The provider buttons are dressed only on a restyle, because their colours depend on the
    // theme alone. The opacity effect is made once when they are first disabled, and
    // setGraphicsEffect(nullptr) deletes it when they are enabled again.
    const bool providers_enabled = busy_ == idle && key;
    for (auto [b, p] : {std::pair{google_, provider_google}, std::pair{apple_, provider_apple}}) {
        if (restyle) {
            dress_provider_button(b, p, false);
        }
        b->setEnabled(providers_enabled);
        if (providers_enabled) {
            b->setGraphicsEffect(nullptr);
        } else if (!b->graphicsEffect()) {
            auto* faded = new QGraphicsOpacityEffect(b);
            faded->setOpacity(0.5);
            b->setGraphicsEffect(faded);
        }
    }
    show_sign_up_row_->setVisible(!signing_up);
    show_sign_in_row_->setVisible(signing_up);
    // The switch links stay visible but cannot be clicked while any request runs.
    show_sign_up_->setEnabled(busy_ == idle);
    show_sign_in_->setEnabled(busy_ == idle);
}

}  // namespace mirl_desktop::views::sign_in
