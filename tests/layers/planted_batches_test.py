#!/usr/bin/env python3
"""Builds a small project with the build's own unit planner and plants the faults it exists to keep out:
two files whose private helpers share a name (compiled together, one file's call quietly binds to the
other's overload), and a file changed after planning so that it meets another of its unit. The first
must land in different units and keep its meaning; the second must fail the build, naming both files and
the name, and build at the next run. The scanner's reading of declarations is checked on a table."""
import importlib.machinery
import importlib.util
import pathlib
import shutil
import subprocess
import sys
import tempfile

SOURCE = pathlib.Path(sys.argv[1])

loader = importlib.machinery.SourceFileLoader("plan_batches", str(SOURCE / "scripts" / "plan-batches"))
spec = importlib.util.spec_from_loader("plan_batches", loader)
planner = importlib.util.module_from_spec(spec)
loader.exec_module(planner)

# (code of a .cpp, names it keeps to itself, names it must not count as its own)
DECLARATIONS = [
    ("namespace {\nQString idOf(const QJsonValue& v) { return v.toString(); }\n}", {"idOf"}, set()),
    ("static QString css(int size) { return R\"(a { b: c; })\"; }\nvoid Foo::bar() {}", {"css"}, {"bar"}),
    ("namespace {\ntemplate <typename T>\nT twice(T t) { return t + t; }\nstruct Row { int inner() { return 0; } };\n}",
     {"twice", "Row"}, {"inner"}),
    ("namespace veko {\nconst QString kName(\"x\");\nconstexpr int kMax = 5;\nconst QString& shared() { static QString s; return s; }\n"
     "void exported(int) {}\n}", {"kName", "kMax"}, {"shared", "exported"}),
    ("namespace veko {\nnamespace {\nusing Map = QHash<int, int>;\nconst auto pick = [](int x) { return x; };\n}\n}",
     {"Map", "pick"}, set()),
    ("#define FIXED(text) QByteArray(text)\nnamespace alias = veko::ui;\nclass Local : public QObject {};",
     {"FIXED", "alias", "Local"}, set()),
    ("namespace {\n[[noreturn]] void refuse(const QString& m) { throw m; }\n[[maybe_unused]] const int kUnused = 1;\n}",
     {"refuse", "kUnused"}, set()),
    ("Q_LOGGING_CATEGORY(lcStore, \"veko.store\")\nnamespace veko {\nnamespace {\nconst QString kOpenFailed = \"x\";\n}\n}",
     {"kOpenFailed"}, set()),
    ("namespace {\nenum Level { kLow, kHigh = 2 };\nenum class Mode { kQuiet };\nconstexpr int kMin = 1, kMax = 9;\n"
     "static int first, count;\ndecltype(auto) scale(int x) { return x; }\nstruct { int x; } settings;\n"
     "void (*handler)(int);\n}", {"Level", "kLow", "kHigh", "kMin", "kMax", "first", "count", "scale", "settings",
                                  "handler"}, {"kQuiet"}),
    ("// namespace { int commented() {} }\nconst char* text = \"namespace { int quoted() {} }\";",
     {"text"}, {"commented", "quoted"}),
]


def check_declarations(failures):
    for code, own, other in DECLARATIONS:
        private = set(planner.scan(code).private)
        if not own <= private:
            failures.append(f"the scanner missed {sorted(own - private)} in:\n{code}")
        if other & private:
            failures.append(f"the scanner took {sorted(other & private)} as file-private in:\n{code}")
    # A member call cannot bind to a free helper; a plain call can.
    a = planner.scan("namespace { QString text(int) { return {}; } }")
    if planner.meet("a.cpp", a, "b.cpp", planner.scan("QString f(QLabel* l) { return l->text(); }")):
        failures.append("a member call of the helper's name kept two files apart")
    if not planner.meet("a.cpp", a, "b.cpp", planner.scan("QString f() { return text(1); }")):
        failures.append("a call of another file's private helper did not keep the files apart")


PROJECT = """cmake_minimum_required(VERSION 3.25)
project(Planted LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
set(VEKO_UNITY_BUILD ON)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(VEKO_PLANNER_PYTHON "${Python3_EXECUTABLE}")
include(cmake/VekoHelpers.cmake)
add_executable(planted main.cpp a.cpp b.cpp c.cpp d.cpp)
veko_batch_sources(planted)
"""

FILES = {
    "main.cpp": '#include <cstdio>\nint fromA();\nint fromB();\nint fromC();\n'
    'int main() { std::printf("%d %d %d\\n", fromA(), fromB(), fromC()); }\n',
    # Compiled after a.cpp in one unit, b.cpp's call would take a.cpp's exact match for an int.
    "a.cpp": "namespace {\nint idOf(int) { return 1; }\n}  // namespace\nint fromA() { return idOf(7); }\n",
    "b.cpp": "namespace {\nint idOf(double) { return 2; }\n}  // namespace\nint fromB() { return idOf(7); }\n",
    "c.cpp": "namespace {\nint third() { return 3; }\n}  // namespace\nint fromC() { return third(); }\n",
    "d.cpp": "int fromD() { return 4; }\n",
}


def run(args, cwd):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True)


def units(build):
    folder = build / "planted_batches"
    return [set(u) for u in planner.batch_files(folder).values()]


def check_build(failures):
    with tempfile.TemporaryDirectory() as scratch:
        root = pathlib.Path(scratch) / "src"
        (root / "cmake").mkdir(parents=True)
        (root / "scripts").mkdir()
        shutil.copy(SOURCE / "cmake" / "VekoHelpers.cmake", root / "cmake")
        shutil.copy(SOURCE / "scripts" / "plan-batches", root / "scripts")
        (root / "CMakeLists.txt").write_text(PROJECT)
        for name, text in FILES.items():
            (root / name).write_text(text)
        build = pathlib.Path(scratch) / "build"
        configured = run(["cmake", "-S", str(root), "-B", str(build), "-G", "Ninja"], scratch)
        if configured.returncode != 0:
            failures.append(f"the planted project did not configure:\n{configured.stdout}{configured.stderr}")
            return
        built = run(["cmake", "--build", str(build)], scratch)
        if built.returncode != 0:
            failures.append(f"the planted project did not build:\n{built.stdout}{built.stderr}")
            return
        if any({"a.cpp", "b.cpp"} <= u for u in units(build)):
            failures.append("a.cpp and b.cpp, with helpers of one name, share a unit")
        if not any(len(u) > 1 for u in units(build)):
            failures.append("no files were compiled together at all")
        output = run([str(build / "planted")], scratch).stdout.strip()
        if output != "1 2 3":
            failures.append(f"a file's call bound to another file's helper: printed {output!r}, not '1 2 3'")

        # A file changed after planning takes a helper of a name its unit's other file uses.
        partner = next(u for u in units(build) if "c.cpp" in u and len(u) > 1)
        other = sorted(partner - {"c.cpp"})[0]
        (root / "c.cpp").write_text(
            "namespace {\nint third() { return 3; }\nint idOf(long) { return 9; }\n}  // namespace\n"
            "int fromC() { return third() + idOf(0L) - 9; }\n"
        )
        clash = run(["cmake", "--build", str(build)], scratch)
        message = clash.stdout + clash.stderr
        if clash.returncode == 0:
            failures.append("a file that now meets another of its unit built without a word")
        elif not ("`idOf`" in message and "c.cpp" in message and other in message):
            failures.append(f"the failure does not name the helper and both files:\n{message}")
        again = run(["cmake", "--build", str(build)], scratch)
        if again.returncode != 0:
            failures.append(f"the build after the failure did not plan the units again:\n{again.stdout}{again.stderr}")
        elif any({"c.cpp", other} <= u for u in units(build)):
            failures.append("the units planned again still put the two files together")
        else:
            output = run([str(build / "planted")], scratch).stdout.strip()
            if output != "1 2 3":
                failures.append(f"after planning again the program printed {output!r}, not '1 2 3'")


def main():
    failures = []
    check_declarations(failures)
    check_build(failures)
    for failure in failures:
        print(f"FAIL: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
