// veyra-nc-specimen: one window showing every design-system component in its
// states, for looking at. With --out it saves a screenshot of the window as
// the window system shows it and exits: 0 when everything drew without a Qt
// warning, every face resolved and every icon was found, 1 otherwise.

#include <QApplication>
#include <QBoxLayout>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGridLayout>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "VeyraNC/UI/Controls.h"
#include "VeyraNC/UI/Fonts.h"
#include "VeyraNC/UI/Meters.h"
#include "VeyraNC/UI/Rows.h"
#include "VeyraNC/UI/Symbols.h"
#include "VeyraNC/UI/Text.h"
#include "platform/foundation/Log.h"

using namespace veyra::nc;

namespace {

// Builds one window from the component library, lays it out as a grid of titled sections, and
// gathers everything that goes wrong into the shared list returned here. Qt's warnings, faces that
// resolve wrongly during building and symbols that fail during painting go straight into that
// list; captured log entries join it just before the report. The order in main matters: the
// message handler precedes QApplication, and the fonts are registered before the window is built,
// since building it already resolves faces. With --out, a polling timer leads to the screenshot,
// the report and the exit status. Without it, the window stays until closed and the status remains
// 0.
QStringList& problems() {
  static QStringList list;
  return list;
}

// Replaces Qt's own handler, so printing here is what keeps messages visible. Debug and info
// messages are printed but not recorded; warnings and worse also make a screenshot run exit with
// 1.
void recordMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  std::fprintf(stderr, "Qt: %s\n", message.toLocal8Bit().constData());
  if (type != QtDebugMsg && type != QtInfoMsg) problems().push_back(message);
}

// The window's background.
class Surface : public QWidget {
 public:
  explicit Surface(NCColor color, QWidget* parent = nullptr) : QWidget(parent), color_(color) {}

 protected:
  // The painter is a temporary that ends with this statement, so painting has finished before the
  // handler returns.
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), color_.qcolor()); }

 private:
  NCColor color_;
};

// Every mapped symbol, each with its name.
class SymbolSheet : public QWidget {
 public:
  // Room for two rows of 44, which is six symbols at three per row. A seventh would start at y =
  // 88, below the widget, so a longer table needs a greater height.
  SymbolSheet() { setFixedHeight(88); }

 protected:
  // Runs on each repaint, so a symbol that cannot be drawn may be recorded more than once. That
  // only repeats lines in the report, because the status depends on whether the list is empty.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    int i = 0;
    for (const auto& entry : symbolTable()) {
      // Integer division and remainder give the cell: i = 4 is column 1, row 1, so x = 300 and y =
      // 44. The third column's names end at x = 600 + 290 = 890, which the window must be wide
      // enough to show.
      const double x = (i % 3) * 300.0, y = (i / 3) * 44.0;
      ++i;
      if (!drawSymbol(painter, QPointF(x + 10, y + 12), entry.systemName, 13, FontWeight::regular,
                      NCPalette::text))
        problems().push_back(
            "symbol not drawn: " +
            QString::fromUtf8(entry.systemName.data(), static_cast<int>(entry.systemName.size())));
      // The name is converted with its explicit length, so it need not end in a null character.
      const QString name =
          QString::fromUtf8(entry.systemName.data(), static_cast<int>(entry.systemName.size()));
      drawText(painter, QRectF(x, y + 26, 290, 16), Qt::AlignLeft | Qt::AlignVCenter, name,
               NCTextStyles::meterCaption());
    }
  }
};

NCText* caption(const QString& text) { return new NCText(text, NCTextStyles::meterCaption()); }

// Adding the widgets to the layout makes the new row their parent, so they are deleted with it.
// The closing stretch takes the spare width and keeps them packed to the left.
QWidget* rowOf(std::initializer_list<QWidget*> widgets, int spacing = 12) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  for (QWidget* w : widgets) layout->addWidget(w, 0, Qt::AlignVCenter);
  layout->addStretch(1);
  return row;
}

// Like rowOf, takes ownership of its widgets through the layout, but gives them no alignment, so
// they may fill the width. The stretch at the bottom keeps a short section at the top of its cell
// when its neighbour is taller.
QWidget* column(const QString& title, std::initializer_list<QWidget*> widgets) {
  auto* box = new QWidget;
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(10);
  layout->addWidget(new NCText(title, NCTextStyles::stepTitle()));
  for (QWidget* w : widgets) layout->addWidget(w);
  layout->addStretch(1);
  return box;
}

// Sets the held-down look without a mouse and without emitting clicked. Returning the same pointer
// lets the call stand inside a widget list, as disabled does below.
template <class W>
W* pressed(W* button) {
  button->setDown(true);
  return button;
}

template <class W>
W* disabled(W* widget) {
  widget->setEnabled(false);
  return widget;
}

QWidget* typeSpecimen() {
  auto* box = new QWidget;
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  for (const auto& entry : NCTextStyles::all()) {
    const NCFont& font = entry.style.font;
    // Asks which face the font system picks for this style, at the scale used for drawing. A
    // silent fallback would still show text, so the comparison of names below is what reveals it.
    const QString psName =
        resolvedPostScriptName(font.qfont(font.renderScale(), entry.style.tracking));
    if (psName.toStdString() != font.face.postScriptName)
      problems().push_back("face did not resolve: " + QString::fromUtf8(entry.name.data()) +
                           " drew " + psName);
    // The three arguments are filled in together, so a percent sign inside a name is not taken for
    // another placeholder.
    const QString sample =
        QString("%1 · %2 %3 pt · 0.05 dB −12")
            .arg(QString::fromUtf8(entry.name.data()), psName, QString::number(font.size));
    // A copy, so the colour can be swapped below without touching the style table.
    NCTextStyle shown = entry.style;
    if (shown.color == NCPalette::onAccent)
      shown.color = NCPalette::accent;  // readable on the dark window
    layout->addWidget(new NCText(sample, shown));
  }
  return box;
}

QWidget* controlsSpecimen() {
  // One style object for each look is shared by the buttons that use it.
  auto iconStyle = std::make_shared<NCIconButtonStyle>();
  auto quietStyle = std::make_shared<NCQuietButtonStyle>();
  auto secondaryStyle = std::make_shared<NCSecondaryButtonStyle>();
  using L = NCButtonLabel;
  // The selections are chosen for the states they show: 2 picks Balanced, while 9 matches none of
  // the values 0 to 2 and leaves that control without a highlight.
  return column(
      "Controls",
      {caption("Icon · quiet · secondary (rest, pressed, disabled)"),
       rowOf({new NCButton(L::ofSymbol("questionmark"), iconStyle),
              pressed(new NCButton(L::ofSymbol("questionmark"), iconStyle)),
              new NCButton(L::ofText("3"), iconStyle), new NCButton(L::ofText("Skip"), quietStyle),
              pressed(new NCButton(L::ofText("Skip"), quietStyle)),
              disabled(new NCButton(L::ofText("Skip"), quietStyle)),
              new NCButton(L::ofText("Reinstall"), secondaryStyle),
              pressed(new NCButton(L::ofText("Reinstall"), secondaryStyle))}),
       caption("Primary (enabled, disabled) · toggle (off, on) · stepper"),
       rowOf({new NCPrimaryButton("Continue", [] {}),
              disabled(new NCPrimaryButton("Continue", [] {})),
              new NCToggle(NCBinding<bool>::owning(false)),
              new NCToggle(NCBinding<bool>::owning(true)), new NCStepperGlyph}),
       caption("Segmented (selected, none selected) · mini"),
       new NCSegmented<int>({{0, "Off"}, {1, "Relaxed"}, {2, "Balanced"}, {3, "Strict"}},
                            NCBinding<int>::owning(2)),
       new NCSegmented<int>({{0, "Auto"}, {1, "Quietest"}, {2, "Battery"}},
                            NCBinding<int>::owning(9)),
       rowOf({new NCSegmented<QString>({{"32ms", "32 ms"}, {"256ms", "256 ms"}, {"ten", "TEN VAD"}},
                                       NCBinding<QString>::owning("256ms"), true)})});
}

QWidget* rowsSpecimen() {
  auto* menuRow = new NCMenuRow("Microphone", QString("Follows the system default"),
                                QString("The microphone whose voice is cleaned."),
                                "An extremely long external USB audio interface name", false);
  menuRow->menu()->addAction("Built-in Microphone");
  auto* card = new NCCard({
      new NCRow(true, {new NCKey("Engine"), new NCValue("Balanced")}),
      new NCRow(false, {new NCKey("Start on launch", QString("Begins cleaning when the app opens"),
                                  QString("Starts noise cancellation at login.")),
                        new NCToggle(NCBinding<bool>::owning(true))}),
      menuRow,
      new NCStackRow("Voice detection", QString("Mutes everything between phrases."),
                     {new NCSegmented<int>({{0, "Off"}, {1, "Relaxed"}, {2, "Balanced"}},
                                           NCBinding<int>::owning(1))}),
  });
  // Step numbers 1 and 12 show the header with one digit and with two.
  return column("Rows and cards", {new NCStepHeader(1, "Install the driver"), card,
                                   new NCStepHeader(12, "Try it out")});
}

QWidget* metersSpecimen() {
  std::vector<float> ramp;
  // Twenty levels in steps of 3.5: i = 0 gives −66 and i = 19 gives −66 + 66.5 = 0.5, so the last
  // one lies just above zero.
  for (int i = 0; i < 20; ++i) ramp.push_back(-66.0f + 3.5f * static_cast<float>(i));
  std::vector<float> peaks;
  // A sine scaled by a sawtooth of period 7. The factor reaches at most 6/7, so the peaks stay
  // within about 0.11 to 0.89, and each seventh one, from i = 0, is exactly 0.5.
  for (int i = 0; i < 64; ++i)
    peaks.push_back(0.5f + 0.45f * static_cast<float>(std::sin(i * 0.35)) * ((i % 7) / 7.0f));
  return column(
      "Meters and status",
      {caption("Meter −66 … +0.5 dB · soft · empty"), new NCMeter(ramp, false),
       new NCMeterLabel("Raw", "−12.0 dB"), new NCMeter(ramp, true),
       new NCMeterLabel("Cleaned", ""), new NCMeter({}, false),
       caption("Waveform (accent, green) · empty"), new NCWaveform(peaks, NCPalette::accent),
       new NCWaveform(peaks, NCSystemColor::green), new NCWaveform({}, NCPalette::accent),
       caption("Model status"),
       rowOf({new NCModelStatus("Ready", true), new NCModelStatus("compiling…", false),
              new NCModelStatus("Driver v1.2.0", true)},
             24)});
}

// The window has no parent, so the caller must delete it; the sections go with it.
QWidget* specimenWindow() {
  auto* window = new Surface(NCPalette::windowBackground);
  window->setWindowTitle("Veyra NC design system");
  auto* layout = new QGridLayout(window);
  layout->setContentsMargins(24, 20, 24, 20);
  layout->setHorizontalSpacing(32);
  layout->setVerticalSpacing(20);
  layout->addWidget(column("Type", {typeSpecimen()}), 0, 0);
  layout->addWidget(controlsSpecimen(), 0, 1);
  layout->addWidget(rowsSpecimen(), 1, 0);
  layout->addWidget(metersSpecimen(), 1, 1);
  // Spans both columns. Their minimum widths and the gap give 452 + 32 + 452 = 936, enough for the
  // 890 that the symbol sheet draws across.
  layout->addWidget(column("Symbols", {new SymbolSheet}), 2, 0, 1, 2);
  layout->setColumnMinimumWidth(0, 452);
  layout->setColumnMinimumWidth(1, 452);
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  QString out;
  // Stops one short of the end so that argv[i + 1] exists; a final --out without a path is
  // ignored. If the option is repeated, the last path wins.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--out") out = QString::fromLocal8Bit(argv[i + 1]);
  std::string runtime;
  // Qt warns when this variable is unset, and such a warning would count as a problem, so a
  // temporary folder is supplied before Qt starts. mkdtemp writes the chosen name into the array,
  // which must therefore be writable. If it fails, runtime stays empty and nothing is removed at
  // the end.
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    char pattern[] = "/tmp/veyra-specimen-XXXXXX";
    if (const char* dir = mkdtemp(pattern)) {
      runtime = dir;
      qputenv("XDG_RUNTIME_DIR", runtime.c_str());
    }
  }
  qInstallMessageHandler(recordMessage);
  QApplication app(argc, argv);

  platform::foundation::ScopedLogCapture log;  // missing icons and fonts are logged
  // Needs the application object, and must come before the window, whose type section resolves
  // faces as it is built.
  registerBundledFonts();

  QWidget* window = specimenWindow();
  window->adjustSize();
  window->show();

  int status = 0;
  if (!out.isEmpty()) {
    // Waits until the window system shows the window (at most 10 s), lets
    // it paint, then takes the screenshot.
    auto* poll = new QTimer(&app);
    QElapsedTimer waited;
    waited.start();
    QObject::connect(poll, &QTimer::timeout, [&, poll] {
      const bool exposed = window->windowHandle() && window->windowHandle()->isExposed();
      // Checked every 50 ms. After the time limit the run still goes on to the screenshot and the
      // report, with the missing window recorded as a problem.
      if (!exposed && waited.elapsed() < 10000) return;
      poll->stop();
      if (!exposed) problems().push_back("the window was never shown");
      QTimer::singleShot(200, [&] {
        const QPixmap shot = window->screen()->grabWindow(window->winId());
        // Saving does not create folders, so the path to the file is made first.
        QDir().mkpath(QFileInfo(out).absolutePath());
        // A null pixmap means the screen could not be grabbed. Otherwise the image format follows
        // from the file's extension, and an unsupported one makes the save fail.
        if (shot.isNull() || !shot.save(out)) problems().push_back("could not save " + out);
        // Entries count whatever their level. They must be added before the report is printed and
        // the status is worked out.
        for (const auto& entry : log.entries())
          problems().push_back(QString::fromStdString(entry.message));
        for (const QString& problem : problems())
          std::fprintf(stderr, "specimen: %s\n", problem.toLocal8Bit().constData());
        std::printf("specimen: %dx%d on %s, screenshot %s\n", shot.width(), shot.height(),
                    QGuiApplication::platformName().toLocal8Bit().constData(),
                    out.toLocal8Bit().constData());
        status = problems().isEmpty() ? 0 : 1;
        app.quit();
      });
    });
    poll->start(50);
  }
  app.exec();
  // Widgets must be gone before the application object, which is destroyed when main returns.
  delete window;
  if (!runtime.empty()) {
    std::error_code ec;
    // The error code overload does not throw, so a failed cleanup leaves the exit status as it
    // was.
    std::filesystem::remove_all(runtime, ec);
  }
  return status;
}
