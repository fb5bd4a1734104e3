// The driver row per state, on the offscreen platform with a driver on a
// virtual main actor.

#include "VeyraNC/Driver/NCDriverRow.h"

#include "VeyraNC/UI/Controls.h"
#include "VeyraNC/UI/Meters.h"
#include "VeyraNC/UI/Text.h"
#include "UiTestSupport.h"

#include "platform/concurrency/RunLoop.h"

#include <QProgressBar>
#include <QTest>
#include <cstdlib>

namespace cc = platform::concurrency;
using namespace std::chrono_literals;
using veyra::nc::NCButton;
using veyra::nc::NCDriver;
using veyra::nc::NCDriverRow;
using veyra::nc::NCModelStatus;
using State = NCDriver::State;
using Accessory = NCDriverRow::Accessory;

namespace {

struct DriverRow : veyra::nc::test::UiTest {
  cc::VirtualRunLoop loop;
  bool companion = false;
  std::optional<std::string> installedVersion = "1.3";
  std::function<void()> onOpen;
  std::unique_ptr<NCDriver> driver;

  void SetUp() override {
    UiTest::SetUp();
    NCDriver::Collaborators c;
    c.package = NCDriver::EmbeddedPackage{"/r/VeyraAudio-driver.tar", "1.3"};
    c.companionPresent = [this] { return companion; };
    c.installedVersion = [this] { return installedVersion; };
    c.packageInstaller.openPackage = [this](const std::filesystem::path&) {
      if (onOpen) onOpen();
    };
    c.packageInstaller.installedSnapshot = [] {
      return std::optional<veyra::nc::DriverInstallationSnapshot>();
    };
    c.packageInstaller.sleep = [this](cc::Duration d) -> cc::Task<void> {
      co_await cc::sleepFor(loop, d);
    };
    c.sleep = c.packageInstaller.sleep;
    driver = std::make_unique<NCDriver>(loop, c);
  }
  void TearDown() override {
    driver->cancelInstall();
    loop.runUntilIdle();
    UiTest::TearDown();
  }

  static std::vector<QString> buttonLabels(const NCDriverRow& row) {
    std::vector<QString> labels;
    for (auto* button : row.accessoryView()->findChildren<NCButton*>())
      labels.push_back(button->label().text);
    return labels;
  }
};

TEST_F(DriverRow, TextAndAccessoryPerState) {
  struct Case {
    State state;
    QString text;
    Accessory accessory;
  };
  const Case cases[] = {
      {State::ready(), "Installed and working", Accessory::status},
      {State::missing(), "Required — call apps use it as the microphone", Accessory::install},
      {State::outdated(), "A newer version comes with this app", Accessory::update},
      {State::installing(), "Finish in the system installer window", Accessory::installing},
      {State::failed("It broke."), "It broke.", Accessory::install},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NCDriverRow::statusText(c.state), c.text);
    EXPECT_EQ(NCDriverRow::accessory(c.state), c.accessory);
  }
}

TEST_F(DriverRow, ShowsEachStateWithItsControls) {
  NCDriverRow row(*driver, true);
  row.resize(480, 56);
  EXPECT_TRUE(row.isFirst());
  EXPECT_EQ(row.key()->title()->text(), "Veyra Audio driver");
  ASSERT_NE(row.key()->help(), nullptr);

  // Missing: "Install…" only.
  EXPECT_EQ(row.key()->sub()->text(), "Required — call apps use it as the microphone");
  EXPECT_EQ(buttonLabels(row), std::vector<QString>{"Install…"});
  EXPECT_TRUE(row.accessoryView()->findChildren<NCModelStatus*>().isEmpty());

  // Current: the OK status with its dot, no button.
  companion = true;
  driver->refresh();
  EXPECT_EQ(row.key()->sub()->text(), "Installed and working");
  EXPECT_TRUE(buttonLabels(row).empty());
  const auto statuses = row.accessoryView()->findChildren<NCModelStatus*>();
  ASSERT_EQ(statuses.size(), 1);
  EXPECT_EQ(statuses[0]->text(), "OK");
  EXPECT_TRUE(statuses[0]->showsDot());
  const QImage image = veyra::nc::test::render(row);
  EXPECT_FALSE(image.isNull());

  // Older driver in place: "Update…".
  installedVersion = "1.2";
  driver->refresh();
  EXPECT_EQ(row.key()->sub()->text(), "A newer version comes with this app");
  EXPECT_EQ(buttonLabels(row), std::vector<QString>{"Update…"});
}

TEST_F(DriverRow, InstallCancelAndFailureFromTheButtons) {
  NCDriverRow row(*driver, false);
  row.resize(480, 56);
  auto buttons = row.accessoryView()->findChildren<NCButton*>();
  ASSERT_EQ(buttons.size(), 1);
  buttons[0]->click();  // Install…
  EXPECT_EQ(driver->state(), State::installing());
  EXPECT_EQ(row.shownAccessory(), Accessory::installing);
  // The design system's turning ring, not a platform progress bar (drawn by
  // Fusion as a blue 16-pt square).
  EXPECT_TRUE(row.accessoryView()->findChildren<QProgressBar*>().isEmpty());
  const auto indicators = row.accessoryView()->findChildren<veyra::nc::NCActivityIndicator*>();
  ASSERT_EQ(indicators.size(), 1);
  row.show();
  EXPECT_TRUE(indicators[0]->isAnimating());
  const int startAngle = indicators[0]->angle();
  EXPECT_TRUE(QTest::qWaitFor([&] { return indicators[0]->angle() != startAngle; }, 2000));
  const QImage ring = indicators[0]->grab().toImage();
  int blue = 0, drawn = 0;
  for (int y = 0; y < ring.height(); ++y)
    for (int x = 0; x < ring.width(); ++x) {
      const QColor c = ring.pixelColor(x, y);
      if (c.alpha() > 0 && c.lightness() > 40) ++drawn;
      if (c.blue() > c.red() + 60) ++blue;
    }
  EXPECT_GT(drawn, 10) << "the ring is drawn";
  if (const char* dir = std::getenv("VEYRA_SCREENSHOT_DIR"))
    row.grab().save(QString::fromUtf8(dir) + "/driver-row-installing.png");
  EXPECT_EQ(blue, 0) << "no blue in the design system's greys";
  EXPECT_EQ(buttonLabels(row), std::vector<QString>{"Cancel"});
  loop.advance(2s);

  // Cancel keeps the installing look until the task has ended.
  row.accessoryView()->findChildren<NCButton*>()[0]->click();
  EXPECT_EQ(row.shownAccessory(), Accessory::installing);
  loop.runUntilIdle();
  EXPECT_FALSE(driver->installTask());
  EXPECT_EQ(row.key()->sub()->text(), "Required — call apps use it as the microphone");
  EXPECT_EQ(buttonLabels(row), std::vector<QString>{"Install…"});

  // A failed installation shows its text and offers "Install…" again.
  onOpen = [] { throw veyra::nc::SystemInstallerLaunchError(126); };
  row.accessoryView()->findChildren<NCButton*>()[0]->click();
  loop.runUntilIdle();
  EXPECT_EQ(row.key()->sub()->text(),
            "The driver was not installed. Finish the system installer, or run it again.");
  EXPECT_EQ(buttonLabels(row), std::vector<QString>{"Install…"});
}

}  // namespace
