// The desktop tests run in one QApplication on the offscreen platform, with
// the program's fonts and a dispatcher, as the program itself has them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QtGlobal>
#include <memory>

#include "platform/dispatcher.hpp"
#include "platform/theme.hpp"
#include "ui/focus_ring.hpp"
#include "ui/keyboard.hpp"

namespace {

// The offscreen platform says this of every top-level window; it means nothing here.
void quiet_messages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.contains(QLatin1String("does not support propagateSizeHints"))) {
        return;
    }
    qt_message_output(type, context, message);
}

// Each test runs with a dispatcher of its own. The process has one current
// dispatcher: one that a test made and dropped would leave every later test
// without one, and jobs a test left queued would run in the next.
class DispatcherPerTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        dispatcher_ = std::make_unique<mirl_desktop::platform::Dispatcher>();
    }
    void OnTestEnd(const ::testing::TestInfo&) override { dispatcher_.reset(); }

    std::unique_ptr<mirl_desktop::platform::Dispatcher> dispatcher_;
};

}  // namespace

int main(int argc, char** argv) {
    qInstallMessageHandler(quiet_messages);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setStyle(QStringLiteral("Fusion"));
    mirl_desktop::ui::track_focus_visible(app);
    mirl_desktop::ui::track_keyboard(app);
    mirl_desktop::platform::theme::register_fonts();
    ::testing::UnitTest::GetInstance()->listeners().Append(new DispatcherPerTest);
    return RUN_ALL_TESTS();
}
