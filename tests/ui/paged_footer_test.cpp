// The footer of a list read page by page: what it shows for each paging state, where it sits, and that
// a page is asked for once however often the button is pressed while it loads.
#include <gtest/gtest.h>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include "app/core/services/translation.h"
#include "app/ui/kit/lazy_list.h"
#include "app/ui/kit/motion.h"
#include "app/ui/kit/progress_ring.h"
#include "app/ui/kit/theme.h"
#include "app/ui/paged_footer.h"
#include "tests/ui/ui_test_support.h"

using namespace veko;
using ui::LazyList;
using Paging = LazyList::Paging;

namespace {

struct PagedList {
  QWidget window;
  LazyList* list;
  PagedFooter* footer;
  explicit PagedList(int rows) {
    ui::Motion::setReduced(true);
    ui::applyTheme(&window, ui::buildVekoTheme(false));
    window.resize(360, 400);
    list = new LazyList(
        [](const QString& key) {
          auto* row = new QLabel(key);
          row->setFixedHeight(50);
          return row;
        },
        &window);
    list->resize(360, 400);
    list->setEstimatedRowHeight(50);  // rows out of view count as they will measure
    QStringList keys;
    for (int i = 0; i < rows; ++i) keys << QStringLiteral("r%1").arg(i);
    list->setKeys(keys);
    footer = new PagedFooter(list);
    window.show();
  }
  // What the footer shows, as a person would read it.
  QString shown() const {
    if (!footer->isVisible()) return QStringLiteral("(none)");
    if (footer->button()->isVisible()) return footer->button()->text();
    if (footer->endLabel()->isVisible()) return footer->endLabel()->text();
    if (footer->ring()->isVisible()) return QStringLiteral("(ring)");
    return QStringLiteral("(empty)");
  }
};

}  // namespace

TEST(PagedFooter, ShowsThePagingStateAfterTheLastRow) {
  PagedList f(3);
  const std::vector<std::pair<Paging, QString>> states = {
      {Paging::none, QStringLiteral("(none)")},    {Paging::more, QStringLiteral("加载更多")},
      {Paging::loading, QStringLiteral("(ring)")}, {Paging::failed, QStringLiteral("重试")},
      {Paging::end, QStringLiteral("没有更多了")},
  };
  for (const auto& [paging, text] : states) {
    f.list->setPaging(paging);
    EXPECT_EQ(f.shown(), text) << int(paging);
  }
  f.list->setPaging(Paging::more);
  EXPECT_EQ(f.footer->geometry().top(), 150) << "right below the third row";
  // A long list: the footer is part of what scrolls, reached at the bottom.
  f.list->setKeys([] {
    QStringList keys;
    for (int i = 0; i < 40; ++i) keys << QStringLiteral("r%1").arg(i);
    return keys;
  }());
  QScrollBar* bar = f.list->verticalScrollBar();
  EXPECT_EQ(bar->maximum(), 40 * 50 + f.footer->height() - f.list->viewport()->height());
  bar->setValue(bar->maximum());
  EXPECT_TRUE(f.footer->isVisible());
  EXPECT_EQ(f.footer->geometry().bottom(), f.list->viewport()->height() - 1);
}

TEST(PagedFooter, AsksForOnePageAtATime) {
  PagedList f(2);
  QSignalSpy asked(f.list, &LazyList::nextPageRequested);
  f.list->setPaging(Paging::more);
  f.footer->button()->click();
  EXPECT_EQ(f.list->paging(), Paging::loading);
  // Pressed again while the page loads (the button is gone; a caller asking directly gets nothing).
  f.footer->button()->click();
  f.list->requestNextPage();
  EXPECT_EQ(asked.count(), 1);
  // The page failed: "重试" asks again, by keyboard this time.
  f.list->setPaging(Paging::failed);
  f.footer->button()->setFocus();
  QTest::keyClick(f.footer->button(), Qt::Key_Space);
  EXPECT_EQ(asked.count(), 2);
  EXPECT_EQ(f.list->paging(), Paging::loading);
  // At the end nothing more is asked.
  f.list->setPaging(Paging::end);
  f.list->requestNextPage();
  EXPECT_EQ(asked.count(), 2);
}

TEST(PagedFooter, FollowsTheLanguage) {
  PagedList f(1);
  VekoStrings::install(&f.window, QStringLiteral("en"));
  QEvent change(QEvent::LanguageChange);
  QCoreApplication::sendEvent(f.footer, &change);
  f.list->setPaging(Paging::failed);
  EXPECT_EQ(f.shown(), QStringLiteral("Retry"));
  f.list->setPaging(Paging::end);
  EXPECT_EQ(f.shown(), QStringLiteral("No more"));
}
