#include "app/ui/feed_chrome.h"

#include <QResizeEvent>
#include <algorithm>
#include <cmath>

#include "app/ui/kit/tab_panes.h"
#include "app/ui/shell_facts.h"

namespace veko {

double feedToolbarExtent(double textScale) { return std::max(56.0, 20 * textScale * 1.3 + 8); }

double feedTabsExtent(double textScale) { return std::max(48.0, 15 * textScale * 1.4 + 23) + 0.75; }

FloatingFeedChrome::FloatingFeedChrome(ui::ToolbarController* controller, QWidget* header, QWidget* tabs,
                                       QWidget* pages, ShellFacts* facts, QWidget* parent)
    : QWidget(parent), _controller(controller), _facts(facts), _tabs(tabs), _pages(pages) {
  _bar = new QWidget(this);
  _bar->setObjectName(QStringLiteral("feed-chrome"));
  _revealing = new ui::RevealingToolbar(controller, header, _bar);
  _tabs->setParent(_bar);
  // The pages join the focus chain after the bar and the tabs drawn over their top, so Tab reaches those
  // first: a widget joins the end of the chain when it comes into another window, and pages made inside
  // the screen are in this one already. The bar stays drawn over the pages.
  _pages->setParent(nullptr);
  _pages->setParent(this);
  _bar->raise();
  if (controller) connect(controller, &ui::ToolbarController::valueChanged, this, [this] { place(); });
  if (facts) connect(facts, &ShellFacts::changed, this, [this] { place(); });
}

double FloatingFeedChrome::textScale() const { return _facts ? _facts->textScale() : 1.0; }

int FloatingFeedChrome::clipTop() const {
  const double value = _controller ? _controller->value() : 1.0;
  const double top = feedToolbarExtent(textScale()) * value + feedTabsExtent(textScale());
  return std::min(height(), static_cast<int>(std::floor(top)));
}

void FloatingFeedChrome::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _pages->setGeometry(rect());
  _clip = -1;
  place();
}

void FloatingFeedChrome::place() {
  const int tabs = static_cast<int>(std::ceil(feedTabsExtent(textScale())));
  const int header = _revealing->sizeHint().height();
  _bar->setGeometry(0, 0, width(), header + tabs);
  _revealing->setGeometry(0, 0, width(), header);
  _tabs->setGeometry(0, header, width(), tabs);
  _bar->raise();
  // The pages show nothing under the chrome: a card scrolled up never shows through the bar.
  const int clip = clipTop();
  if (clip == _clip) return;
  _clip = clip;
  _pages->setMask(QRegion(0, clip, width(), std::max(0, height() - clip)));
}

}  // namespace veko
