#!/usr/bin/python3
"""The built program in a real window, walked as a new user walks it.

    real_window.py <Veko binary> <zh|en> <light|dark> [--size WxH] [--grabs folder]

Starts the program under a private X server with its own D-Bus session, keyring and accessibility bus,
enters the offline demo and visits every tab, the pages the me tab opens and the pages the personal panel
opens. On each screen it reads the accessibility tree and the pixels on the screen, and reports:

  blank      a named row or control on screen whose box paints one flat colour (drawn nothing)
  unnamed    a control (button, box, tab, field) a screen reader meets without a name
  dead       a small icon control that changes nothing at all when pressed
  language   shown text, an accessible name or description in the other language
  focus      after a page opened from a row closes, the keyboard is not back on that row

The program's own offscreen grabs cannot see these: fades, focus and real event order differ there.
Every wait is for an event (a node showing, the tree and screen settling), bounded by a generous limit,
so a loaded machine makes it slower, not wrong.
"""
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SCREEN = (1600, 1000)


# ------------------------------------------------------------------------------------------------------
# Outer part: a private X server, then this script again inside a private D-Bus session.

def outer(argv):
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("language", choices=("zh", "en"))
    parser.add_argument("theme", choices=("light", "dark"))
    parser.add_argument("--size", default="", help="the window's size, e.g. 900x600 (default: as the program opens)")
    parser.add_argument("--grabs", default="", help="a folder for a picture of each screen")
    args = parser.parse_args(argv)
    binary, language, theme = os.path.abspath(args.binary), args.language, args.theme
    grabs = os.path.abspath(args.grabs) if args.grabs else ""
    for tool in ("Xvfb", "xdotool", "import", "dbus-run-session", "gnome-keyring-daemon"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: scripts/deps installs it")
    if not os.path.exists("/usr/libexec/at-spi-bus-launcher"):
        sys.exit("at-spi2-core is missing: scripts/deps installs it")
    home = tempfile.mkdtemp(prefix="veko-real-window.")
    read_end, write_end = os.pipe()
    # The server picks a free display itself and writes its number when it accepts clients.
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
                             "-nolisten", "tcp", "-noreset"], pass_fds=(write_end,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    deadline = time.time() + 120
    while not number.endswith(b"\n") and time.time() < deadline:
        ready, _, _ = select.select([read_end], [], [], 1)
        if ready:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
    os.close(read_end)
    if not number.strip():
        xvfb.kill()
        sys.exit("the private X server did not start")
    try:
        config = os.path.join(home, ".config", "veko")
        os.makedirs(config)
        with open(os.path.join(config, "preferences.ini"), "w") as f:
            f.write("[General]\nveko_language=%s\nveko_appearance_theme=%s\n"
                    % (language, "black_default" if theme == "dark" else "default"))
        runtime = os.path.join(home, "runtime")
        os.makedirs(runtime, mode=0o700)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("DBUS_", "QT_", "XDG_", "GNOME_KEYRING"))}
        env.update({"DISPLAY": ":" + number.decode().strip(), "HOME": home, "XDG_RUNTIME_DIR": runtime,
                    "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                    "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
                    "XDG_CACHE_HOME": os.path.join(home, ".cache"), "VEKO_DESKTOP_DATA_DIR": os.path.join(home, "data"),
                    "QT_QPA_PLATFORM": "xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1", "QT_ACCESSIBILITY": "1",
                    "NO_AT_BRIDGE": "0", "PYTHONDONTWRITEBYTECODE": "1", "LANG": "C.UTF-8"})
        inner = subprocess.run(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), "--inner",
                                binary, language, theme, grabs, args.size], env=env)
        return inner.returncode
    finally:
        xvfb.terminate()
        try:
            xvfb.wait(10)
        except subprocess.TimeoutExpired:
            xvfb.kill()
        shutil.rmtree(home, ignore_errors=True)


# ------------------------------------------------------------------------------------------------------
# Inner part: keyring, accessibility bus, the program, the walk.

def inner(argv):
    binary, language, theme, grabs, size = argv[0], argv[1], argv[2], argv[3], argv[4]
    home = os.environ["HOME"]
    os.makedirs(os.path.join(home, ".local", "share", "keyrings"), exist_ok=True)
    keyring = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"veko-real-window",
                             capture_output=True, timeout=60)
    for line in keyring.stdout.decode().splitlines():
        if "=" in line:
            key, value = line.split("=", 1)
            os.environ[key] = value
    bus = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    log = open(os.path.join(home, "veko.log"), "wb")
    veko = None
    try:
        import pyatspi  # noqa: F401  (after the session's variables are set)
        veko = subprocess.Popen([binary], stdout=log, stderr=subprocess.STDOUT, cwd=os.path.dirname(binary))
        walk = Walk(language, theme, grabs, veko, size)
        walk.run()
        for fault in walk.faults:
            print(fault)
        if walk.faults:
            print(f"{len(walk.faults)} faults in {language}/{theme}")
        else:
            print(f"{language}/{theme}: {walk.screens} screens checked, nothing found")
        return 1 if walk.faults else 0
    except Failure as e:
        print(f"{language}/{theme}: {e}")
        log.flush()
        with open(os.path.join(home, "veko.log"), "rb") as f:
            tail = f.read()[-3000:].decode(errors="replace")
        print("program output (end):\n" + tail)
        return 1
    finally:
        if veko:
            veko.terminate()
            try:
                veko.wait(15)
            except subprocess.TimeoutExpired:
                veko.kill()
        bus.terminate()
        for pid_line in keyring.stdout.decode().splitlines():
            if pid_line.startswith("GNOME_KEYRING_PID="):
                try:
                    os.kill(int(pid_line.split("=", 1)[1]), signal.SIGTERM)
                except (ValueError, OSError):
                    pass


class Failure(Exception):
    pass


# ------------------------------------------------------------------------------------------------------
# Texts of each language.

CJK = re.compile(r"[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]+")
WORD = re.compile(r"[A-Za-z]{3,}")
# Latin words a Chinese screen may show: the product's and its parts' names, keys, formats.
ZH_WORDS = {"VEKO", "Veko", "Agent", "English", "Ctrl", "Shift", "Alt", "Esc", "Enter", "Tab", "HTTPS", "MLS", "NFC", "GIF",
            "PNG", "JPG", "JPEG", "MP4", "PDF", "URL", "API", "Key", "Python", "Git", "Linux", "Markdown",
            "local", "demo", "veko"}

WORDS = {
    "zh": {"demo": "体验离线演示", "drawer": "打开个人面板", "back": "返回", "me": "我的"},
    "en": {"demo": "Try the offline demo", "drawer": "Open personal panel", "back": "Back", "me": "Me"},
}
# Rows whose page would end the walk or leave the program (sign-out, deletion), or only hands the pointer
# to the system (file choosers): pressed in their own tests, never here.
SKIP = re.compile(r"退出演示|退出登录|注销|删除|清空|拉黑|Exit demo|Sign out|Log out|Delete|Clear|Block|"
                  r"修改头像|更换头像|Change avatar|Change photo|通话|Call|挂断|Hang up|"
                  r"^发布$|^Publish$|^Post$", re.I)
# Controls that leave the screen they are on: the walk uses them itself.
LEAVES = re.compile(r"^(返回|Back|关闭.*|Close.*|取消|Cancel|我的账号与设置|My account and settings)$")


def demo_content():
    """What the demo's own people wrote (names, messages, posts): content, shown as written in both languages."""
    found = set()
    literal = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
    for name in ("demo_seed.cpp",):
        with open(os.path.join(SOURCE, "app", "core", "demo", name), encoding="utf-8") as f:
            for text in literal.findall(f.read()):
                text = text.replace("\\n", "\n")
                if CJK.search(text) or " " in text or "@" in text:
                    found.add(text)
    return found


def foreign_text(language, text, content):
    """The part of `text` that belongs to the other language, or ""."""
    for piece in sorted(content, key=len, reverse=True):
        text = text.replace(piece, " ")
    if language == "en":
        for run in CJK.findall(text):
            # Full-width punctuation counts too: "Like，3" is read out as Chinese.
            stem = run.strip("\u3000")
            if not stem:
                continue
            # An elided or quoted piece of content keeps a few characters of it.
            if len(stem) >= 4 and any(stem in c for c in content):
                continue
            return run
        return ""
    for word in WORD.findall(text):
        if word not in ZH_WORDS and not any(word in c for c in content):
            return word
    return ""


# ------------------------------------------------------------------------------------------------------
# The screen and the tree.

def grab_screen():
    """The whole private screen as (width, height, rows of RGB bytes)."""
    # One byte a channel: the tool's own default may be two, which would put every box in the wrong place.
    out = subprocess.run(["import", "-silent", "-window", "root", "-depth", "8", "ppm:-"], capture_output=True,
                         timeout=60).stdout
    # P6\n<w> <h>\n<max>\n<data>
    parts = out.split(b"\n", 3)
    if len(parts) < 4 or parts[0] != b"P6" or parts[2] != b"255":
        raise Failure("cannot read the screen")
    w, h = (int(v) for v in parts[1].split())
    data = parts[3]
    return w, h, data


def differing_rows(a, b):
    """The pixel rows that differ between two grabs of the screen."""
    w, h, da = a
    db = b[2]
    if len(da) != len(db):
        return set(range(h))
    stride = w * 3
    return {y for y in range(h) if da[y * stride:(y + 1) * stride] != db[y * stride:(y + 1) * stride]}


def changed_rows(a, b):
    return len(differing_rows(a, b))


def flat(shot, box):
    """True when every pixel of the box has one colour."""
    w, h, data = shot
    x, y, bw, bh = box
    x0, y0, x1, y1 = max(0, x), max(0, y), min(w, x + bw), min(h, y + bh)
    if x1 - x0 < 4 or y1 - y0 < 4:
        return False
    first = data[(y0 * w + x0) * 3:(y0 * w + x0) * 3 + 3]
    line = first * (x1 - x0)
    for yy in range(y0, y1):
        start = (yy * w + x0) * 3
        if data[start:start + (x1 - x0) * 3] != line:
            return False
    return True


class Node:
    """What the walk needs of one accessible node, read once."""

    __slots__ = ("acc", "role", "name", "description", "text", "box", "states", "path")

    def __init__(self, acc, role, name, description, text, box, states, path):
        self.acc, self.role, self.name, self.description = acc, role, name, description
        self.text, self.box, self.states, self.path = text, box, states, path

    def label(self):
        return f"{self.role} '{self.name or self.text[:30]}'"


CONTROLS = {"push button", "toggle button", "check box", "radio button", "combo box", "page tab", "menu item",
            "slider", "spin button", "link", "entry", "password text", "text"}
TEXT_ROLES = {"text", "entry", "password text", "paragraph", "label", "static"}
PAINTED = {"push button", "toggle button", "check box", "radio button", "page tab", "label", "list item",
           "heading", "link", "static", "text"}


def clip(box, limit):
    x, y, w, h = box
    lx, ly, lw, lh = limit
    x0, y0, x1, y1 = max(x, lx), max(y, ly), min(x + w, lx + lw), min(y + h, ly + lh)
    return (x0, y0, max(0, x1 - x0), max(0, y1 - y0))


def read_tree(app):
    import pyatspi
    nodes = []

    def visit(acc, limit, path, depth):
        if acc is None or depth > 80:
            return
        try:
            states = acc.getState()
            if not states.contains(pyatspi.STATE_SHOWING) or not states.contains(pyatspi.STATE_VISIBLE):
                return
            role = acc.getRoleName()
            ext = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            box = clip((ext.x, ext.y, ext.width, ext.height), limit)
            name = acc.name or ""
            description = acc.description or ""
            text = ""
            if role in TEXT_ROLES:
                try:
                    t = acc.queryText()
                    text = t.getText(0, min(t.characterCount, 400)) or ""
                except Exception:
                    pass
            kinds = set()
            for state, word in ((pyatspi.STATE_FOCUSED, "focused"), (pyatspi.STATE_FOCUSABLE, "focusable"),
                                (pyatspi.STATE_ENABLED, "enabled"), (pyatspi.STATE_SELECTED, "selected"),
                                (pyatspi.STATE_CHECKED, "checked"), (pyatspi.STATE_EDITABLE, "editable")):
                if states.contains(state):
                    kinds.add(word)
            count = acc.childCount
        except Exception:
            return
        here = path + (f"{role}:{name}",)
        nodes.append(Node(acc, role, name, description, text, box, kinds, here))
        if box[2] == 0 or box[3] == 0:
            if role not in ("frame", "window", "dialog", "application"):
                return
        inner_limit = box if role not in ("application",) else limit
        for i in range(min(count, 400)):
            try:
                child = acc.getChildAtIndex(i)
            except Exception:
                continue
            visit(child, inner_limit, here, depth + 1)

    for i in range(app.childCount):
        try:
            window = app.getChildAtIndex(i)
        except Exception:
            continue
        visit(window, (0, 0) + SCREEN, (), 0)
    return nodes


def signature(nodes):
    return tuple(sorted((n.role, n.name, n.text[:60], n.box, tuple(sorted(n.states))) for n in nodes))


# ------------------------------------------------------------------------------------------------------
# The walk.

class Walk:
    def __init__(self, language, theme, grabs, process, size=""):
        import pyatspi
        self.pyatspi = pyatspi
        self.language, self.theme, self.grabs, self.process = language, theme, grabs, process
        self.size = size
        self.window_id = "root"
        self.words = WORDS[language]
        self.content = demo_content()
        self.faults = []
        self.seen = set()
        self.alive_names = set()
        self.screens = 0
        self.app = None

    # -- basics

    def alive(self):
        if self.process.poll() is not None:
            raise Failure(f"the program ended (exit {self.process.returncode})")

    def find_app(self, timeout=120):
        end = time.time() + timeout
        while time.time() < end:
            self.alive()
            try:
                for a in self.pyatspi.Registry.getDesktop(0):
                    if a is not None and (a.name or "").lower() == "veko":
                        return a
            except Exception:
                pass
            time.sleep(0.3)
        raise Failure("the program never showed up on the accessibility bus")

    def nodes(self):
        self.alive()
        return read_tree(self.app)

    def wait(self, test, timeout=60, what="the screen"):
        end = time.time() + timeout
        while time.time() < end:
            found = test(self.nodes())
            if found:
                return found
            time.sleep(0.25)
        raise Failure(f"waited {timeout}s for {what}")

    def find(self, nodes, name, roles=None, exact=True):
        for n in nodes:
            if (n.name == name if exact else name in n.name) and (roles is None or n.role in roles):
                return n
        return None

    def settle(self, timeout=40):
        """Waits until the screen stays the same for a moment (fades, lazy rows and pages done), then reads
        the tree. A few changing rows (a text cursor blinking, a spinner) do not count as change."""
        end = time.time() + timeout
        last = grab_screen()
        calm_since = None
        while time.time() < end:
            time.sleep(0.25)
            shot = grab_screen()
            if changed_rows(last, shot) <= 40:
                if calm_since is None:
                    calm_since = time.time()
                if time.time() - calm_since >= 0.5:
                    return self.nodes(), shot
            else:
                calm_since = None
            last = shot
        return self.nodes(), grab_screen()

    def press(self, node):
        try:
            action = node.acc.queryAction()
            for i in range(action.nActions):
                if action.getName(i).lower() in ("press", "click", "activate", "toggle", "showmenu"):
                    action.doAction(i)
                    return
        except Exception:
            pass
        x, y, w, h = node.box
        subprocess.run(["xdotool", "mousemove", str(x + w // 2), str(y + h // 2), "click", "1"], timeout=30)

    def key(self, *keys):
        subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], timeout=30)

    def focus_window(self):
        """There is no window manager: the window gets the keyboard (and its size) by hand."""
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."], capture_output=True,
                             text=True, timeout=30).stdout.split()
        for wid in out:
            self.window_id = wid
            if self.size:
                w, h = self.size.split("x")
                subprocess.run(["xdotool", "windowsize", "--sync", wid, w, h], timeout=30)
            subprocess.run(["xdotool", "windowfocus", "--sync", wid], timeout=30)
            return

    def focused(self, nodes):
        found = [n for n in nodes if "focused" in n.states]
        return found[-1] if found else None

    # -- the checks of one screen

    def check(self, where, nodes=None, shot=None):
        if nodes is None:
            nodes, shot = self.settle()
        self.screens += 1
        if self.grabs:
            os.makedirs(self.grabs, exist_ok=True)
            slug = re.sub(r"[^\w]+", "-", where).strip("-")
            size = f"-{self.size}" if self.size else ""
            subprocess.run(["import", "-silent", "-window", self.window_id,
                            os.path.join(self.grabs, f"{self.language}-{self.theme}{size}-{slug}.png")], timeout=60)
        blank = []
        for n in nodes:
            x, y, w, h = n.box
            if w < 6 or h < 6:
                continue
            shown = n.name or n.text
            field = n.role in ("text", "entry", "password text") and "editable" in n.states
            if (field and not n.name) or (n.role in CONTROLS and not field and n.role != "text" and not n.name
                                          and not n.text):
                self.fault(where, "unnamed", f"{n.role} at {x},{y} {w}x{h} under {' > '.join(n.path[-3:-1])}")
            if n.role in PAINTED and shown.strip() and flat(shot, n.box):
                blank.append(n)
            for kind, value in (("name", n.name), ("description", n.description), ("text", n.text)):
                odd = foreign_text(self.language, value, self.content) if value else ""
                if odd:
                    self.fault(where, "language", f"{n.role} {kind} {value[:60]!r} ({odd!r})")
        if blank:
            listed = ", ".join(b.label() for b in blank[:6])
            self.fault(where, "blank", f"{len(blank)} rows on screen paint nothing: {listed}")
        return nodes

    def fault(self, where, kind, what):
        line = f"[{self.language} {self.theme}] {where}: {kind}: {what}"
        if line not in self.seen:
            self.seen.add(line)
            self.faults.append(line)

    def windows(self):
        count = 0
        try:
            for i in range(self.app.childCount):
                w = self.app.getChildAtIndex(i)
                if w is not None and w.getState().contains(self.pyatspi.STATE_SHOWING):
                    count += 1
        except Exception:
            pass
        return count

    def check_dead(self, where, nodes, home=None):
        """Presses each small icon control of the screen once; one that changes nothing at all is dead.

        Only icon-sized buttons: the controls whose purpose a user cannot read from a text, and the kind that
        did nothing (the search fields' magnifiers). Controls that leave the screen (back, close) are left
        out; so is a control already seen working elsewhere under the same name."""
        candidates = [n for n in nodes if n.role in ("push button", "toggle button") and "enabled" in n.states
                      and 0 < n.box[2] <= 56 and 0 < n.box[3] <= 56 and n.name not in self.alive_names
                      and not SKIP.search(n.name) and not LEAVES.search(n.name)
                      and n.name not in (self.words["drawer"],)]
        for candidate in candidates[:10]:
            before_nodes, before_shot = self.settle(timeout=15)
            now = next((n for n in before_nodes if n.path == candidate.path and n.box == candidate.box), None)
            if now is None:
                continue
            before_windows = self.windows()
            before_sig = signature(before_nodes)
            # Rows that change by themselves (a blinking text cursor, a spinner) say nothing of the press.
            noise = set()
            for _ in range(3):
                time.sleep(0.4)
                noise |= differing_rows(before_shot, grab_screen())
            self.press(now)

            def moved():
                return bool(differing_rows(before_shot, grab_screen()) - noise) or self.windows() != before_windows

            changed = False
            end = time.time() + 4
            while time.time() < end and not changed:
                time.sleep(0.3)
                changed = moved()
            if not changed:
                # A loaded machine may take longer: look once more, at the tree too, before calling it dead.
                time.sleep(2)
                changed = moved() or signature(self.nodes()) != before_sig
            if not changed:
                self.fault(where, "dead", f"{now.label()} at {now.box[0]},{now.box[1]} does nothing when pressed")
                continue
            if now.name:
                self.alive_names.add(now.name)
            self.restore(now, before_nodes, before_windows, home)

    def restore(self, pressed, before_nodes, windows, home):
        """Back to the screen the press left: a new window (menu, dialog) or a layer over the screen (a page,
        a sheet) goes with Escape, else with its own back or close control; a change in place (a like)
        stays."""
        before = {n.path for n in before_nodes}
        for attempt in range(4):
            nodes, _ = self.settle(timeout=15)
            added = [n for n in nodes if n.path not in before and (n.name or n.text)]
            if self.windows() <= windows and len(added) < 4 and any(n.path == pressed.path for n in nodes):
                return
            if self.windows() > windows or attempt == 0:
                self.key("Escape")
                continue
            leave = [n for n in added if n.role == "push button" and LEAVES.search(n.name)]
            if leave:
                self.press(leave[-1])
            elif home:
                home()

    # -- pages opened from rows

    def open_by_keyboard(self, opener):
        """Gives the row the keyboard and presses Space. "page" when a page came over the screen, "changed"
        when something else answered (a dialog, a message, a switch), None when nothing did."""
        _, before_shot = self.settle(timeout=15)
        windows = self.windows()
        try:
            opener.acc.queryComponent().grabFocus()
        except Exception:
            pass
        try:
            self.wait(lambda ns: any(n.path == opener.path and "focused" in n.states for n in ns), timeout=10,
                      what="the row to take the keyboard")
            self.key("space")
        except Failure:
            self.press(opener)
        end = time.time() + 20
        changed = False
        while time.time() < end:
            nodes = self.nodes()
            if not any(n.path == opener.path for n in nodes) or any(
                    n.name == self.words["back"] and n.role == "push button" and n.path[:-1] != opener.path[:-1]
                    for n in nodes):
                return "page"
            changed = changed or self.windows() != windows or changed_rows(before_shot, grab_screen()) > 40
            if changed and time.time() > end - 15:
                break
            time.sleep(0.3)
        if self.windows() > windows:
            self.key("Escape")
        return "changed" if changed else None

    def close_answer(self, where, title, path, before):
        """A row that answered in place with a dialog over the screen: Escape closes it and the keyboard is
        back on the row. A dialog left open would sit over every later screen of the walk."""
        nodes, shot = self.settle(timeout=15)
        answer = [n for n in nodes if n.path not in before and n.role == "push button" and n.name]
        if not answer:
            return
        self.check(where, nodes, shot)
        self.key("Escape")
        paths = {n.path for n in answer}
        try:
            nodes = self.wait(lambda ns: not any(n.path in paths for n in ns) and ns, timeout=15,
                              what="the dialog to close")
        except Failure:
            self.fault(where, "focus", "Escape does not close the dialog")
            return
        nodes, _ = self.settle(timeout=15)
        focus = self.focused(nodes)
        if focus is None or not (focus.name == title or focus.path == path):
            self.fault(where, "focus", f"after the dialog closes, the keyboard is on "
                                       f"{focus.label() if focus else 'nothing'}, not on the row '{title}'")

    def close_page(self, where):
        nodes, _ = self.settle(timeout=20)
        back = [n for n in nodes if n.name == self.words["back"] and n.role == "push button"]
        if back:
            self.press(back[-1])
        else:
            self.key("Escape")

    def visit_rows(self, where, rows, reopen):
        """Opens each row's page from the keyboard, checks it, closes it and looks where the keyboard went."""
        for title, path in rows:
            reopen()
            nodes, _ = self.settle()
            opener = next((n for n in nodes if n.path == path), None)
            if opener is None:
                opener = next((n for n in nodes if n.name == title and n.role in CONTROLS | {"list item"}), None)
            if opener is None:
                self.fault(where, "dead", f"row '{title}' is gone after coming back")
                continue
            before = {n.path for n in nodes}
            opened = self.open_by_keyboard(opener)
            if opened is None:
                self.fault(f"{where} › {title}", "dead", "pressing the row changes nothing")
            if opened == "changed":
                self.close_answer(f"{where} › {title}", title, path, before)
            if opened != "page":
                continue
            page = f"{where} › {title}"
            nodes = self.check(page)
            self.check_dead(page, nodes)
            self.close_page(page)
            try:
                nodes = self.wait(lambda ns: [n for n in ns if n.path == path or n.name == title] and ns,
                                  timeout=30, what="the row to come back")
            except Failure:
                self.fault(page, "focus", "closing the page never brings its row back")
                continue
            nodes, _ = self.settle(timeout=15)
            focus = self.focused(nodes)
            if focus is None or not (focus.name == title or focus.path == path):
                self.fault(page, "focus", f"after closing, the keyboard is on "
                                          f"{focus.label() if focus else 'nothing'}, not on the row '{title}'")

    # -- the whole walk

    def run(self):
        self.app = self.find_app()
        nodes = self.wait(lambda ns: self.find(ns, self.words["demo"]) and ns, timeout=120,
                          what=f"the sign-in screen's '{self.words['demo']}'")
        self.check("sign-in")
        self.press(self.find(self.nodes(), self.words["demo"]))
        # The home opens on the chats; the personal panel's opener is on the world feed's bar, so the rail's
        # last destination says the home is there.
        self.wait(lambda ns: self.find(ns, self.words["me"], roles=("page tab",)), timeout=120,
                  what="the home screens")
        self.focus_window()
        tabs = []
        for index in range(1, 6):
            self.key(f"ctrl+{index}")
            nodes, shot = self.settle()
            selected = [n for n in nodes if n.role in ("page tab", "push button") and n.description
                        and "focused" not in n.states and n.box[0] < 200]
            title = f"tab {index}"
            tabs.append(title)
            self.check(title, nodes, shot)
            self.check_dead(title, nodes, home=lambda i=index: self.key(f"ctrl+{i}"))
            self.key(f"ctrl+{index}")
        self.walk_me_tab()
        self.walk_drawer()

    def me_tab_rows(self, nodes):
        rows = []
        for n in nodes:
            if n.role != "push button" or not n.name or SKIP.search(n.name):
                continue
            if n.box[0] < 120 or n.box[2] < 200:  # the rail's and the small icon controls are no rows
                continue
            rows.append((n.name, n.path))
        return rows

    def walk_me_tab(self):
        def reopen():
            self.key("ctrl+5")

        reopen()
        nodes, _ = self.settle()
        seen, rows = set(), []
        # The tab is taller than the screen: page down until no new rows come.
        for _ in range(8):
            for title, path in self.me_tab_rows(nodes):
                if title not in seen:
                    seen.add(title)
                    rows.append((title, path))
            before = signature(nodes)
            self.key("Next")
            nodes, shot = self.settle(timeout=15)
            if signature(nodes) == before:
                break
            self.check("me tab (scrolled)", nodes, shot)
        self.visit_rows("me tab", rows, reopen)

    def walk_drawer(self):
        """The personal panel: opened from the keyboard, checked, closed with Escape (the keyboard goes back to
        its opener); then each of its rows: the page it opens is checked and closed, and the keyboard is back
        on the panel's opener."""
        self.key("ctrl+1")
        nodes, _ = self.settle()
        opener = self.find(nodes, self.words["drawer"])
        if opener is None:
            self.fault("personal panel", "dead", "no control opens the personal panel")
            return
        before = {n.path for n in nodes}
        if self.open_by_keyboard(opener) is None:
            self.fault("personal panel", "dead", "its opener opens nothing")
            return
        nodes, shot = self.settle()
        self.check("personal panel", nodes, shot)
        rows = [(n.name, n.path) for n in nodes if n.path not in before and n.role == "push button" and n.name
                and n.box[2] >= 120 and not SKIP.search(n.name) and not LEAVES.search(n.name)]
        paths = {p for _, p in rows}
        self.key("Escape")
        try:
            self.wait(lambda ns: not any(n.path in paths for n in ns), timeout=15, what="the panel to close")
            self.expect_focus("personal panel", self.words["drawer"], "Escape")
        except Failure:
            self.fault("personal panel", "focus", "Escape does not close the panel")
        for title, path in rows:
            self.restore_home()
            self.key("ctrl+1")
            nodes, _ = self.settle()
            opener = self.find(nodes, self.words["drawer"])
            if opener is None or self.open_by_keyboard(opener) is None:
                self.fault("personal panel", "dead", "its opener does not open it again")
                return
            try:
                nodes = self.wait(lambda ns: [n for n in ns if n.path == path] and ns, timeout=30,
                                  what="the panel's row")
            except Failure:
                self.fault("personal panel", "dead", f"row '{title}' is gone after opening the panel again")
                continue
            row = next(n for n in nodes if n.path == path)
            self.press(row)
            try:
                self.wait(lambda ns: not any(n.path == path for n in ns), timeout=30, what="the row's page")
            except Failure:
                self.fault(f"personal panel › {title}", "dead", "pressing the row opens nothing")
                self.key("Escape")
                continue
            page = f"personal panel › {title}"
            nodes = self.check(page)
            self.check_dead(page, nodes)
            # A row that switched the tab leaves nothing to close.
            if any(n.name == self.words["back"] and n.role == "push button" for n in nodes):
                self.close_page(page)
                self.expect_focus(page, self.words["drawer"], "closing the page")

    def expect_focus(self, where, name, after):
        try:
            self.wait(lambda ns: self.find(ns, name), timeout=20, what=f"'{name}' to come back")
        except Failure:
            self.fault(where, "focus", f"after {after}, '{name}' does not come back")
            return
        nodes, _ = self.settle(timeout=15)
        focus = self.focused(nodes)
        if focus is None or focus.name != name:
            self.fault(where, "focus", f"after {after} the keyboard is on "
                                       f"{focus.label() if focus else 'nothing'}, not on '{name}'")

    def restore_home(self):
        for _ in range(3):
            nodes, _ = self.settle(timeout=15)
            if self.find(nodes, self.words["drawer"]):
                return
            back = [n for n in nodes if n.name == self.words["back"] and n.role == "push button"]
            if back:
                self.press(back[-1])
            else:
                self.key("Escape")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--inner":
        sys.exit(inner(sys.argv[2:]))
    sys.exit(outer(sys.argv[1:]))
