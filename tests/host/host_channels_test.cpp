// The host's native channels, called through the messenger exactly as the application calls them.
#include <gtest/gtest.h>
#include <QClipboard>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QSettings>
#include <QTemporaryDir>
#include <QWidget>

#include <array>

#include "app/platform/common/method_codec.h"
#include "host/host_channels.h"
#include "host/host_messenger.h"
#include "host/host_plugins.h"
#include "tests/support/wait_until.h"

using namespace veko::host;
using veko::platform::Envelope;
namespace MethodCodec = veko::platform::MethodCodec;

namespace {

using Kind = Envelope::Kind;

// Sends one call and waits for its reply; fails the test unless exactly one reply arrives.
Envelope call(HostMessenger& messenger, const QString& channel, const QString& method, const QVariant& args = {}) {
  struct State {
    int replies = 0;
    QByteArray reply;
  };
  // Shared with the callback, not kept on the stack, because a late or second reply could arrive
  // after this function has returned.
  auto state = std::make_shared<State>();
  messenger.send(channel, MethodCodec::encodeMethodCall(method, args), [state](const QByteArray& reply) {
    ++state->replies;
    state->reply = reply;
  });
  veko::test::waitUntil([&] { return state->replies > 0; }, veko::test::Waiting{30000});
  // One more round of events gives a wrongly sent second reply the chance to arrive before the
  // count is checked.
  QCoreApplication::processEvents();
  EXPECT_EQ(state->replies, 1) << channel.toStdString() << " " << method.toStdString();
  return MethodCodec::decodeEnvelope(state->reply);
}

// Stands in for a system that can keep a window out of captures, and lets a test make it refuse.
class FakeGuard final : public CaptureGuard {
 public:
  bool refuse = false;
  bool state = false;
  // Counts accepted calls, including those that set the value it already had, so an unchanged
  // count shows that the guard was not asked or that it refused.
  int changes = 0;
  bool setExcluded(QWidget*, bool excluded) override {
    // A refusal leaves `state` and `changes` as they were, so a test can tell a refused call from
    // one that switched protection off.
    if (refuse) return false;
    state = excluded;
    ++changes;
    return true;
  }
  std::optional<bool> excluded(QWidget*) const override {
    // An empty result means the state cannot be told, which is different from false, "not
    // excluded".
    if (refuse) return std::nullopt;
    return state;
  }
};

// Gives each test its own folder, messenger and window. The channels are not made in SetUp,
// because several tests first change `options`. A test holds them in a local variable, so they are
// destroyed before the messenger and window they refer to.
class HostChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    options.settingsPath = dir.path() + "/desktop.ini";
    // The key file lies in the temporary folder, so tests share no key with each other.
    options.keySource = {QString(), QString(), dir.path() + "/user-data.key"};
    options.captureGuard = guard;
  }
  std::unique_ptr<HostChannels> make() { return std::make_unique<HostChannels>(messenger, &window, options); }

  QTemporaryDir dir;
  HostMessenger messenger;
  QWidget window;
  // Held by the fixture as well as by the options, so a test can switch it at any time and it
  // outlives a reset of the channels.
  std::shared_ptr<FakeGuard> guard = std::make_shared<FakeGuard>();
  HostChannelsOptions options;
};

// Checks the whole error, including that it carries no details. The label names the table row in
// the failure message.
void expectError(const Envelope& e, const char* code, const char* message, const std::string& label = {}) {
  EXPECT_EQ(e.kind, Kind::Error) << label;
  EXPECT_EQ(e.code, code) << label;
  EXPECT_EQ(e.message, message) << label;
  EXPECT_FALSE(e.details.isValid()) << label;
}

// The value is a QVariant, not a string, so that tests can also send mistyped values.
QVariantMap sealArgs(const QString& scope, const QString& context, const QVariant& value) {
  return {{"scope", scope}, {"context", context}, {"value", value}};
}

TEST_F(HostChannelsTest, AppInfoAnswersTheBuildWhateverTheArgument) {
  auto channels = make();
  for (const QVariant& arg : {QVariant(), QVariant("x"), QVariant(QVariantMap{{"a", 1}})}) {
    const Envelope e = call(messenger, kAppUpdatesChannel, "appInfo", arg);
    ASSERT_EQ(e.kind, Kind::Success);
    const QVariantMap info = e.value.toMap();
    // Checked apart from the value because QVariant's == converts between number types: a 64-bit
    // 28 would pass the next line.
    EXPECT_EQ(info.value("versionCode").typeId(), int(QMetaType::Int));
    EXPECT_EQ(info.value("versionCode"), QVariant(28));
    EXPECT_EQ(info.value("versionName"), QVariant("0.4.11+28"));
  }
  EXPECT_EQ(call(messenger, kAppUpdatesChannel, "check").kind, Kind::NotImplemented);
}

TEST_F(HostChannelsTest, SealThenUnsealOnlyForTheSameScopeAndContext) {
  auto channels = make();
  const QString secret = QStringLiteral("聊天密钥 42");
  const Envelope sealed = call(messenger, kSecurityStorageChannel, "seal", sealArgs("chat", "42", secret));
  ASSERT_EQ(sealed.kind, Kind::Success);
  const QString text = sealed.value.toString();
  EXPECT_TRUE(text.startsWith("veko-dpapi-v1:"));
  // The same three arguments are sealed twice. The texts must differ, yet both must open to the
  // same secret below.
  const Envelope again = call(messenger, kSecurityStorageChannel, "seal", sealArgs("chat", "42", secret));
  EXPECT_NE(again.value.toString(), text) << "sealing adds randomness";

  for (const QString& t : {text, again.value.toString()}) {
    const Envelope opened = call(messenger, kSecurityStorageChannel, "unseal", sealArgs("chat", "42", t));
    ASSERT_EQ(opened.kind, Kind::Success);
    EXPECT_EQ(opened.value, QVariant(secret));
  }

  QString tampered = text;
  // The prefix takes indexes 0 to 13, so index 20 is the seventh character of the encoded data. A
  // letter is swapped for another valid base64 letter, so the text still decodes and it is the
  // verification that must refuse it.
  tampered[20] = tampered[20] == QChar('A') ? QChar('B') : QChar('A');
  const struct {
    const char* name;
    QVariantMap args;
  } refused[] = {
      {"other scope", sealArgs("chats", "42", text)},
      {"other context", sealArgs("chat", "4", text)},
      {"tampered", sealArgs("chat", "42", tampered)},
      {"no prefix", sealArgs("chat", "42", text.mid(14))},
      {"prefix alone", sealArgs("chat", "42", "veko-dpapi-v1:")},
      {"not base64", sealArgs("chat", "42", "veko-dpapi-v1:%%%%")},
  };
  // Every row gets the same code and message, so the reply does not say whether the scope, the
  // context or the text was wrong. "No prefix" cuts off exactly the 14 prefix characters.
  for (const auto& c : refused) {
    expectError(call(messenger, kSecurityStorageChannel, "unseal", c.args), "storage_unavailable",
                "Encrypted storage verification failed; original data preserved", c.name);
  }
}

TEST_F(HostChannelsTest, SealBoundsAndMalformedArguments) {
  auto channels = make();
  const QString s4000(4000, 'a');
  const QString s4001(4001, 'a');
  const QString wide1333(1333, QChar(0x4E2D));  // 3999 bytes of UTF-8
  const QString wide1334(1334, QChar(0x4E2D));  // 4002 bytes
  // The limit of 4000 applies to scope and context alike, and both must be non-empty strings. It
  // counts bytes, not characters: 1334 characters of three bytes each are already 4002 and are
  // refused. The value is treated more loosely: an empty one, or a number such as 17, is still
  // sealed.
  const struct {
    const char* name;
    QVariantMap args;
    bool accepted;
  } cases[] = {
      {"scope of 4000 bytes", sealArgs(s4000, "c", "v"), true},
      {"scope of 4001 bytes", sealArgs(s4001, "c", "v"), false},
      {"context of 4000 bytes", sealArgs("s", s4000, "v"), true},
      {"context of 4001 bytes", sealArgs("s", s4001, "v"), false},
      {"scope counted in UTF-8 bytes, under", sealArgs(wide1333, "c", "v"), true},
      {"scope counted in UTF-8 bytes, over", sealArgs(wide1334, "c", "v"), false},
      {"empty scope", sealArgs("", "c", "v"), false},
      {"empty context", sealArgs("s", "", "v"), false},
      {"scope not a string", {{"scope", 5}, {"context", "c"}, {"value", "v"}}, false},
      {"empty value", sealArgs("s", "c", ""), true},
      {"value not a string counts as empty", sealArgs("s", "c", 17), true},
  };
  for (const auto& c : cases) {
    const Envelope e = call(messenger, kSecurityStorageChannel, "seal", c.args);
    if (c.accepted) {
      EXPECT_EQ(e.kind, Kind::Success) << c.name;
    } else {
      expectError(e, "invalid_request", "Encrypted storage request invalid", c.name);
      // Unseal must refuse these rows for the same reason. The value "v" has no prefix and would
      // give storage_unavailable if it were looked at first, so invalid_request shows that scope
      // and context are checked before the sealed text.
      expectError(call(messenger, kSecurityStorageChannel, "unseal", c.args), "invalid_request",
                  "Encrypted storage request invalid", c.name);
    }
  }
  // An argument that is not a map is answered as not implemented, while a map with bad fields is
  // an invalid_request. The two must not be mixed up.
  for (const char* method : {"seal", "unseal", "secureDisplay"}) {
    EXPECT_EQ(call(messenger, kSecurityStorageChannel, method, "not a map").kind, Kind::NotImplemented) << method;
  }
  EXPECT_EQ(call(messenger, kSecurityStorageChannel, "newRecoveryCode", QVariantMap{}).kind, Kind::NotImplemented);
}

TEST_F(HostChannelsTest, ValueOf64MiBIsAcceptedOneByteMoreIsNot) {
  auto channels = make();
  // A plain ASCII letter takes one byte in UTF-8, so the number of characters here is also the
  // number of bytes that the limit counts.
  QString value(kMaxValueBytes, 'v');
  const Envelope sealed = call(messenger, kSecurityStorageChannel, "seal", sealArgs("s", "c", value));
  ASSERT_EQ(sealed.kind, Kind::Success);
  // The largest sealed text opens again, although it is longer than the value bound.
  EXPECT_EQ(sealed.value.toString().size(), kMaxSealedTextBytes);
  const Envelope opened = call(messenger, kSecurityStorageChannel, "unseal", sealArgs("s", "c", sealed.value));
  ASSERT_EQ(opened.kind, Kind::Success);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both huge strings on a failure.
  EXPECT_TRUE(opened.value.toString() == value);
  // One character past the longest sealed text is refused for its size, with invalid_request, and
  // not as a failed verification with storage_unavailable.
  expectError(call(messenger, kSecurityStorageChannel, "unseal", sealArgs("s", "c", sealed.value.toString() + "A")),
              "invalid_request", "Encrypted storage request invalid");
  value.append('v');
  expectError(call(messenger, kSecurityStorageChannel, "seal", sealArgs("s", "c", value)), "invalid_request",
              "Encrypted storage request invalid");
}

// The expected reply of get, set and apply. `enabled` is the lasting setting, `temporary` the flag
// from secureDisplay, and `applied` whether the window is protected now. Protection is on when
// either flag is on, so status(false, true, true) is a temporary switch alone.
QVariantMap status(bool enabled, bool applied, bool temporary) {
  return {{"enabled", enabled}, {"applied", applied}, {"temporary", temporary}};
}

TEST_F(HostChannelsTest, ScreenPrivacyFollowsBothFlagsAndSavesTheSetting) {
  auto channels = make();
  // With nothing saved yet, both flags start as off.
  EXPECT_EQ(call(messenger, kScreenPrivacyChannel, "get").value, QVariant(status(false, false, false)));

  ASSERT_EQ(call(messenger, kSecurityStorageChannel, "secureDisplay", QVariantMap{{"enabled", true}}).kind,
            Kind::Success);
  EXPECT_TRUE(guard->state);
  EXPECT_EQ(call(messenger, kScreenPrivacyChannel, "get").value, QVariant(status(false, true, true)));

  const Envelope on = call(messenger, kScreenPrivacyChannel, "set", QVariantMap{{"enabled", true}});
  EXPECT_EQ(on.value, QVariant(status(true, true, true)));
  EXPECT_EQ(QSettings(options.settingsPath, QSettings::IniFormat).value("ScreenProtection").toString(), "1");
  // The temporary switch going off leaves the saved protection in force.
  call(messenger, kSecurityStorageChannel, "secureDisplay", QVariantMap{{"enabled", false}});
  EXPECT_TRUE(guard->state);
  EXPECT_EQ(call(messenger, kScreenPrivacyChannel, "apply").value, QVariant(status(true, true, false)));

  // A missing or mistyped switch is refused and changes nothing (it used to turn protection off).
  for (const QVariantMap& bad : {QVariantMap{}, QVariantMap{{"enabled", "false"}}, QVariantMap{{"enabled", 0}}}) {
    // The types must be checked, not just converted: toBool() reads a missing value, the text
    // "false" and the number 0 all as false, and protection would go off without a proper request.
    expectError(call(messenger, kScreenPrivacyChannel, "set", bad), "invalid_request",
                "Screen protection request invalid");
  }
  EXPECT_TRUE(guard->state);
  EXPECT_EQ(QSettings(options.settingsPath, QSettings::IniFormat).value("ScreenProtection").toString(), "1");
  EXPECT_EQ(call(messenger, kScreenPrivacyChannel, "set", "not a map").kind, Kind::NotImplemented);
  EXPECT_EQ(call(messenger, kScreenPrivacyChannel, "toggle").kind, Kind::NotImplemented);

  // After a restart the saved setting is known but not applied until the first get or apply.
  channels.reset();
  // Clears the window's state as a new process would find it. The guard outlives the channels, so
  // it would otherwise still say true from before the reset.
  guard->state = false;
  const int changesBefore = guard->changes;
  channels = make();
  // Making the channels must not touch the window by itself.
  EXPECT_EQ(guard->changes, changesBefore);
  // get is more than a read: the guard's state was false a moment ago, and `applied` comes back
  // true because get puts the saved setting into force first.
  EXPECT_EQ(call(messenger, kScreenPrivacyChannel, "get").value, QVariant(status(true, true, false)));

  const Envelope off = call(messenger, kScreenPrivacyChannel, "set", QVariantMap{{"enabled", false}});
  EXPECT_EQ(off.value, QVariant(status(false, false, false)));
  EXPECT_EQ(QSettings(options.settingsPath, QSettings::IniFormat).value("ScreenProtection").toString(), "0");
}

// The check is for exactly 1, not for something that looks true: 2 and the text "true" both read
// as off, as does a missing key.
TEST_F(HostChannelsTest, OnlyTheExactSavedValueOneReadsAsOn) {
  for (const auto& [stored, on] : std::initializer_list<std::pair<QVariant, bool>>{
           {1, true}, {"1", true}, {0, false}, {2, false}, {"true", false}, {QVariant(), false}}) {
    {
      // The inner block destroys this object, which writes its changes out, before the channels
      // read the setting.
      QSettings settings(options.settingsPath, QSettings::IniFormat);
      // An invalid QVariant stands for no saved value. The key has to be removed, since all rounds
      // use the same file and the round before left a value in it.
      if (stored.isValid())
        settings.setValue("ScreenProtection", stored);
      else
        settings.remove("ScreenProtection");
    }
    auto channels = make();
    EXPECT_EQ(call(messenger, kScreenPrivacyChannel, "get").value.toMap().value("enabled"), QVariant(on))
        << stored.toString().toStdString();
  }
}

TEST_F(HostChannelsTest, RefusedCaptureOrUnsavedSettingReportPrivacyUnavailable) {
  QFile blocker(dir.path() + "/file");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  options.settingsPath = dir.path() + "/file/desktop.ini";  // its folder is a file
  auto channels = make();
  // Protection is put into force before the setting is saved. When saving fails the caller gets an
  // error, yet the window is protected and `enabled` stays true for this run.
  const Envelope unsaved = call(messenger, kScreenPrivacyChannel, "set", QVariantMap{{"enabled", true}});
  expectError(unsaved, "privacy_unavailable", "Screen preference could not be saved");
  // The protection of this run stays as asked.
  EXPECT_TRUE(guard->state);
  EXPECT_EQ(call(messenger, kScreenPrivacyChannel, "get").value, QVariant(status(true, true, false)));

  // With the guard refusing, even get must fail: it reports what the guard holds, and it does not
  // fall back to the state known from before.
  guard->refuse = true;
  for (const char* method : {"get", "apply"}) {
    expectError(call(messenger, kScreenPrivacyChannel, method), "privacy_unavailable",
                "Screen protection is unavailable on Linux", method);
  }
  expectError(call(messenger, kScreenPrivacyChannel, "set", QVariantMap{{"enabled", false}}), "privacy_unavailable",
              "Screen protection is unavailable on Linux");
  expectError(call(messenger, kSecurityStorageChannel, "secureDisplay", QVariantMap{{"enabled", true}}),
              "privacy_unavailable", "Screen protection is unavailable on Linux");
  guard->refuse = false;
  // The refused set changed nothing; the refused secureDisplay kept its flag.
  EXPECT_EQ(call(messenger, kScreenPrivacyChannel, "get").value, QVariant(status(true, true, true)));
}

TEST_F(HostChannelsTest, ThisPlatformNeverClaimsCaptureProtection) {
  // With no guard given, the channels use the platform's own answer, which on Linux is that
  // protection is unavailable.
  options.captureGuard = nullptr;
  auto channels = make();
  for (const char* method : {"get", "apply"}) {
    expectError(call(messenger, kScreenPrivacyChannel, method), "privacy_unavailable",
                "Screen protection is unavailable on Linux", method);
  }
  expectError(call(messenger, kScreenPrivacyChannel, "set", QVariantMap{{"enabled", true}}), "privacy_unavailable",
              "Screen protection is unavailable on Linux");
  expectError(call(messenger, kSecurityStorageChannel, "secureDisplay", QVariantMap{{"enabled", true}}),
              "privacy_unavailable", "Screen protection is unavailable on Linux");
  // The guard is asked first and the setting is saved only after it agrees, so a refused set does
  // not even create the file.
  EXPECT_FALSE(QFile::exists(options.settingsPath)) << "a setting that cannot take effect is not saved";
}

TEST_F(HostChannelsTest, CopyPutsTheImageOnTheClipboard) {
  auto channels = make();
  // The bytes are red, green, blue, alpha: 0x0a, 0x14, 0x1e, 0x28 are 10, 20, 30, 40. The low
  // alpha makes the check strict. If the colours were stored multiplied by alpha, red would become
  // 10 * 40 / 255, about 2, and come back as about 13, not 10.
  const Envelope e = call(messenger, kDesktopImagesChannel, "copy",
                          QVariantMap{{"width", 1}, {"height", 1}, {"bytes", QByteArray("\x0a\x14\x1e\x28", 4)}});
  ASSERT_EQ(e.kind, Kind::Success);
  EXPECT_FALSE(e.value.isValid());
  // The clipboard may hold the image in another format, so it is converted before single bytes are
  // compared.
  const QImage held = QGuiApplication::clipboard()->image().convertToFormat(QImage::Format_RGBA8888);
  ASSERT_EQ(held.size(), QSize(1, 1));
  const uchar* px = held.constScanLine(0);
  EXPECT_EQ((std::array<int, 4>{px[0], px[1], px[2], px[3]}), (std::array<int, 4>{10, 20, 30, 40}));

  // Rows run top first.
  QByteArray twoRows(2 * 3 * 4, '\0');
  twoRows[0] = char(255);  // top-left red
  twoRows[3] = char(255);
  // The buffer has 2 * 3 * 4 = 24 bytes and the last pixel starts at byte 20, so 22 is its blue
  // and 23 its alpha. With 3 columns and 2 rows, swapped sides or rows run bottom first would put
  // the colours elsewhere.
  twoRows[2 * 3 * 4 - 2] = char(255);  // bottom-right blue
  twoRows[2 * 3 * 4 - 1] = char(255);
  ASSERT_EQ(
      call(messenger, kDesktopImagesChannel, "copy", QVariantMap{{"width", 3}, {"height", 2}, {"bytes", twoRows}}).kind,
      Kind::Success);
  const QImage rows = QGuiApplication::clipboard()->image();
  EXPECT_EQ(rows.pixelColor(0, 0), QColor(255, 0, 0, 255));
  EXPECT_EQ(rows.pixelColor(2, 1), QColor(0, 0, 255, 255));
}

TEST_F(HostChannelsTest, CopyRefusesBadSizes) {
  auto channels = make();
  // An invalid QVariant leaves its key out of the map, which is how the "no bytes" row is made.
  const auto args = [](QVariant w, QVariant h, QVariant bytes) {
    QVariantMap m;
    if (w.isValid()) m.insert("width", w);
    if (h.isValid()) m.insert("height", h);
    if (bytes.isValid()) m.insert("bytes", bytes);
    return m;
  };
  // The buffer must hold exactly width * height * 4 bytes: 2 by 2 needs 16, so 15 and 17 are both
  // refused. The 8193 and zero-height rows do have matching sizes, so there it is the limit on the
  // sides that must refuse them. The shift to 1 << 32 is done in 64 bits because it would overflow
  // an int.
  const struct {
    const char* name;
    QVariantMap args;
  } cases[] = {
      {"width 8193", args(8193, 1, QByteArray(8193 * 4, '\0'))},
      {"height 0", args(1, 0, QByteArray())},
      {"negative width", args(-1, 1, QByteArray(4, '\0'))},
      {"one byte short", args(2, 2, QByteArray(15, '\0'))},
      {"one byte over", args(2, 2, QByteArray(17, '\0'))},
      {"width beyond 32 bits", args(qlonglong(1) << 32, 1, QByteArray(4, '\0'))},
      {"width as text", args("1", 1, QByteArray(4, '\0'))},
      {"bytes as text", args(1, 1, "abcd")},
      {"no bytes", args(1, 1, QVariant())},
  };
  for (const auto& c : cases) {
    expectError(call(messenger, kDesktopImagesChannel, "copy", c.args), "invalid_image", "Invalid image", c.name);
  }
  EXPECT_EQ(call(messenger, kDesktopImagesChannel, "copy", "not a map").kind, Kind::NotImplemented);
  EXPECT_EQ(call(messenger, kDesktopImagesChannel, "paste", QVariantMap{}).kind, Kind::NotImplemented);
  // The largest side is still accepted.
  EXPECT_EQ(call(messenger, kDesktopImagesChannel, "copy", args(8192, 1, QByteArray(8192 * 4, '\x7f'))).kind,
            Kind::Success);
}

TEST_F(HostChannelsTest, ChannelsAreGoneOnceDestroyed) {
  auto channels = make();
  // The channels must take their handlers out of the messenger when destroyed, since the messenger
  // lives on and would otherwise call into a destroyed object.
  channels.reset();
  for (const QString& channel :
       {kAppUpdatesChannel, kSecurityStorageChannel, kScreenPrivacyChannel, kDesktopImagesChannel}) {
    EXPECT_FALSE(messenger.hasHandler(channel)) << channel.toStdString();
  }
}

TEST(HostPlugins, RegisteredInOrderAsNotImplementedStandIns) {
  HostMessenger messenger;
  std::vector<std::unique_ptr<HostPluginRegistrar>> registrars;
  QStringList asked;
  // The callback plays the part of the host: it is asked for one registrar per plugin name, and
  // `asked` records the order.
  registerHostPlugins([&](const QString& name) {
    asked << name;
    registrars.push_back(std::make_unique<HostPluginRegistrar>(name, &messenger));
    // The vector owns the registrars. The plain pointer stays valid as more are added, because
    // growing the vector moves the unique_ptrs and not the objects they point to.
    return registrars.back().get();
  });
  EXPECT_EQ(asked, (QStringList{"file_selector", "cloud_messaging_core", "secure_storage", "webrtc"}));
  for (const QString& name : asked) {
    EXPECT_TRUE(messenger.hasHandler(pluginChannel(name)));
    EXPECT_EQ(call(messenger, pluginChannel(name), "anything").kind, Kind::NotImplemented);
  }
}

}  // namespace
