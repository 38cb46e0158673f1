#include "app/ui/whole_text_dialog.h"

#include <QPlainTextEdit>
#include <QVariant>

#include "app/ui/kit/dialog.h"

namespace veko::ui {

namespace {

class WholeTextCard : public DialogCard {
 public:
  WholeTextCard(const QString& title, QWidget* content) : DialogCard(title, content) {
    setProperty("vekoDialogMaxWidth", kWidth);
  }
  QSize sizeHint() const override { return {kWidth, heightForWidth(kWidth)}; }

 private:
  static constexpr int kWidth = 720;
};

// The dialog takes its content's height from the size hint.
class WholeTextView : public QPlainTextEdit {
 public:
  QSize sizeHint() const override { return {640, 420}; }
};

}  // namespace

WholeTextDialog makeWholeTextDialog(const QString& title, const QString& viewName, const QString& closeText) {
  auto* view = new WholeTextView();
  view->setObjectName(viewName);
  view->setReadOnly(true);
  view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  view->setAccessibleName(title);
  auto* card = new WholeTextCard(title, view);
  card->addAction(closeText, QStringLiteral("filled"), QVariant(true));
  return {view, card};
}

}  // namespace veko::ui
