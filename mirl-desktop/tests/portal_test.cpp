// The appearance follower against a desktop portal on a real (private) D-Bus
// session: the CTest entry "desktop.portal" runs these under dbus-run-session.
#include <gtest/gtest.h>

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusVariant>

#include "support.hpp"
#include "theme.hpp"

namespace mirl_desktop::theme {
namespace {

constexpr auto service = "org.freedesktop.portal.Desktop";
constexpr auto path = "/org/freedesktop/portal/desktop";

// The portal's Settings interface, answering "color-scheme" as the real one
// does: the value nested in two variants.
class FakeSettings : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
  public:
    explicit FakeSettings(QObject* parent) : QDBusAbstractAdaptor(parent) {
        setAutoRelaySignals(true);
    }
    uint scheme = 0;
    int reads = 0;

  public Q_SLOTS:
    QDBusVariant Read(const QString& ns, const QString& key) {
        ++reads;
        if (ns != QLatin1String("org.freedesktop.appearance") ||
            key != QLatin1String("color-scheme")) {
            return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(0u))));
        }
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme))));
    }

  Q_SIGNALS:
    void SettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);
};

class Portal : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!QDBusConnection::sessionBus().isConnected()) {
            GTEST_SKIP() << "no D-Bus session (the CTest entry desktop.portal provides one)";
        }
        // The portal sits on a connection of its own, as another process would.
        bus_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("portal")));
        ASSERT_TRUE(bus_->isConnected());
        settings_ = new FakeSettings(&host_);
        ASSERT_TRUE(bus_->registerObject(QLatin1String(path), &host_));
        ASSERT_TRUE(bus_->registerService(QLatin1String(service)));
    }
    void TearDown() override {
        if (bus_) {
            bus_->unregisterService(QLatin1String(service));
            bus_->unregisterObject(QLatin1String(path));
            bus_.reset();
            QDBusConnection::disconnectFromBus(QStringLiteral("portal"));
        }
        apply_brand(false);
    }
    void change(uint scheme, const char* key = "color-scheme") {
        Q_EMIT settings_->SettingChanged(QStringLiteral("org.freedesktop.appearance"),
                                         QLatin1String(key),
                                         QDBusVariant(QVariant::fromValue(scheme)));
    }

    QObject host_;
    FakeSettings* settings_ = nullptr;
    std::unique_ptr<QDBusConnection> bus_;
};

TEST_F(Portal, StartsDarkWhenThePortalSaysSoAndFollowsChanges) {
    settings_->scheme = 1;
    Appearance appearance;
    ASSERT_TRUE(testing::wait_until([&] { return appearance.dark(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(is_dark());
    EXPECT_EQ(settings_->reads, 1);

    change(2);
    ASSERT_TRUE(testing::wait_until([&] { return !appearance.dark(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(is_dark());

    // Another key of the namespace changes nothing.
    change(1, "accent-color");
    change(1);
    ASSERT_TRUE(testing::wait_until([&] { return appearance.dark(); }, std::chrono::seconds(5)));
}

TEST_F(Portal, NoPreferenceIsLight) {
    settings_->scheme = 0;
    Appearance appearance;
    ASSERT_TRUE(
        testing::wait_until([&] { return settings_->reads == 1; }, std::chrono::seconds(5)));
    testing::pump();
    EXPECT_FALSE(appearance.dark());
}

}  // namespace
}  // namespace mirl_desktop::theme

#include "portal_test.moc"
