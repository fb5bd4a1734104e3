// The application's command keys (plain Qt).
#include "VeyraNC/UI/CommandKeys.h"

namespace veyra::nc {

// Keeps the application's shortcuts as plain functions and writes a combination in the platform's
// native notation, so hints and bindings can share one definition of each key.
QString shortcutText(const QKeySequence& keys) { return keys.toString(QKeySequence::NativeText); }

QKeySequence mainWindowKeys() { return QKeySequence(Qt::CTRL | Qt::Key_0); }
QKeySequence testLabKeys() { return QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_T); }
QKeySequence settingsKeys() { return QKeySequence(Qt::CTRL | Qt::Key_Comma); }
QKeySequence quitKeys() { return QKeySequence(Qt::CTRL | Qt::Key_Q); }

}  // namespace veyra::nc
