// veyra-nc-screenshot OUT.png: the whole X screen as a PNG (for people to look at).
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2) return 64;
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return 69;
  return screen->grabWindow(0).save(QString::fromLocal8Bit(argv[1])) ? 0 : 73;
}
