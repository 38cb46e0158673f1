#pragma once
// A page made before it is placed in the themed window can keep the font and measure the unthemed style
// gave its buttons, while the theme paints their text in its weight for buttons, wider than the room they
// kept: cut at both ends ("Following each other" in the following list). This finds such buttons.
#include <QPushButton>
#include <QStringList>
#include <QWidget>
#include <string>

namespace veko::test {

// The shown push buttons below `root` narrower than, or of another weight than, a button with the same
// text and look made in place under `themed`, one a line (empty when every one fits).
inline std::string buttonsNotFittingTheTheme(QWidget* root, QWidget* themed) {
  QStringList out;
  for (auto* button : root->findChildren<QPushButton*>()) {
    if (!button->isVisible() || button->text().isEmpty()) continue;
    QPushButton made(button->text(), themed);
    made.setProperty("variant", button->property("variant"));
    const int wanted = made.sizeHint().width();
    if (button->width() < wanted || button->font().weight() != made.font().weight())
      out << QStringLiteral("%1: %2 px weight %3, made in place %4 px weight %5")
                 .arg(button->text())
                 .arg(button->width())
                 .arg(button->font().weight())
                 .arg(wanted)
                 .arg(made.font().weight());
  }
  return out.join(QLatin1Char('\n')).toStdString();
}

}  // namespace veko::test
