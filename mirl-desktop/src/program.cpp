#include "program.hpp"

#include <QApplication>
#include <memory>

#include "app.hpp"
#include "shell.hpp"
#include "theme.hpp"
#include "ui/dispatcher.hpp"
#include "util/config.hpp"
#include "window.hpp"

namespace mirl_desktop {

int main(int argc, char** argv) {
    auto config = mirl_core::api::Config::from_env();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Mirl"));
    QApplication::setStyle(QStringLiteral("Fusion"));
    ui::Dispatcher dispatcher;
    theme::register_fonts();

    MainWindow window;
    auto* state = new app::AppState(std::move(config), nullptr, &window);
    window.root().set_content(new app::Shell(*state));
    window.show();
    return QApplication::exec();
}

}  // namespace mirl_desktop
