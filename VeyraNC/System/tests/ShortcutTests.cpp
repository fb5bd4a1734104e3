// The shortcut's storage, hint and the report without X11 (offscreen).

#include <QTemporaryDir>

#include <memory>

#include "SystemTestSupport.h"
#include "VeyraNC/System/GlobalShortcut.h"

namespace veyra::nc::test {
namespace {

using platform::foundation::UserDefaults;

class Shortcut : public SystemTest {};

// An X11-or-nothing service, whatever session the tests were started from.
const NCGlobalShortcutEnvironment kNoWayland{false, std::nullopt};

TEST_F(Shortcut, ChoiceDefaultClearAndRestart) {
  QTemporaryDir dir;
  const std::string file = dir.filePath("defaults.json").toStdString();
  const NCShortcut altM{Qt::Key_M, Qt::ControlModifier | Qt::AltModifier};
  {
    NCGlobalShortcutService service(std::make_shared<UserDefaults>(file), kNoWayland);
    service.registerDefault(kToggleShortcut, defaultToggleShortcut());
    EXPECT_EQ(service.shortcut(kToggleShortcut), defaultToggleShortcut());
    EXPECT_EQ(defaultToggleShortcut().displayString(), "Ctrl+Alt+N");
    service.setShortcut(kToggleShortcut, altM);
    EXPECT_EQ(service.shortcut(kToggleShortcut), altM);
  }
  {
    // A new process over the same store: the choice survives.
    NCGlobalShortcutService service(std::make_shared<UserDefaults>(file), kNoWayland);
    service.registerDefault(kToggleShortcut, defaultToggleShortcut());
    EXPECT_EQ(service.shortcut(kToggleShortcut), altM);
    service.setShortcut(kToggleShortcut, std::nullopt);
  }
  {
    NCGlobalShortcutService service(std::make_shared<UserDefaults>(file), kNoWayland);
    service.registerDefault(kToggleShortcut, defaultToggleShortcut());
    EXPECT_EQ(service.shortcut(kToggleShortcut), std::nullopt);  // cleared stays cleared
    service.reset(kToggleShortcut);
    EXPECT_EQ(service.shortcut(kToggleShortcut), defaultToggleShortcut());
  }
}

TEST_F(Shortcut, AnUnreadableStoredChoiceFallsBackToTheDefault) {
  auto defaults = std::make_shared<UserDefaults>("");
  for (const char* stored : {"Ctrl+Alt+N, Ctrl+X", "\x01\x02garbage", "Ctrl+"}) {
    defaults->setString(NCGlobalShortcutService::defaultsKey(kToggleShortcut), stored);
    NCGlobalShortcutService service(defaults, kNoWayland);
    service.registerDefault(kToggleShortcut, defaultToggleShortcut());
    EXPECT_EQ(service.shortcut(kToggleShortcut), defaultToggleShortcut()) << stored;
  }
}

TEST_F(Shortcut, WithoutX11TheHintSaysTheKeysDoNotFire) {
  NCGlobalShortcutService service(std::make_shared<UserDefaults>(""), kNoWayland);
  service.registerDefault(kToggleShortcut, defaultToggleShortcut());
  int toggles = 0;
  service.onKeyUp(kToggleShortcut, [&] { ++toggles; });
  EXPECT_FALSE(service.hasWindowSystemSupport());
  EXPECT_FALSE(service.isActive(kToggleShortcut));
  NCShortcutHint hint(std::string(kToggleShortcut), service);
  EXPECT_FALSE(hint.text().has_value());  // not refreshed before it is shown
  hint.show();
  ASSERT_TRUE(hint.text().has_value());
  EXPECT_EQ(hint.text()->toStdString(), "Ctrl+Alt+N, unavailable: no X11 display");
  // A change refreshes the hint at once; a cleared shortcut leaves it empty.
  service.setShortcut(kToggleShortcut, NCShortcut{Qt::Key_F5, Qt::ShiftModifier});
  EXPECT_EQ(hint.text()->toStdString(), "Shift+F5, unavailable: no X11 display");
  service.setShortcut(kToggleShortcut, std::nullopt);
  EXPECT_FALSE(hint.text().has_value());
  EXPECT_EQ(toggles, 0);
}

}  // namespace
}  // namespace veyra::nc::test
