#pragma once
// How every label and tool tip of the program reads its text. Qt reads a label's text, and every tool tip
// (a widget's, an action's, a list item's, a tab's), as markup whenever it looks like markup: a name
// written as `<img src="/dev/zero">` would then have this computer's files read and drawn. Others' words
// reach labels and tool tips in hundreds of places, so the kit makes plain reading the default instead of
// trusting each of them: a label whose format nobody chose reads plain, and so does Qt's tool tip.
//
//   ui::installPlainReading();                   // applyTheme does it; installing again is harmless
//   button->setToolTip(name);                    // shown as written, whatever it holds
//   label->setTextFormat(Qt::RichText);          // markup the program writes itself says so, and escapes
//   label->setText(bold(text.toHtmlEscaped()));  //   every outside word it puts in
//
// The rule takes hold when a label is given a text that looks like markup, or polished, whichever comes
// first (before it can be measured or drawn): a label made before it was installed and already shown keeps
// its format.

namespace veko::ui {

void installPlainReading();

}  // namespace veko::ui
