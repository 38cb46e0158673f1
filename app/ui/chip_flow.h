#pragma once
#include <QList>
#include <QWidget>

class QPushButton;

namespace veko {

// Chips laid out in rows that wrap at the available width; its height follows its width.
class ChipFlow : public QWidget {
 public:
  using QWidget::QWidget;
  void add(QPushButton* chip);
  // Replaces (and deletes) the chips shown.
  void setChips(const QList<QPushButton*>& chips);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  int place(int width, bool move) const;
  QList<QPushButton*> _chips;
};

}  // namespace veko
