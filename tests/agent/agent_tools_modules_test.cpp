// The module capability adapters that run here: module sources read in chunks, the Python inspection
// and the test run's receipt, with a stand-in for the module library's test driver.

#include "app/core/agent/agent_tools.h"
#include "tests/support/await.h"

#include <gtest/gtest.h>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include "tests/support/paths/build_paths.h"

using namespace veko;
using namespace veko::test;

namespace {

// Runs module tools against small source files written to a temporary workspace and checks the
// JSON they answer with. The put function writes those files, makeTools builds an executor with
// its mode, workspace and grants, and call runs a tool for task "t" and unpacks the JSON text from
// its content field. Test runs go through driver, which generates a node script that prints the
// counts and a closing marker. Some tests build their own executor, because they need other grants
// or a runtime folder they can alter.
void put(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

// Runs the test file with node and reports "RESULT total passed failed" lines as counts. It ends by
// itself rather than through process.exit, which would cut a long write to a pipe short.
QString driver(const QString&, const QString& path, const QString&, const QString& marker) {
  // Path and marker become JavaScript string literals by way of JSON: ["pass.js"] loses its
  // brackets and leaves "pass.js" with quotes and escapes intact. Both are filled in by one arg
  // call, so a "%2" inside the path is not replaced in turn. The marker is printed only after exit
  // status 0, whatever the counts say. A child ended by a signal has a null status and is reported
  // as 1.
  return QStringLiteral(
             "const { spawnSync } = require('child_process');\n"
             "let executable=process.execPath,args;\n"
             "const r = spawnSync(executable, [%1], { encoding: 'utf8', maxBuffer: 1 << 26 });\n"
             "process.stdout.write(r.stdout || '');\n"
             "const m = /RESULT (\\d+) (\\d+) (\\d+)/.exec(r.stdout || '');\n"
             "if (m) console.log('VEKO_TEST_RESULT:' + JSON.stringify({ total: +m[1], passed: +m[2], failed: +m[3] "
             "}));\n"
             "if (r.status === 0) console.log(%2);\n"
             "process.exitCode = r.status === null ? 1 : r.status;\n")
      .arg(QString::fromUtf8(QJsonDocument(QJsonArray{path}).toJson(QJsonDocument::Compact)).mid(1).chopped(1),
           QString::fromUtf8(QJsonDocument(QJsonArray{marker}).toJson(QJsonDocument::Compact)).mid(1).chopped(1));
}

// Holds the temporary folder and the two steps the tests share: building an executor and calling a
// tool.
class AgentToolsModulesTest : public ::testing::Test {
 protected:
  // Builds a new executor over the same folders on each call, so files in the workspace last from
  // one executor to the next while mode and grants start afresh. The workspace must exist before
  // it is selected.
  std::unique_ptr<AgentTools> makeTools(AgentPermissionMode mode) {
    QDir().mkpath(workspace());
    auto tools =
        std::make_unique<AgentTools>(veko::test::qAgentRuntimeDir(), root.path() + QStringLiteral("/app/agent/s"),
                                     nullptr, QStringList{root.path() + QStringLiteral("/app")}, QStringLiteral("s"));
    // Puts driver in the place of the module library's function that writes the test script.
    AgentTools::ModuleTextTools text;
    text.testCommand = &driver;
    tools->setModuleTextTools(text);
    tools->setPermission(mode);
    await(tools->selectWorkspace(workspace(), std::nullopt));
    // Grants belong to a task name, and call always uses "t". Compile check and SQL probe are not
    // in this list, so the tests for them grant their own.
    tools->authorizeModuleTools(QStringLiteral("t"),
                                {QStringLiteral("module_python_inspect"), QStringLiteral("module_test_run"),
                                 QStringLiteral("module_web_preview")});
    return tools;
  }
  QString workspace() const { return root.path() + QStringLiteral("/ws"); }
  // The tool's answer is JSON text within the content field and is parsed a second time here. An
  // AgentFailure gives an empty object and, if asked for, its code. The failure string is left
  // alone on success, so it has to be empty beforehand.
  static QJsonObject call(AgentTools& tools, const QString& name, const QJsonObject& args, QString* failure = nullptr) {
    try {
      const QJsonObject result = await(tools.execute(name, args, QStringLiteral("t")), 90000);
      return QJsonDocument::fromJson(result.value(QStringLiteral("content")).toString().toUtf8()).object();
    } catch (const AgentFailure& f) {
      if (failure) *failure = f.code();
      return {};
    }
  }
  QTemporaryDir root;
};

TEST_F(AgentToolsModulesTest, PythonInspectionAndSourceBounds) {
  // Holds three findings: the list and the dictionary used as defaults, the latter on a
  // keyword-only argument, and the bare except. The None default is harmless and must not be
  // reported.
  put(workspace() + QStringLiteral("/tool.py"),
      "def f(a=[], *, b={}, c=None):\n    try:\n        pass\n    except:\n        pass\nclass K:\n    pass\n");
  put(workspace() + QStringLiteral("/broken.py"), "def f(:\n");
  // On a case-sensitive file system this is a second file beside tool.py. Elsewhere it would
  // overwrite that file and spoil the inspection below.
  put(workspace() + QStringLiteral("/tool.PY"), "x = 1\n");
  // Exactly at the size limit, with the next file one byte over it. A run of "#" is a valid Python
  // comment, so size is the only thing that could be refused.
  put(workspace() + QStringLiteral("/big.py"), QByteArray(256000, '#'));
  put(workspace() + QStringLiteral("/bigger.py"), QByteArray(256001, '#'));
  auto tools = makeTools(AgentPermissionMode::workspaceWrite);
  const QJsonObject inspected =
      call(*tools, QStringLiteral("module_python_inspect"), {{QStringLiteral("path"), QStringLiteral("tool.py")}});
  EXPECT_TRUE(inspected.value(QStringLiteral("syntaxValid")).toBool());
  // Sorted before comparing, as the order of the findings is not what is tested.
  QStringList kinds;
  for (const auto& issue : inspected.value(QStringLiteral("issues")).toArray())
    kinds << issue.toObject().value(QStringLiteral("kind")).toString();
  kinds.sort();
  EXPECT_EQ(kinds, (QStringList{QStringLiteral("bare_except"), QStringLiteral("mutable_default"),
                                QStringLiteral("mutable_default")}));
  // The function f and the class K.
  EXPECT_EQ(inspected.value(QStringLiteral("symbols")).toArray().size(), 2);
  const QJsonObject broken =
      call(*tools, QStringLiteral("module_python_inspect"), {{QStringLiteral("path"), QStringLiteral("broken.py")}});
  // The default of true makes a missing field fail the check instead of passing as false.
  EXPECT_FALSE(broken.value(QStringLiteral("syntaxValid")).toBool(true));
  EXPECT_EQ(broken.value(QStringLiteral("issues")).toArray()[0].toObject().value(QStringLiteral("kind")).toString(),
            QStringLiteral("syntax_error"));
  // An empty code means that the inspection has to succeed.
  struct Case {
    const char* path;
    const char* code;
  };
  for (const Case& c :
       {Case{"tool.PY", "format_not_supported"}, Case{"big.py", ""}, Case{"bigger.py", "file_too_large"},
        Case{"../tool.py", "path_denied"}, Case{"/etc/passwd", "path_denied"}}) {
    SCOPED_TRACE(c.path);
    // Declared inside the loop, because a successful call leaves the string as it was and would
    // otherwise show the code of the case before.
    QString failure;
    call(*tools, QStringLiteral("module_python_inspect"), {{QStringLiteral("path"), QString::fromLatin1(c.path)}},
         &failure);
    EXPECT_EQ(failure, QString::fromLatin1(c.code));
  }
  // The tool was granted by makeTools, yet the call is refused: the grant does not replace the
  // mode it needs.
  QString failure;
  call(*tools, QStringLiteral("module_web_preview"), {{QStringLiteral("path"), QStringLiteral("tool.py")}}, &failure);
  EXPECT_EQ(failure, QStringLiteral("module_requires_full_access"));
}

TEST_F(AgentToolsModulesTest, ATestReceiptPassesOnlyWithAnUnchangedFingerprint) {
  // A driver line "RESULT 3 3 0" stands for three tests, three passed and none failed.
  put(workspace() + QStringLiteral("/pass.js"), "console.log('RESULT 3 3 0');\n");
  // Ends with status 0 but reports no counts, which must not be enough for a pass.
  put(workspace() + QStringLiteral("/silent.js"), "console.log('no counts');\n");
  // More output than the receipt reads back: the counts at the end still count.
  put(workspace() + QStringLiteral("/chatty.js"),
      "process.stdout.write(('x'.repeat(99) + '\\n').repeat(21000));\nconsole.log('RESULT 2 2 0');\n");
  // Passes its own test but writes a file into the workspace it runs in. The time as content makes
  // the file differ from one run to the next.
  put(workspace() + QStringLiteral("/touches.js"),
      "require('fs').writeFileSync(require('path').join(process.cwd(), 'touched.txt'), String(Date.now()));\n"
      "console.log('RESULT 1 1 0');\n");
  // passed is the receipt's verdict and counts says whether numbers were found. They are separate,
  // since a run can report good numbers and still not pass.
  struct Case {
    AgentPermissionMode mode;
    const char* path;
    bool passed;
    bool counts;
  };
  // touches.js has counts but no pass, because the workspace was changed during the run. silent.js
  // has neither. chatty.js prints 21000 lines of 100 bytes, 2,100,000 bytes in all, before its
  // counts. pass.js runs in both modes, so the isolated and the full access route each have a
  // passing case.
  const QList<Case> cases = {
      {AgentPermissionMode::workspaceWrite, "pass.js", true, true},
      {AgentPermissionMode::workspaceWrite, "silent.js", false, false},
      {AgentPermissionMode::fullAccess, "pass.js", true, true},
      {AgentPermissionMode::fullAccess, "touches.js", false, true},
      {AgentPermissionMode::fullAccess, "chatty.js", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in mode " + std::to_string(int(c.mode)));
    // A new executor for each case, but the same workspace: touched.txt is still there when
    // chatty.js runs, and only a change during the run may spoil a receipt.
    auto tools = makeTools(c.mode);
    QString failure;
    const QJsonObject result = call(*tools, QStringLiteral("module_test_run"),
                                    {{QStringLiteral("runner"), QStringLiteral("node")},
                                     {QStringLiteral("path"), QString::fromLatin1(c.path)},
                                     {QStringLiteral("_vekoCallId"), QStringLiteral("c1")},
                                     {QStringLiteral("_vekoSessionId"), QStringLiteral("s1")}},
                                    &failure);
    // A run that does not pass is still an answer, so no failure code is expected even in the
    // cases with passed false.
    ASSERT_TRUE(failure.isEmpty()) << failure.toStdString();
    EXPECT_EQ(result.value(QStringLiteral("verification")).toObject().value(QStringLiteral("passed")).toBool(),
              c.passed)
        << QJsonDocument(result).toJson().toStdString();
    // The tests object is there exactly when counts were found, and the explaining note exactly
    // when they were not.
    EXPECT_EQ(result.value(QStringLiteral("tests")).isObject(), c.counts);
    EXPECT_EQ(result.value(QStringLiteral("note")).toString().startsWith(QLatin1String("No structured test result")),
              !c.counts);
  }
  auto tools = makeTools(AgentPermissionMode::workspaceWrite);
  // A leading dash could be read by node as an option, the second name has an ending the runner
  // does not take, and the third leaves the workspace. All three get the same code, unlike the
  // path_denied of the inspection tool.
  for (const char* path : {"-x.js", "a.ts", "../pass.js"}) {
    QString failure;
    call(*tools, QStringLiteral("module_test_run"),
         {{QStringLiteral("runner"), QStringLiteral("node")}, {QStringLiteral("path"), QString::fromLatin1(path)}},
         &failure);
    EXPECT_EQ(failure, QStringLiteral("invalid_test_target")) << path;
  }
}

// Compile check and web preview run the capability script on the host in full access; what they
// produce stays in the call's artefact folder.
TEST_F(AgentToolsModulesTest, CompileCheckAndWebPreviewRunOnTheHostInFullAccess) {
  // Valid to run but wrong by its annotations, so only a type checker finds it. The next file
  // differs just in the return type and must pass.
  put(workspace() + QStringLiteral("/typed.py"), "def f(x: int) -> str:\n    return x\n");
  put(workspace() + QStringLiteral("/clean.py"), "def f(x: int) -> int:\n    return x\n");
  put(workspace() + QStringLiteral("/broken.c"), "int main(void) { return missing + 1; }\n");
  // Includes a standard header, so the check has to find the C++ library and not just parse the
  // file.
  put(workspace() + QStringLiteral("/fine.cpp"),
      "#include <vector>\nint main() { std::vector<int> v{1}; return v[0] - 1; }\n");
  // The script logs first and then calls a function that does not exist. The other order would end
  // the script before the log line. The button copies the input's value into the heading, which
  // lets the visible text prove that the steps ran.
  put(workspace() + QStringLiteral("/page.html"),
      "<html><head><title>Form</title></head><body><h1 id=\"t\">Hello</h1><input id=\"n\">"
      "<button id=\"b\" onclick=\"t.textContent='Hi '+n.value\">Go</button>"
      "<script>console.error('noisy'); missingFunction();</script></body></html>");
  QDir().mkpath(workspace());
  // Built by hand because makeTools does not grant the compile check.
  auto full =
      std::make_unique<AgentTools>(veko::test::qAgentRuntimeDir(), root.path() + QStringLiteral("/app/agent/s"),
                                   nullptr, QStringList{root.path() + QStringLiteral("/app")}, QStringLiteral("s"));
  full->setPermission(AgentPermissionMode::fullAccess);
  await(full->selectWorkspace(workspace(), std::nullopt));
  full->authorizeModuleTools(QStringLiteral("t"),
                             {QStringLiteral("module_compile_check"), QStringLiteral("module_web_preview")});
  // Takes the arguments by value, since it adds the call and session ids to them.
  const auto run = [&](const QString& tool, QJsonObject args, QString* failure = nullptr) {
    args.insert(QStringLiteral("_vekoCallId"), QStringLiteral("c1"));
    args.insert(QStringLiteral("_vekoSessionId"), QStringLiteral("s1"));
    return call(*full, tool, args, failure);
  };

  struct Case {
    const char* path;
    const char* language;
    bool passed;
    const char* finding;  // text one diagnostic must hold, or empty
  };
  for (const Case& c : {Case{"typed.py", "python", false, "return-value"}, Case{"clean.py", "python", true, ""},
                        Case{"broken.c", "c", false, "missing"}, Case{"fine.cpp", "cpp", true, ""}}) {
    SCOPED_TRACE(c.path);
    const QJsonObject answer =
        run(QStringLiteral("module_compile_check"), {{QStringLiteral("path"), QString::fromLatin1(c.path)},
                                                     {QStringLiteral("language"), QString::fromLatin1(c.language)}});
    const QJsonObject result = answer.value(QStringLiteral("result")).toObject();
    // Stops here with the whole answer printed. Without a result the checks below would only
    // report empty fields.
    ASSERT_FALSE(result.isEmpty()) << QJsonDocument(answer).toJson().toStdString();
    EXPECT_EQ(answer.value(QStringLiteral("note")).toString(),
              QStringLiteral("Adapter diagnostics are not a complete task acceptance receipt."));
    EXPECT_EQ(result.value(QStringLiteral("passed")).toBool(), c.passed)
        << QJsonDocument(result).toJson().toStdString();
    // Turned into one text, so the expected words may stand in any field of any diagnostic.
    const QByteArray diagnostics =
        QJsonDocument(result.value(QStringLiteral("diagnostics")).toArray()).toJson(QJsonDocument::Compact);
    // Looks at the first character, which is the closing zero for an empty string, so files
    // without an expected finding skip the search.
    if (*c.finding) {
      EXPECT_TRUE(diagnostics.contains(c.finding)) << diagnostics.toStdString();
    }
    // The output file has to exist for a passing check as well as for a failing one.
    EXPECT_TRUE(QFileInfo::exists(result.value(QStringLiteral("outputFile")).toString()));
  }

  // Without "width" the page is laid out 1280 wide; the steps fill and click before the screenshot.
  const QJsonObject preview =
      run(QStringLiteral("module_web_preview"),
          {{QStringLiteral("path"), QStringLiteral("page.html")},
           {QStringLiteral("steps"), QJsonArray{QJsonObject{{QStringLiteral("fill"), QStringLiteral("#n")},
                                                            {QStringLiteral("value"), QStringLiteral("Ann")}},
                                                QJsonObject{{QStringLiteral("click"), QStringLiteral("#b")}}}}});
  const QJsonObject page = preview.value(QStringLiteral("result")).toObject();
  // Guards the many checks below against a preview that gave no page at all.
  ASSERT_FALSE(page.isEmpty()) << QJsonDocument(preview).toJson().toStdString();
  EXPECT_EQ(page.value(QStringLiteral("width")).toInt(), 1280);
  EXPECT_EQ(page.value(QStringLiteral("title")).toString(), QStringLiteral("Form"));
  // "Hi " plus the filled-in "Ann". Clicking before filling would give "Hi " alone, so this proves
  // the order of the steps too.
  EXPECT_TRUE(page.value(QStringLiteral("visibleText")).toString().contains(QLatin1String("Hi Ann")));
  // The uncaught error and the logged one are kept in separate lists: the missing function belongs
  // here, the console message in the other.
  EXPECT_TRUE(QJsonDocument(page.value(QStringLiteral("scriptErrors")).toArray()).toJson().contains("missingFunction"));
  EXPECT_TRUE(QJsonDocument(page.value(QStringLiteral("console")).toArray()).toJson().contains("noisy"));
  const QString shot = page.value(QStringLiteral("screenshot")).toObject().value(QStringLiteral("file")).toString();
  // The slash at the end keeps a neighbouring folder whose name merely starts the same from
  // matching.
  EXPECT_TRUE(shot.startsWith(full->jobsFolder() + QLatin1Char('/'))) << shot.toStdString();
  QFile png(shot);
  ASSERT_TRUE(png.open(QIODevice::ReadOnly));
  // The first eight bytes of a PNG file are fixed, so this tells a real image from an empty or
  // mislabelled file.
  EXPECT_TRUE(png.read(8) == QByteArray("\x89PNG\r\n\x1a\n", 8));
  // The browser is killed once the page is read; the folder it kept its single-instance socket in goes
  // with it (a browser takes it away only when it ends by itself).
  const QFileInfo socket(QFileInfo(shot).absolutePath() + QStringLiteral("/browser-profile/SingletonSocket"));
  // The link itself is left in the profile and still names its target, which is how the removed
  // folder can be looked up.
  ASSERT_TRUE(socket.isSymLink());
  EXPECT_FALSE(QFileInfo::exists(QFileInfo(socket.symLinkTarget()).absolutePath()))
      << socket.symLinkTarget().toStdString();

  // A capability that fails (a language it has no checker for, a source that is not a page) answers
  // "available" false with the note, not an error; a path outside the workspace never reaches it.
  for (const auto& [tool, args] : QList<std::pair<QString, QJsonObject>>{
           {QStringLiteral("module_compile_check"),
            {{QStringLiteral("path"), QStringLiteral("clean.py")},
             {QStringLiteral("language"), QStringLiteral("cobol")}}},
           {QStringLiteral("module_web_preview"), {{QStringLiteral("path"), QStringLiteral("clean.py")}}}}) {
    SCOPED_TRACE(tool.toStdString());
    const QJsonObject answer = run(tool, args);
    // Defaults to true, so an answer without the field fails the check.
    EXPECT_FALSE(answer.value(QStringLiteral("available")).toBool(true))
        << QJsonDocument(answer).toJson().toStdString();
    EXPECT_TRUE(
        answer.value(QStringLiteral("note")).toString().startsWith(QLatin1String("No successful adapter result")));
  }
  // Here a failure code is expected, in contrast to the loop above: the path is refused before the
  // language or the checker matters.
  QString failure;
  run(QStringLiteral("module_compile_check"),
      {{QStringLiteral("path"), QStringLiteral("../x.py")}, {QStringLiteral("language"), QStringLiteral("python")}},
      &failure);
  EXPECT_EQ(failure, QStringLiteral("path_denied"));

  // A marker line counts only from a run that ended well: a script that prints one and then fails is
  // not taken at its word.
  const QString runtime = root.path() + QStringLiteral("/runtime");
  // A runtime folder with the real programs linked in and one script replaced, so everything but
  // the capability itself behaves as usual.
  QDir().mkpath(runtime + QStringLiteral("/host/src"));
  ASSERT_TRUE(QFile::link(veko::test::qAgentRuntimeDir() + QStringLiteral("/bin"), runtime + QStringLiteral("/bin")));
  // Prints a well-formed result line and also returns a pass, but sets exit code 1. The two
  // disagree on purpose.
  put(runtime + QStringLiteral("/host/src/module-capabilities.cjs"),
      "module.exports = { run: async () => { process.stdout.write('VEKO_CAPABILITY_RESULT:{\"passed\":true}\\n');"
      " process.exitCode = 1; return { passed: true }; } };\n");
  // Uses the same data folder as the executor above, with another call id for its run.
  AgentTools liar(runtime, root.path() + QStringLiteral("/app/agent/s"), nullptr,
                  QStringList{root.path() + QStringLiteral("/app")}, QStringLiteral("s"));
  liar.setPermission(AgentPermissionMode::fullAccess);
  await(liar.selectWorkspace(workspace(), std::nullopt));
  liar.authorizeModuleTools(QStringLiteral("t"), {QStringLiteral("module_compile_check")});
  const QJsonObject lied = call(liar, QStringLiteral("module_compile_check"),
                                {{QStringLiteral("path"), QStringLiteral("clean.py")},
                                 {QStringLiteral("language"), QStringLiteral("python")},
                                 {QStringLiteral("_vekoCallId"), QStringLiteral("c2")},
                                 {QStringLiteral("_vekoSessionId"), QStringLiteral("s1")}});
  // The exit code is passed on, and the claimed result must not appear in the answer in any form.
  EXPECT_EQ(lied.value(QStringLiteral("exitCode")).toInt(), 1) << QJsonDocument(lied).toJson().toStdString();
  EXPECT_FALSE(lied.value(QStringLiteral("available")).toBool(true));
  EXPECT_FALSE(lied.contains(QStringLiteral("result"))) << QJsonDocument(lied).toJson().toStdString();
}

// Tools that go away while a test run winds down (its stage being cleaned up) make no receipt from
// what is left of them: the call ends "cancelled".
TEST_F(AgentToolsModulesTest, ATestRunWhoseToolsGoWhileItEndsIsCancelled) {
  put(workspace() + QStringLiteral("/pass.js"), "console.log('RESULT 1 1 0');\n");
  // The runtime's executor is the real one behind a wrapper that lingers over the stage clean-up and
  // says when it has begun.
  const QString runtime = root.path() + QStringLiteral("/runtime");
  // The wrapper creates this file when the clean-up starts, which gives the test a moment it can
  // wait for.
  const QString cleaning = root.path() + QStringLiteral("/cleaning");
  // A real folder this time rather than a link to the runtime's own, because the wrapper has to be
  // placed in it.
  QDir().mkpath(runtime + QStringLiteral("/bin"));
  ASSERT_TRUE(QFile::link(veko::test::qAgentRuntimeDir() + QStringLiteral("/bin/veko-agent-files"),
                          runtime + QStringLiteral("/bin/veko-agent-files")));
  const QString wrapper = runtime + QStringLiteral("/bin/veko-agent-executor");
  // Reads the one-line request, and for a clean-up creates the marker file and sleeps two seconds
  // before handing the line to the real executor. IFS= and -r keep spaces and backslashes as they
  // came, so the request arrives unchanged. The "%s" for printf is left alone by arg, which
  // replaces only numbered places.
  put(wrapper, QStringLiteral("#!/bin/sh\n"
                              "IFS= read -r line\n"
                              "case \"$line\" in *'\"operation\":\"cleanup\"'*) : > '%1'; /bin/sleep 2 ;; esac\n"
                              "printf '%s\\n' \"$line\" | exec '%2'\n")
                   .arg(cleaning, veko::test::qAgentRuntimeDir() + QStringLiteral("/bin/veko-agent-executor"))
                   .toUtf8());
  // A file written by put is not executable, and the wrapper could not be started without this.
  ASSERT_TRUE(QFile::setPermissions(wrapper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

  // Held by a pointer so that it can be destroyed in mid run. makeTools is no use here, as it is
  // tied to the real runtime folder.
  auto tools = std::make_unique<AgentTools>(runtime, root.path() + QStringLiteral("/app/agent/s"), nullptr,
                                            QStringList{root.path() + QStringLiteral("/app")}, QStringLiteral("s"));
  AgentTools::ModuleTextTools text;
  text.testCommand = &driver;
  tools->setModuleTextTools(text);
  await(tools->selectWorkspace(workspace(), std::nullopt));
  tools->authorizeModuleTools(QStringLiteral("t"), {QStringLiteral("module_test_run")});
  const QJsonObject args{{QStringLiteral("runner"), QStringLiteral("node")},
                         {QStringLiteral("path"), QStringLiteral("pass.js")},
                         {QStringLiteral("_vekoCallId"), QStringLiteral("c1")},
                         {QStringLiteral("_vekoSessionId"), QStringLiteral("s1")}};
  // Started but not awaited. The run goes on while the next line waits for the marker.
  auto running = tools->execute(QStringLiteral("module_test_run"), args, QStringLiteral("t"));
  ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(cleaning); }, 60000));
  // Falls within the wrapper's two seconds of sleep, so the test itself has already run and just
  // its stage is still being removed.
  tools.reset();
  QString failure;
  try {
    // The task has outlived its executor and must still end, by an exception and not with a
    // receipt.
    const QJsonObject result = await(running, 20000);
    ADD_FAILURE() << "a receipt from tools that are gone: "
                  << result.value(QStringLiteral("content")).toString().toStdString();
  } catch (const AgentFailure& f) {
    failure = f.code();
  }
  EXPECT_EQ(failure, QStringLiteral("cancelled"));
}

// Asks for an answer text in each case and, at the end, that no database file appeared. No
// workspace is selected, so the probe has to work without one.
TEST_F(AgentToolsModulesTest, TheSqlProbeStaysInMemory) {
  // Any mode may probe: the database lives in memory only.
  auto fresh =
      std::make_unique<AgentTools>(veko::test::qAgentRuntimeDir(), root.path() + QStringLiteral("/app/agent/s"),
                                   nullptr, QStringList{root.path() + QStringLiteral("/app")}, QStringLiteral("s"));
  fresh->setPermission(AgentPermissionMode::readOnly);
  fresh->authorizeModuleTools(QStringLiteral("t"), {QStringLiteral("module_sql_probe")});
  // Where the attach and vacuum cases try to create a file. They share the path, so one check at
  // the end covers both.
  const QString target = root.path() + QStringLiteral("/escape.db");
  struct Case {
    QString setup;
    QString query;
    const char* expect;  // text the answer must hold
  };
  // The first case adds 1 and 2 and expects a single row with 3. Infinite values come back as the
  // strings "inf" and "-inf", since JSON has no number for them, while 2.5 stays a number. The
  // last setup asks for 400 blobs of 900,000 bytes, 360,000,000 bytes in all, and has to stop at
  // the memory ceiling.
  const QList<Case> cases = {
      {QStringLiteral("create table t(a); insert into t values (1),(2);"), QStringLiteral("select sum(a) as s from t"),
       "\"rows\":[[3]]"},
      {QString(), QStringLiteral("attach database '%1' as x").arg(target), "sql_error"},
      {QString(), QStringLiteral("vacuum into '%1'").arg(target), "sql_error"},
      {QString(), QStringLiteral("select load_extension('/usr/lib/x.so')"), "sql_error"},
      // Full-text search works; the tokenizer function that reads out and takes in raw pointers does not.
      {QStringLiteral("create virtual table f using fts4(a); insert into f values ('hello world');"),
       QStringLiteral("select a from f where f match 'hello'"), "\"rows\":[[\"hello world\"]]"},
      {QString(), QStringLiteral("select fts3_tokenizer('simple')"), "sql_error"},
      {QString(), QStringLiteral("select fts3_tokenizer('mine', x'0000000000000000')"), "sql_error"},
      {QString(), QStringLiteral("select * from nope"), "sql_error"},
      // An infinite real is an answer, not a broken reply.
      {QString(), QStringLiteral("select 1e999, -1e999, 2.5"), "\"rows\":[[\"inf\",\"-inf\",2.5]]"},
      // It runs on this computer: a setup that fills memory stops at the probe's own ceiling.
      {QStringLiteral("create table t(b); insert into t select zeroblob(900000) from (with recursive c(i) as "
                      "(select 1 union all select i + 1 from c where i < 400) select i from c);"),
       QStringLiteral("select count(*) from t"), "out of memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.toStdString());
    QString failure;
    const QJsonObject result = call(*fresh, QStringLiteral("module_sql_probe"),
                                    {{QStringLiteral("setup"), c.setup}, {QStringLiteral("query"), c.query}}, &failure);
    // An SQL error is part of the answer and not a failed call, so this stays empty even for the
    // cases that expect sql_error.
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    // Compact JSON has no spaces, which is why the expected texts are written without them.
    EXPECT_TRUE(QJsonDocument(result).toJson(QJsonDocument::Compact).contains(c.expect))
        << QJsonDocument(result).toJson().toStdString();
  }
  EXPECT_FALSE(QFileInfo::exists(target));
}

}  // namespace
