#pragma once
// The interface language and the in-app text size, both kept by the appearance preferences of this
// device; a choice shows at once everywhere. While a choice is being saved nothing else can be chosen.
//
//   navigator->push(new GeneralSettingsScreen(root->appearance()));

#include <QCoro/QCoroTask>
#include <QList>
#include <QPointer>
#include <QWidget>

#include "app/ui/kit/keyed_column.h"

class QAbstractButton;
class QLabel;
class QPushButton;

namespace veko {

class AppearancePreferences;

class GeneralSettingsScreen : public QWidget {
  Q_OBJECT
 public:
  explicit GeneralSettingsScreen(AppearancePreferences* store, QWidget* parent = nullptr);
  ~GeneralSettingsScreen() override;

  // The font sizes offered, with the identity each chip carries ("font-size-1.0" keeps its decimal).
  static QString chipKey(double scale);

 protected:
  void changeEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QCoro::Task<void> chooseLanguage(QString language);
  QCoro::Task<void> chooseFontSize(double size);
  void refresh();

  QPointer<AppearancePreferences> _store;
  bool _disposed = false;
  QList<QAbstractButton*> _languages;
  QList<QPushButton*> _sizes;
  QWidget* _chipFlow;
  QPushButton* _reset;
  QLabel* _languageHeading;
  QLabel* _sizeHeading;
  QLabel* _sizeNote;
  QLabel* _previewSmall;
  QLabel* _previewTitle;
  QLabel* _previewBody;
  // The choices are off while one is saved; the keyboard stays with the one chosen meanwhile.
  ui::HeldFocus _held{this};
};

}  // namespace veko
