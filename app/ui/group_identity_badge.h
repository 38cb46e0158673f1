#pragma once
// The small blue check that marks a group's public account wherever it is shown as a post author.
//
//   row->addWidget(new GroupIdentityBadge());   // after the author's name when author["kind"] == "group"
#include <QWidget>

namespace veko {

class GroupIdentityBadge : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kSize = 16;
  explicit GroupIdentityBadge(QWidget* parent = nullptr);
  QSize sizeHint() const override { return {kSize, kSize}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void label();
};

}  // namespace veko
