// Pictures of the window in its layout states, light and dark, with the real
// fonts, written to MIRL_SCREENSHOT_DIR (build/screenshots) for people to look
// at. They assert only what a picture must show: the brand's colours.
#include <gtest/gtest.h>

#include <QDBusVariant>
#include <QFontInfo>
#include <QImage>
#include <QTest>

#include "fakes.hpp"
#include "platform/theme.hpp"
#include "shell/shell.hpp"
#include "shell/window.hpp"
#include "state/app_state.hpp"
#include "support.hpp"

namespace mirl_desktop {
namespace {

namespace ev = mirl_core::service::event;
namespace rt = mirl_core::rt;

// name ends the saved file names and the test names; dark selects the mode the portal value sets.
struct WindowShot {
    const char* name;
    bool dark;
};

class Screenshots : public ::testing::TestWithParam<WindowShot> {
  protected:
    // The state has no workspace selector; the window is 1100 by 700 and must be exposed before
    // any pixel is read.
    void SetUp() override {
        state = new state::AppState({"https://app.test", "https://backend.test", "k"}, nullptr,
                                    &window);
        shell = new shell::Shell(*state, fakes.backends());
        window.root().set_content(shell);
        window.resize(1100, 700);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // What the desktop portal's answer does: 1 is dark, 2 light.
        shell->appearance()->apply_portal_value(
            QVariant::fromValue(QDBusVariant(QVariant::fromValue(GetParam().dark ? 1u : 2u))));
        // Lets the palette change reach every widget before the first picture.
        testing::pump();
    }
    // The mode is process-wide, as is_dark() shows, so the dark case resets it to light for the
    // tests that follow.
    void TearDown() override { platform::theme::apply_brand(false); }

    void feed(state::CoreEvent e) {
        state->deliver(e);
        testing::pump();
    }

    // The picture is always returned for checks, but written only when screenshot_dir is not
    // empty, named what-mode.png, for example sign-in-dark.png.
    QImage save(const QString& what) {
        testing::pump();
        QImage image = window.grab().toImage();
        const QString dir = testing::screenshot_dir();
        if (!dir.isEmpty()) {
            const QString file =
                QStringLiteral("%1/%2-%3.png").arg(dir, what, QLatin1String(GetParam().name));
            EXPECT_TRUE(image.save(file)) << file.toStdString();
        }
        return image;
    }

    testing::FakeBackends fakes;
    shell::MainWindow window;
    state::AppState* state = nullptr;
    shell::Shell* shell = nullptr;
};

TEST_P(Screenshots, LayoutStates) {
    const bool dark = GetParam().dark;
    EXPECT_EQ(platform::theme::is_dark(), dark);
    EXPECT_EQ(QFontInfo(shell->font()).family(), QStringLiteral("Plus Jakarta Sans"));
    // The expected colours go through the theme's own hsla and to_qcolor conversion, so they match
    // the pixels exactly.
    const QColor background =
        platform::theme::to_qcolor(platform::theme::hsla(dark ? 0x111013 : 0xF7F4F5));
    const QColor title_bar =
        platform::theme::to_qcolor(platform::theme::hsla(dark ? 0x1B191D : 0xFFFFFF));

    QImage starting = save(QStringLiteral("starting"));
    // The middle of the starting window is page background; y = 20 lies in the title bar.
    EXPECT_EQ(starting.pixel(starting.width() / 2, starting.height() / 2), background.rgb());
    EXPECT_EQ(starting.pixel(starting.width() / 2, 20), title_bar.rgb());

    feed(ev::SignedOut{});
    feed(
        ev::Warning{"Mirl can't save changes on this computer, so changes made now will be lost "
                    "when you quit."});
    save(QStringLiteral("sign-in"));

    feed(ev::SignedIn{{"a", "r", "u1", std::string("demo@mirl.test"), 0}});
    // Answering the last-open read with nullopt means no saved board, so the signed-in layout
    // shows without one.
    fakes.last_open->loads.last().put(std::nullopt);  // no saved board
    feed(ev::Refused{"b1", "Couldn't create the ticket: the list is full"});
    shell->open_search();
    shell->open_search();
    QImage signed_in = save(QStringLiteral("signed-in"));
    // The sidebar's surface on the left, the board area's background on the right.
    EXPECT_EQ(signed_in.pixel(100, 300), title_bar.rgb());
    // 130 pixels right of the centre lies in the board area, clear of the sidebar.
    EXPECT_EQ(signed_in.pixel(signed_in.width() / 2 + 130, 120), background.rgb());
}

// The name lambda gives the suffixes light and dark to the test names.
INSTANTIATE_TEST_SUITE_P(Modes, Screenshots,
                         ::testing::Values(WindowShot{"light", false}, WindowShot{"dark", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirl_desktop
