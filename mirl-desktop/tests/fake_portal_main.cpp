// mirl-fake-portal: the desktop portal's light/dark setting on the session
// bus, for the end-to-end tests: answers org.freedesktop.portal.Settings.Read
// of "color-scheme" with the scheme given (1 dark, 2 light), nested in two
// variants as the real portal does, after a delay given in milliseconds (a
// portal that is slow to answer at login). Prints "fake-portal: ready" once it
// owns its name.
//
//   mirl-fake-portal SCHEME DELAY_MS
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

namespace {

class Settings : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
  public:
    Settings(uint scheme, int delay_ms) : scheme_(scheme), delay_ms_(delay_ms) {}

  public Q_SLOTS:
    QDBusVariant Read(const QString& ns, const QString& key) {
        const uint value = ns == QLatin1String("org.freedesktop.appearance") &&
                                   key == QLatin1String("color-scheme")
                               ? scheme_
                               : 0u;
        setDelayedReply(true);
        const QDBusMessage reply = message().createReply(QVariant::fromValue(
            QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(value))))));
        QTimer::singleShot(delay_ms_, this, [reply] { QDBusConnection::sessionBus().send(reply); });
        return {};
    }

  private:
    uint scheme_;
    int delay_ms_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fputs("usage: mirl-fake-portal SCHEME DELAY_MS\n", stderr);
        return 2;
    }
    Settings settings(static_cast<uint>(std::atoi(argv[1])), std::atoi(argv[2]));
    auto bus = QDBusConnection::sessionBus();
    if (!bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &settings,
                            QDBusConnection::ExportAllSlots) ||
        !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
        std::fprintf(stderr, "fake-portal: %s\n", bus.lastError().message().toUtf8().constData());
        return 1;
    }
    std::puts("fake-portal: ready");
    std::fflush(stdout);
    return QCoreApplication::exec();
}

#include "fake_portal_main.moc"
