// The start/stop shortcut through the desktop portal's GlobalShortcuts, as in a
// Wayland session: against a fake portal on a private D-Bus session bus (Qt's
// offscreen platform, so no X11 grab competes).

#include <QDBusConnection>

#include <memory>

#include "FakePortal.h"
#include "ShellTestSupport.h"
#include "VeyraNC/System/GlobalShortcut.h"
#include "VeyraNC/System/ShortcutPortal.h"
#include "VeyraNC/Shell/QtMainRunLoop.h"

namespace veyra::nc::test {
namespace {

using platform::foundation::UserDefaults;

class PortalShortcut : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    if (!bus_.error().isEmpty()) GTEST_SKIP() << "no private bus: " << bus_.error().toStdString();
    client_ = QDBusConnection::connectToBus(bus_.address(), QStringLiteral("veyra-portal-client"));
    ASSERT_TRUE(client_.isConnected());
  }
  void TearDown() override {
    service_.reset();
    portal_.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("veyra-portal-client"));
    ShellTest::TearDown();
  }
  void startPortal() {
    portal_ = std::make_unique<FakeShortcutsPortal>(bus_.address());
    ASSERT_TRUE(portal_->registered());
  }
  // The application's service in a Wayland session on the private bus, the
  // toggle bound as the controller binds it.
  void startService() {
    service_ = std::make_unique<NCGlobalShortcutService>(
        std::make_shared<UserDefaults>(""), NCGlobalShortcutEnvironment{true, client_});
    service_->registerDefault(kToggleShortcut, defaultToggleShortcut());
    service_->onKeyUp(kToggleShortcut, [this] { controller_.toggle(); });
  }
  std::string hint() const {
    const auto text = shortcutHintText(*service_, kToggleShortcut);
    return text ? text->toStdString() : std::string("(none)");
  }
  // Activated, then the loop turned until it toggled (up to 5 s), or for
  // 300 ms when it should not (a stray delivery would show in the next check).
  void activate(const QString& session, const QString& id, bool toggles = true) {
    const int before = controller_.toggles;
    portal_->activate(session, id);
    processEventsUntil([&] { return controller_.toggles != before; }, toggles ? 5000 : 300);
  }

  PrivateSessionBus bus_;
  QDBusConnection client_{QString()};
  std::unique_ptr<FakeShortcutsPortal> portal_;
  std::unique_ptr<NCGlobalShortcutService> service_;
  QtMainRunLoop loop_;
  FakeController controller_{loop_};
};

TEST_F(PortalShortcut, BindsTheToggleAndActivatedTogglesCancellation) {
  startPortal();
  startService();
  EXPECT_FALSE(service_->isActive(kToggleShortcut)) << "nothing bound before the desktop answers";
  ASSERT_TRUE(processEventsUntil([&] { return service_->isActive(kToggleShortcut); }))
      << service_->unavailableReason(kToggleShortcut).toStdString();
  EXPECT_EQ(service_->mechanism(), NCGlobalShortcutService::Mechanism::desktopPortal);

  // One session, one bind of the toggle with its keys in the desktop's notation.
  ASSERT_EQ(portal_->sessionsCreated.size(), 1u);
  ASSERT_EQ(portal_->binds.size(), 1u);
  const auto bind = portal_->binds[0];
  EXPECT_TRUE(bind.session.endsWith(
      "/" + portal_->sessionsCreated[0].value("session_handle_token").toString()))
      << bind.session.toStdString() << ": the session CreateSession answered";
  ASSERT_EQ(bind.shortcuts.size(), 1u);
  EXPECT_EQ(bind.shortcuts[0].id.toStdString(), kToggleShortcut);
  EXPECT_EQ(bind.shortcuts[0].properties.value("preferred_trigger").toString(), "CTRL+ALT+n");
  EXPECT_FALSE(bind.shortcuts[0].properties.value("description").toString().isEmpty());
  EXPECT_EQ(hint(), "Ctrl+Alt+N");

  // Each activation of our shortcut in our session toggles cancellation.
  activate(bind.session, QStringLiteral("veyranc.toggle"));
  EXPECT_EQ(controller_.runState(), NCRunState::running());
  activate(bind.session, QStringLiteral("veyranc.toggle"));
  EXPECT_EQ(controller_.runState(), NCRunState::stopped());
  EXPECT_EQ(controller_.toggles, 2);
  // Another session's or another id's activation is not ours.
  activate(QStringLiteral("/org/freedesktop/portal/desktop/session/1_99/other"),
           QStringLiteral("veyranc.toggle"), false);
  activate(bind.session, QStringLiteral("something.else"), false);
  EXPECT_EQ(controller_.toggles, 2);

  // A new shortcut: the old session is closed, a new one binds the new keys,
  // and only the new session's activations count.
  service_->setShortcut(kToggleShortcut,
                        NCShortcut{Qt::Key_K, Qt::ControlModifier | Qt::ShiftModifier});
  ASSERT_TRUE(processEventsUntil(
      [&] { return portal_->binds.size() == 2 && service_->isActive(kToggleShortcut); }));
  EXPECT_EQ(portal_->sessionsClosed, std::vector<QString>{bind.session});
  const auto rebind = portal_->binds[1];
  EXPECT_NE(rebind.session, bind.session);
  ASSERT_EQ(rebind.shortcuts.size(), 1u);
  EXPECT_EQ(rebind.shortcuts[0].properties.value("preferred_trigger").toString(), "CTRL+SHIFT+k");
  EXPECT_EQ(hint(), "Ctrl+Shift+K");
  activate(bind.session, QStringLiteral("veyranc.toggle"), false);
  EXPECT_EQ(controller_.toggles, 2) << "the closed session's keys do nothing";
  activate(rebind.session, QStringLiteral("veyranc.toggle"));
  EXPECT_EQ(controller_.toggles, 3);

  // Cleared: the session goes and nothing is bound.
  service_->setShortcut(kToggleShortcut, std::nullopt);
  ASSERT_TRUE(processEventsUntil([&] { return portal_->sessionsClosed.size() == 2; }));
  EXPECT_EQ(portal_->binds.size(), 2u);
  activate(rebind.session, QStringLiteral("veyranc.toggle"), false);
  EXPECT_EQ(controller_.toggles, 3);
}

TEST_F(PortalShortcut, ADeclinedBindSaysSoAndDoesNothing) {
  startPortal();
  portal_->bindAnswer = 1;  // the user said no in the desktop's dialog
  startService();
  ASSERT_TRUE(processEventsUntil(
      [&] { return !service_->unavailableReason(kToggleShortcut).contains("waiting"); }));
  ASSERT_EQ(portal_->binds.size(), 1u);
  EXPECT_FALSE(service_->isActive(kToggleShortcut));
  EXPECT_EQ(hint(), "Ctrl+Alt+N, unavailable: declined on this desktop");
  activate(portal_->binds[0].session, QStringLiteral("veyranc.toggle"), false);
  EXPECT_EQ(controller_.toggles, 0);
}

TEST_F(PortalShortcut, WithoutPortalOrX11TheShortcutIsReportedUnavailable) {
  // A Wayland session whose bus has no portal, and no X11 display.
  startService();
  EXPECT_TRUE(service_->isProbing());
  ASSERT_TRUE(processEventsUntil([&] { return !service_->isProbing(); }));
  EXPECT_FALSE(service_->hasWindowSystemSupport());
  EXPECT_EQ(service_->mechanism(), NCGlobalShortcutService::Mechanism::none);
  EXPECT_EQ(hint(), "Ctrl+Alt+N, unavailable: this desktop offers no global shortcuts");
}

TEST(PortalTrigger, NamesKeysInTheDesktopsShortcutNotation) {
  struct Row {
    NCShortcut shortcut;
    std::optional<QString> trigger;
  };
  const Row rows[] = {
      {{Qt::Key_N, Qt::ControlModifier | Qt::AltModifier}, "CTRL+ALT+n"},
      {{Qt::Key_F5, Qt::ShiftModifier}, "SHIFT+F5"},
      {{Qt::Key_Space, Qt::MetaModifier | Qt::ControlModifier}, "CTRL+LOGO+space"},
      {{Qt::Key_5, Qt::AltModifier}, "ALT+5"},
      {{Qt::Key_Comma, Qt::ControlModifier}, "CTRL+comma"},
      {{Qt::Key_VolumeUp, Qt::ControlModifier},
       std::nullopt},  // no name: the desktop asks the user
  };
  for (const auto& row : rows)
    EXPECT_EQ(portalTrigger(row.shortcut), row.trigger)
        << row.shortcut.displayString().toStdString();
}

}  // namespace
}  // namespace veyra::nc::test
