#pragma once
// Application-wide rules for keyboard and screen reader users that no single widget can keep. The root
// installs them once it exists; installing again is harmless.
//
//   ui::installAccessibilityRules();   // in the root's constructor

namespace veko::ui {

// - A scroll area is no stop of the Tab order of its own (the controls it holds are).
// - Objects of a popup that is not shown (the list of a closed list box, built with the box) do not
//   announce themselves: a screen reader would otherwise list the hidden popup beside the window.
void installAccessibilityRules();

// How many announcements of hidden popups were held back so far (for tests).
int heldBackPopupAnnouncements();

}  // namespace veko::ui
