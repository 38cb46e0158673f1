#pragma once
// A long text read whole in a dialog: a read-only view that lays out only what is in sight, in a card wide
// enough to read lines in, whatever the message dialogs' width. The caller fills the view and shows the card.
#include <QString>

class QPlainTextEdit;

namespace veko::ui {

class DialogCard;

struct WholeTextDialog {
  QPlainTextEdit* view = nullptr;
  DialogCard* card = nullptr;
};

// `closeText` names the card's one button; `viewName` is the view's object name.
WholeTextDialog makeWholeTextDialog(const QString& title, const QString& viewName, const QString& closeText);

}  // namespace veko::ui
