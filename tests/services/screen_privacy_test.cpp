// Screen privacy through the host program's real channel, with this platform's guard and with a guard
// that can keep the window out of captures.
#include "app/core/services/screen_privacy.h"
#include "app/core/base/platform_channel.h"
#include "app/platform/method_channel.h"
#include "host/capture_guard.h"
#include "host/host_channels.h"
#include "host/host_messenger.h"
#include "tests/support/await.h"

#include <gtest/gtest.h>
#include <QCoro/QCoroSignal>
#include <QSettings>
#include <QTemporaryDir>
#include <QWidget>

namespace veko::test {
namespace {

// Drives ScreenPrivacy over its method channel and checks the state it reports after loading,
// changing and reapplying. Some tests put real HostChannels behind the channel, with the
// platform's guard or with FakeGuard, whose stored flag plays the window's capture state; others
// install HeldReplies to choose each reply and when it arrives, and one clears the messenger.
// Where a host or handler is used, it must be in place before the first load, because the replies
// decide everything the assertions read.
class FakeGuard final : public host::CaptureGuard {
 public:
  bool state = false;
  bool ignoreOn = false;  // accepts "exclude" but the window stays capturable
  bool setExcluded(QWidget*, bool excluded) override {
    // With ignoreOn, a request for true stores true && !true = false while the call still reports
    // success, so the failure can be seen only by reading excluded() back.
    state = excluded && !ignoreOn;
    return true;
  }
  std::optional<bool> excluded(QWidget*) const override { return state; }
};

class ScreenPrivacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    platform::MethodChannel::setDefaultMessenger(&messenger);
    QObject::connect(&privacy, &ScreenPrivacy::changed, [this] { ++notified; });
  }
  void TearDown() override {
    // The handler table outlives the fixture, and HeldReplies leaves a lambda there that captures
    // a test-local object; without the removal the next test could call into a destroyed one.
    VekoPlatformChannel::handlers().remove(ScreenPrivacy::kChannel);
    // The default messenger points at a fixture member, so it is cleared before that member is
    // destroyed.
    platform::MethodChannel::setDefaultMessenger(nullptr);
  }
  void startHost(std::shared_ptr<host::CaptureGuard> guard) {
    host::HostChannelsOptions options;
    // Settings and key file both live in the temporary folder, so each test starts without saved
    // state and can read back what the host wrote.
    options.settingsPath = dir.path() + "/desktop.ini";
    options.keySource = {QString(), QString(), dir.path() + "/user-data.key"};
    options.captureGuard = std::move(guard);
    channels = std::make_unique<host::HostChannels>(messenger, &window, options);
  }
  // Anything but the user's text of a ScreenPrivacyError fails the test.
  QString refusal(QCoro::Task<void> task) {
    try {
      await(task);
    } catch (const ScreenPrivacyError& e) {
      return e.message();
    } catch (const platform::PlatformError& e) {
      // The prefix keeps a platform code apart from a user text: a code of privacy_unavailable
      // comes back as "platform:privacy_unavailable".
      return "platform:" + e.code();
    }
    return "<none>";
  }

  QTemporaryDir dir;
  // The channels are built from messenger and window, so both are declared before them and
  // destroyed after them.
  host::HostMessenger messenger;
  QWidget window;
  std::unique_ptr<host::HostChannels> channels;
  ScreenPrivacy privacy;
  int notified = 0;
};

TEST_F(ScreenPrivacyTest, ThisPlatformIsReportedUnsupportedAndNeverApplied) {
  startHost(nullptr);  // the X11/Wayland guard
  EXPECT_FALSE(privacy.loaded());
  await(privacy.reapply());  // before the first load: nothing
  EXPECT_EQ(notified, 0);

  await(privacy.load());
  EXPECT_TRUE(privacy.loaded());
  EXPECT_FALSE(privacy.supported());
  EXPECT_FALSE(privacy.applied());
  EXPECT_EQ(privacy.errorMessage(), QString("Screen protection is unavailable on Linux"));
  // Only the load notified; the reapply before it left the count at 0.
  EXPECT_EQ(notified, 1);

  EXPECT_EQ(refusal(privacy.setEnabled(true)), "platform:privacy_unavailable");
  // The flag must be reset on the failing path too, or each later change would be refused as busy.
  EXPECT_FALSE(privacy.changing());
  EXPECT_FALSE(privacy.applied());
  await(privacy.reapply());
  EXPECT_FALSE(privacy.supported());
  EXPECT_FALSE(privacy.applied());
  EXPECT_FALSE(privacy.errorMessage().value_or("").isEmpty());
}

TEST_F(ScreenPrivacyTest, WithoutAHostTheTextSaysUnsupported) {
  // Undoes what SetUp installed, so the load finds nobody to answer and must still finish as
  // loaded, with a fallback text.
  platform::MethodChannel::setDefaultMessenger(nullptr);
  await(privacy.load());
  EXPECT_TRUE(privacy.loaded());
  EXPECT_FALSE(privacy.supported());
  EXPECT_EQ(privacy.errorMessage(), ScreenPrivacy::kUnsupportedText);
}

TEST_F(ScreenPrivacyTest, AGuardThatWorksTurnsProtectionOnAndOffAroundATemporaryOne) {
  // The test keeps its own share of the guard, so it can read the state after the host has taken
  // the other one.
  auto guard = std::make_shared<FakeGuard>();
  startHost(guard);
  await(privacy.load());
  EXPECT_TRUE(privacy.supported());
  EXPECT_FALSE(privacy.enabled());

  await(privacy.setEnabled(true));
  EXPECT_TRUE(privacy.enabled());
  EXPECT_TRUE(privacy.applied());
  EXPECT_TRUE(guard->state);
  EXPECT_FALSE(privacy.changing());
  // A fresh QSettings reads the file itself, which shows that the host saved the choice and did
  // not just hold it in memory.
  EXPECT_EQ(QSettings(dir.path() + "/desktop.ini", QSettings::IniFormat).value("ScreenProtection").toInt(), 1);

  // A secure display asks for a temporary protection; turning the setting off then keeps it applied.
  await(platform::MethodChannel("app.veko/security_storage")
            .invokeMethod("secureDisplay", QVariantMap{{"enabled", true}}));
  await(privacy.setEnabled(false));
  EXPECT_FALSE(privacy.enabled());
  EXPECT_TRUE(privacy.applied());
  EXPECT_TRUE(privacy.temporary());

  await(platform::MethodChannel("app.veko/security_storage")
            .invokeMethod("secureDisplay", QVariantMap{{"enabled", false}}));
  // The release went to the host directly, past privacy, so its state is refreshed before it is
  // read. With the setting off and no temporary request left, protection ends.
  await(privacy.reapply());
  EXPECT_FALSE(privacy.applied());
  EXPECT_FALSE(privacy.temporary());
  EXPECT_FALSE(privacy.errorMessage());
}

TEST_F(ScreenPrivacyTest, AChangeTheWindowDidNotFollowFailsAndShowsTheTrueState) {
  auto guard = std::make_shared<FakeGuard>();
  guard->ignoreOn = true;
  startHost(guard);
  await(privacy.load());
  // The guard reports success but reads back as not excluded, and that mismatch is what turns into
  // the error text.
  EXPECT_EQ(refusal(privacy.setEnabled(true)), ScreenPrivacy::kNotOnText);
  EXPECT_FALSE(privacy.changing());
  EXPECT_EQ(privacy.errorMessage(), ScreenPrivacy::kNotOnText);
  // The resynchronisation reads what the host holds now: the setting saved, the window not excluded.
  ASSERT_TRUE(waitUntil([&] { return privacy.enabled(); }));
  EXPECT_FALSE(privacy.applied());
}

// Replies of an in-process stand-in, held until the test releases them.
class HeldReplies : public QObject {
  Q_OBJECT
 public:
  struct Call {
    QString method;
    QVariant argument;
  };
  QList<Call> calls;
  QList<QVariant> replies;  // given in order; a held call waits for release()
  bool hold = false;

  void install() {
    // The lambda captures this, so the object must live for as long as calls can reach the
    // channel.
    VekoPlatformChannel::handlers().insert(ScreenPrivacy::kChannel, [this](QString method, QVariant argument) {
      return answer(std::move(method), std::move(argument));
    });
  }
  void release() {
    // Cleared before the signal, so a call made by a resumed waiter is answered at once instead of
    // waiting for a second release.
    hold = false;
    emit released();
  }

 signals:
  void released();

 private:
  // Both arguments are taken by value because the coroutine may stay suspended long after the
  // caller's own are gone.
  QCoro::Task<QVariant> answer(QString method, QVariant argument) {
    calls.append({method, argument});
    // The reply is taken before the wait, which pairs replies with calls in order of arrival even
    // when several are released together. An empty list gives an invalid QVariant, the "no reply"
    // case.
    const QVariant reply = replies.isEmpty() ? QVariant() : replies.takeFirst();
    if (hold) co_await qCoro(this, &HeldReplies::released);
    co_return reply;
  }
};

QVariantMap status(QVariant enabled, QVariant applied, QVariant temporary = {}) {
  QVariantMap map{{"enabled", enabled}, {"applied", applied}};
  // Left out when not given, so a missing key can be tested apart from one of the wrong type.
  if (temporary.isValid()) map.insert("temporary", temporary);
  return map;
}

TEST_F(ScreenPrivacyTest, RepliesThatAreNoStatusAreRefused) {
  HeldReplies host;
  host.install();
  struct Case {
    const char* name;
    QVariant reply;
    bool valid;
    bool temporary;
  };
  // enabled and applied must both be present as booleans or the whole status is refused; a missing
  // or mistyped temporary merely counts as false.
  const QList<Case> cases = {
      {"complete", status(true, true, true), true, true},
      {"without temporary", status(true, true), true, false},
      {"temporary as text", status(true, true, "true"), true, false},
      {"enabled as text", status("true", true), false, false},
      {"applied missing", QVariantMap{{"enabled", true}}, false, false},
      {"no reply", QVariant(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.replies = {c.reply};
    // One ScreenPrivacy loads every case in turn, so a value or error left over from the case
    // before would show up here.
    await(privacy.load());
    EXPECT_TRUE(privacy.loaded());
    EXPECT_EQ(privacy.supported(), c.valid);
    EXPECT_EQ(privacy.temporary(), c.temporary);
    EXPECT_EQ(privacy.errorMessage().value_or(""), c.valid ? "" : ScreenPrivacy::kInvalidStatusText);
  }
}

TEST_F(ScreenPrivacyTest, ALoadOvertakenByAChangeIsIgnoredAndChangesAreNotQueued) {
  HeldReplies host;
  host.install();
  host.hold = true;
  // The load calls first and gets the false pair, the change calls second and gets the true pair;
  // the final state therefore tells which reply won.
  host.replies = {status(false, false), status(true, true)};
  auto loading = privacy.load();
  ASSERT_TRUE(waitUntil([&] { return host.calls.size() == 1; }));
  auto changing = privacy.setEnabled(true);
  ASSERT_TRUE(waitUntil([&] { return host.calls.size() == 2; }));
  EXPECT_TRUE(privacy.changing());
  EXPECT_EQ(refusal(privacy.setEnabled(false)), ScreenPrivacy::kBusyText);
  await(privacy.load());  // does nothing while a change runs
  // Still 2, so neither the refused change nor the load made during the change reached the host.
  EXPECT_EQ(host.calls.size(), 2);

  // Counted only now, because starting the change may itself have notified.
  const int before = notified;
  host.release();
  await(changing);
  await(loading);
  EXPECT_TRUE(privacy.enabled());
  EXPECT_TRUE(privacy.applied());
  EXPECT_FALSE(privacy.loaded());  // the stale load neither landed nor notified
  EXPECT_EQ(notified, before + 1);
  EXPECT_EQ(host.calls[1].argument.toMap().value("enabled"), QVariant(true));

  privacy.dispose();
  await(privacy.load());
  // After dispose a load returns without calling the host, so the count stays at 2.
  EXPECT_EQ(host.calls.size(), 2);
}

}  // namespace
}  // namespace veko::test

#include "screen_privacy_test.moc"
