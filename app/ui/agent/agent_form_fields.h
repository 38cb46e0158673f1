#pragma once
// The form pieces of the agent's own editors (module editor, persona and appearance): a labelled
// multi-line field that grows between two line counts and refuses text past its bound, with a length
// counter and an error line under it; the title bar of a full page whose back button goes through the
// navigator's back action; and the picture icon of the avatar buttons. Texts are shown as given.
//
//   auto* rules = new AgentFormField("工作规则", 8000, 8, 11, column->parentWidget());
//   rules->setError("请填写工作规则");             // under the field; setError({}) clears it

#include <QIcon>
#include <QPlainTextEdit>
#include <QWidget>

class QLabel;
class QLineEdit;
class QToolButton;

namespace veko {

// A plain-text edit of at most `maxLength` UTF-16 code units that is `minLines` tall when empty and
// grows one line at a time up to `maxLines`, then scrolls. Typed or pasted text past the bound is cut
// at the bound.
class AgentBoundedEdit : public QPlainTextEdit {
  Q_OBJECT
 public:
  AgentBoundedEdit(int maxLength, int minLines, int maxLines, QWidget* parent = nullptr);
  int maxLength() const { return _maxLength; }
  QString text() const { return toPlainText(); }
  void setText(const QString& text);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 signals:
  void edited();

 protected:
  // The height follows the font the theme gives and the wrapping at the current width.
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void enforceBound();
  void fitHeight();
  int _maxLength;
  int _minLines;
  int _maxLines;
  int _lastPosition = 0;
  int _lastAdded = 0;
  bool _cutting = false;
};

class AgentFormField : public QWidget {
  Q_OBJECT
 public:
  AgentFormField(const QString& label, int maxLength, int minLines, int maxLines, QWidget* parent = nullptr);

  QString text() const { return _edit->text(); }
  void setText(const QString& text) { _edit->setText(text); }
  void setHint(const QString& hint) { _edit->setPlaceholderText(hint); }
  QString label() const;
  AgentBoundedEdit* edit() const { return _edit; }
  // The message under the field; empty hides it.
  void setError(const QString& error);
  QString error() const;
  QString counterText() const;

 signals:
  void edited();

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void updateCounter();
  void restyle();
  QLabel* _label;
  AgentBoundedEdit* _edit;
  QLabel* _error;
  QLabel* _counter;
};

// The bar at the top of a full page: a back button (accessible name "返回") that asks the navigator's
// back action, so the page's own BackHandler may refuse it, and the page title.
class AgentPageBar : public QWidget {
  Q_OBJECT
 public:
  AgentPageBar(const QString& title, QWidget* page);
  QToolButton* backButton() const { return _back; }
  QLabel* title() const { return _title; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void restyle();
  QToolButton* _back;
  QLabel* _title;
};

// A one-line field's maxLength counts UTF-16 units and cuts a pasted or typed emoji in half at the
// bound; this drops the orphaned half as soon as it appears, so the field only ever holds whole
// characters.
void keepWholeCharacters(QLineEdit* edit);

// The error colour of the theme nearest above `widget`.
QColor agentErrorColour(const QWidget* widget);

}  // namespace veko
