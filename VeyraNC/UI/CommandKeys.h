#pragma once

// The key combinations of the application's own commands, and how this system
// writes keys ("Ctrl+Alt+T", "Ctrl+,", "Ctrl+Q") wherever a hint shows them.

#include <QKeySequence>
#include <QString>

namespace veyra::nc {

// Keys as the hints show them.
QString shortcutText(const QKeySequence& keys);

QKeySequence mainWindowKeys();  // Ctrl+0: shows the main window
QKeySequence testLabKeys();     // Ctrl+Alt+T: opens the Test Lab
QKeySequence settingsKeys();    // Ctrl+,: opens the settings
QKeySequence quitKeys();        // Ctrl+Q: quits

}  // namespace veyra::nc
