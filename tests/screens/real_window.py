#!/usr/bin/python3
"""The built program in a real window, walked as a new user walks it.

    real_window.py <Veko binary> <zh|en> <light|dark> [--part all|tabs|me|actions|keys] [--size WxH] [--grabs folder]

Starts the program under a private X server with its own D-Bus session, keyring and accessibility bus,
enters the offline demo and visits every tab, the pages the me tab opens and the pages the personal panel
opens, and does from the keyboard what a new user does first on the world feed (--part tabs: the tabs and
the personal panel; --part me: the me tab's pages; --part actions: a like, an unlike and a bookmark, a post
opened and left, the reply box, the personal panel's Tab and Escape, the composer, the notification center
and its report tickets; --part keys: a message sent and the keyboard left in the composer, a message reached
from the keyboard and its actions opened with Shift+F10 and the Menu key, the chat left with the keyboard back
on its row, Tab round the scrolled me tab back to its top, and a live switch to the largest text size and to
the other language from the keyboard; the suite runs the parts side by side). On each screen it reads the accessibility
tree and the pixels on the screen, and reports:

  blank      a named row or control on screen whose box paints one flat colour (drawn nothing)
  unnamed    a control (button, box, tab, field) a screen reader meets without a name
  dead       a small icon control that changes nothing at all when pressed, or a key that does nothing
             where a user expects it to act (Enter on a post, Space on a like)
  language   shown text, an accessible name or description in the other language
  focus      after a page opened from a row or control closes, the keyboard is not back on it; after an
             action, the keyboard left its control; Tab leaves the open personal panel
  collapse   after a like or a bookmark, the post card shrinks or its author, text and actions overlap
  error      a screen the demo opens for a new user shows an error line, or an error beside an empty state
  size       after a live change to the largest text size, a message standing kept its old size
  cut        a text field too small for its text: its blinking cursor, which spans a line, shows cut (so
             are its text and placeholder), or a typed line reaches past its box

The program's own offscreen grabs cannot see these: fades, focus and real event order differ there.
Every wait is for an event (a node showing, the tree and screen settling), bounded by a generous limit,
so a loaded machine makes it slower, not wrong.
"""
import ctypes
import ctypes.util
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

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
    parser.add_argument("--part", default="all", choices=("all", "tabs", "me", "actions", "keys"))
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
        # The stock session bus leaves its socket in /tmp; this walk's bus lives in its runtime folder.
        bus_config = os.path.join(runtime, "session-bus.conf")
        with open("/usr/share/dbus-1/session.conf") as stock, open(bus_config, "w") as f:
            f.write(stock.read().replace("<listen>unix:tmpdir=/tmp</listen>",
                                         "<listen>unix:dir=%s</listen>" % runtime))
        inner = subprocess.run(["dbus-run-session", "--config-file=" + bus_config, "--", sys.executable, os.path.abspath(__file__), "--inner",
                                binary, language, theme, grabs, args.size, args.part], env=env)
        if inner.returncode != 0:
            return inner.returncode
        # Whatever the program wrote for itself during the walk is the user's alone (files 0600, folders
        # 0700); the folders made above for the home are this script's and are not judged.
        scan = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check-private-files")
        return subprocess.run([scan, env["XDG_CONFIG_HOME"], env["XDG_DATA_HOME"], env["XDG_CACHE_HOME"],
                               env["VEKO_DESKTOP_DATA_DIR"]]).returncode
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
    binary, language, theme, grabs, size, part = argv[0], argv[1], argv[2], argv[3], argv[4], argv[5]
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
        veko = subprocess.Popen([binary], stdout=log, stderr=subprocess.STDOUT, cwd=os.path.dirname(binary))
        walk = Walk(language, theme, grabs, veko, size, part)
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
# Latin words a Chinese screen may show: the product's and its parts' names, keys, formats, units, the names
# of the model services one can sign in to.
ZH_WORDS = {"VEKO", "Veko", "Agent", "English", "Ctrl", "Shift", "Alt", "Esc", "Enter", "Tab", "HTTPS", "MLS", "NFC", "GIF",
            "PNG", "JPG", "JPEG", "MP4", "PDF", "URL", "API", "Key", "Python", "Git", "Linux", "Markdown",
            "local", "demo", "veko", "KiB", "MiB", "GiB", "DeepSeek", "OpenAI"}

WORDS = {
    "zh": {"demo": "体验离线演示", "drawer": "打开个人面板", "back": "返回", "me": "我的", "compose": "发布动态",
           "tickets": "举报工单", "reply field": "发布你的回复", "composer": "发消息…", "copy": "复制",
           "general": "通用设置", "largest": "特大", "other language": "English",
           "own language": "简体中文", "sign in": "登录", "bad email": "请输入有效邮箱", "chats tile": "已建立会话",
           "edit name": "编辑昵称"},
    "en": {"demo": "Try the offline demo", "drawer": "Open personal panel", "back": "Back", "me": "Me",
           "compose": "Publish post", "tickets": "Report tickets", "reply field": "Post your reply",
           "composer": "Message…", "copy": "Copy", "general": "General settings", "largest": "Extra large",
           "other language": "Simplified Chinese", "own language": "English", "sign in": "Log in",
           "bad email": "Enter a valid email", "chats tile": "Chat started",
           "edit name": "Edit name"},
}
# The names of a post card and its controls; a count follows the spoken comma.
NAMES = {
    "zh": {"post": re.compile(r"^.+的动态$"), "author": re.compile(r"^查看.+的主页$"),
           "like": re.compile(r"^点赞(，\d+)?$"), "unlike": re.compile(r"^取消点赞(，\d+)?$"),
           "bookmark": re.compile(r"^收藏动态$"), "unbookmark": re.compile(r"^取消收藏$"),
           "reply": re.compile(r"^回复(，\d+)?$"), "bell": re.compile(r"^通知管理(，\d+)?$")},
    "en": {"post": re.compile(r"^.+'s post$"), "author": re.compile(r"^View .+'s profile$"),
           "like": re.compile(r"^Like(, \d+)?$"), "unlike": re.compile(r"^Unlike(, \d+)?$"),
           "bookmark": re.compile(r"^Add post to favourites$"), "unbookmark": re.compile(r"^Remove from favourites$"),
           "reply": re.compile(r"^Reply(, \d+)?$"), "bell": re.compile(r"^Notifications(, \d+)?$")},
}
# A line saying something failed, and a list's empty state, in either language.
ERROR_LINE = re.compile(r"失败|出错|错误|无法|需要连接服务|\bfail|\berror|could not|couldn't|cannot|can't|unable|"
                        r"needs a connection", re.I)
EMPTY_LINE = re.compile(r"还没有|暂无|^No .*(yet|tickets)", re.I)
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

class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class Shot:
    """One picture of the whole screen: `stride` bytes a row, 4 bytes a pixel (blue, green, red, zero)."""

    __slots__ = ("w", "h", "stride", "data")

    def __init__(self, w, h, stride, data):
        self.w, self.h, self.stride, self.data = w, h, stride, data

    def row(self, y):
        return self.data[y * self.stride:(y + 1) * self.stride]

    def png(self, path, box):
        """Writes the box of the picture as a PNG."""
        x, y, w, h = clip(box, (0, 0, self.w, self.h))
        rows = []
        for yy in range(y, y + h):
            line = self.data[yy * self.stride + x * 4:yy * self.stride + (x + w) * 4]
            rgb = bytearray(w * 3)
            rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
            rows.append(b"\0" + bytes(rgb))

        def chunk(kind, body):
            return (struct.pack(">I", len(body)) + kind + body
                    + struct.pack(">I", zlib.crc32(kind + body) & 0xffffffff))

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                    + chunk(b"IDAT", zlib.compress(b"".join(rows), 3)) + chunk(b"IEND", b""))


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class _ShmSegment(ctypes.Structure):
    _fields_ = [("shmseg", ctypes.c_ulong), ("shmid", ctypes.c_int), ("shmaddr", ctypes.c_void_p),
                ("readOnly", ctypes.c_int)]


_X_ERRORS = []
_X_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(
    lambda display, event: _X_ERRORS.append(event) or 0)


class Screen:
    """The private X server's screen, read straight from the server, so waits can look often without loading
    the machine (a picture tool started each time took most of a second). The server writes the picture into
    memory shared with it: sent over its socket instead, each picture cost both sides a copy of the whole
    screen, and on a loaded machine a wait's pictures took more time than the program's answers."""

    def __init__(self):
        x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XGetImage.restype = ctypes.POINTER(_XImage)
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XSetErrorHandler.argtypes = [ctypes.c_void_p]
        x11.XSetErrorHandler.restype = ctypes.c_void_p
        self.x11 = x11
        # An error the server reports fails the read in hand instead of ending the whole walk.
        x11.XSetErrorHandler(ctypes.cast(_X_ERROR_HANDLER, ctypes.c_void_p))
        self.display = x11.XOpenDisplay(None)
        if not self.display:
            raise Failure("cannot open the private X server")
        self.root = x11.XDefaultRootWindow(self.display)
        self.shared = None
        self.last = None
        try:
            self.shared = self._share()
        except (OSError, AttributeError):
            self.shared = None

    def _share(self):
        """The picture the server fills in shared memory, or None where it cannot share (then it is sent)."""
        ext = ctypes.cdll.LoadLibrary(ctypes.util.find_library("Xext") or "libXext.so.6")
        libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)
        x11 = self.x11
        ext.XShmQueryExtension.argtypes = [ctypes.c_void_p]
        if not ext.XShmQueryExtension(self.display):
            return None
        x11.XDefaultVisual.restype = ctypes.c_void_p
        x11.XDefaultVisual.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XDefaultDepth.argtypes = [ctypes.c_void_p, ctypes.c_int]
        ext.XShmCreateImage.restype = ctypes.POINTER(_XImage)
        ext.XShmCreateImage.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                        ctypes.c_void_p, ctypes.POINTER(_ShmSegment), ctypes.c_uint, ctypes.c_uint]
        ext.XShmAttach.argtypes = [ctypes.c_void_p, ctypes.POINTER(_ShmSegment)]
        ext.XShmGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XImage), ctypes.c_int,
                                     ctypes.c_int, ctypes.c_ulong]
        libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
        libc.shmat.restype = ctypes.c_void_p
        libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
        libc.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
        segment = _ShmSegment()
        image = ext.XShmCreateImage(self.display, x11.XDefaultVisual(self.display, 0),
                                    x11.XDefaultDepth(self.display, 0), 2, None, ctypes.byref(segment),
                                    SCREEN[0], SCREEN[1])
        if not image or image.contents.bits_per_pixel != 32:
            return None
        size = image.contents.bytes_per_line * image.contents.height
        segment.shmid = libc.shmget(0, size, 0o1600)  # private, created, read and write for this user
        if segment.shmid < 0:
            return None
        address = libc.shmat(segment.shmid, None, 0)
        if address in (None, ctypes.c_void_p(-1).value):
            libc.shmctl(segment.shmid, 0, None)
            return None
        segment.shmaddr = address
        segment.readOnly = 0
        image.contents.data = address
        del _X_ERRORS[:]
        attached = ext.XShmAttach(self.display, ctypes.byref(segment))
        x11.XSync(self.display, 0)
        # Once both sides hold it, the segment goes with the last of them, however the walk ends.
        libc.shmctl(segment.shmid, 0, None)
        if not attached or _X_ERRORS:
            return None
        libc.memcmp.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
        self.ext, self.segment, self.libc = ext, segment, libc
        return image

    def viewable_windows(self):
        """How many windows are viewable (mapped, and all they lie in mapped), the root among them, as `xdotool
        search --onlyvisible --name ""` counts them: asked on this connection instead of a process started
        each time a wait looks."""
        x11 = self.x11
        if not hasattr(self, "attributes"):
            x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                       ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                       ctypes.POINTER(ctypes.c_uint)]
            x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_XWindowAttributes)]
            x11.XFree.argtypes = [ctypes.c_void_p]
            self.attributes = _XWindowAttributes()
        del _X_ERRORS[:]
        count, stack = 0, [self.root]
        while stack:
            window = stack.pop()
            if x11.XGetWindowAttributes(self.display, window, ctypes.byref(self.attributes)) \
                    and self.attributes.map_state == 2:  # IsViewable
                count += 1
            root, parent = ctypes.c_ulong(), ctypes.c_ulong()
            children, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
            # A window gone meanwhile has no children to count.
            if not x11.XQueryTree(self.display, window, ctypes.byref(root), ctypes.byref(parent),
                                  ctypes.byref(children), ctypes.byref(n)):
                continue
            found = [children[i] for i in range(n.value)]
            if children:
                x11.XFree(children)
            stack.extend(found)
        return count

    def grab(self):
        del _X_ERRORS[:]
        if self.shared is not None:
            # Only the 24 colour planes: the server leaves the fourth byte of each pixel zero then.
            if self.ext.XShmGetImage(self.display, self.root, self.shared, 0, 0, 0xFFFFFF) and not _X_ERRORS:
                i = self.shared.contents
                size = i.bytes_per_line * i.height
                # Most looks of a wait find the screen as it was: the picture before serves again, uncopied.
                last = self.last
                if last is not None and len(last.data) == size and self.libc.memcmp(i.data, last.data, size) == 0:
                    return last
                self.last = Shot(i.width, i.height, i.bytes_per_line, ctypes.string_at(i.data, size))
                return self.last
            raise Failure("cannot read the screen")
        image = self.x11.XGetImage(self.display, self.root, 0, 0, SCREEN[0], SCREEN[1], 0xFFFFFF, 2)
        if not image or _X_ERRORS:
            raise Failure("cannot read the screen")
        i = image.contents
        if i.bits_per_pixel != 32:
            self.x11.XDestroyImage(image)
            raise Failure(f"the screen has {i.bits_per_pixel} bits a pixel, 32 expected")
        shot = Shot(i.width, i.height, i.bytes_per_line, ctypes.string_at(i.data, i.bytes_per_line * i.height))
        self.x11.XDestroyImage(image)
        return shot


_screen = None


def grab_screen():
    global _screen
    if _screen is None:
        _screen = Screen()
    return _screen.grab()


def differing_rows(a, b):
    """The pixel rows that differ between two grabs of the screen."""
    if len(a.data) != len(b.data):
        return set(range(a.h))
    # Most looks of a wait find the screen as it was: one comparison of the whole says so.
    if a is b or a.data == b.data:
        return set()
    return {y for y in range(a.h) if a.row(y) != b.row(y)}


def changed_rows(a, b):
    return len(differing_rows(a, b))


def flat(shot, box):
    """True when every pixel of the box has one colour."""
    x, y, bw, bh = box
    x0, y0, x1, y1 = max(0, x), max(0, y), min(shot.w, x + bw), min(shot.h, y + bh)
    if x1 - x0 < 4 or y1 - y0 < 4:
        return False
    first = shot.data[y0 * shot.stride + x0 * 4:y0 * shot.stride + x0 * 4 + 4]
    line = first * (x1 - x0)
    for yy in range(y0, y1):
        start = yy * shot.stride + x0 * 4
        if shot.data[start:start + (x1 - x0) * 4] != line:
            return False
    return True


class Node:
    """What the walk needs of one accessible node, read once."""

    __slots__ = ("acc", "role", "name", "description", "text", "box", "states", "path", "cut")

    def __init__(self, acc, role, name, description, text, box, states, path, cut=False):
        self.acc, self.role, self.name, self.description = acc, role, name, description
        self.text, self.box, self.states, self.path = text, box, states, path
        # `box` is the part shown inside what holds the node; cut: its middle lies outside it.
        self.cut = cut

    def label(self):
        return f"{self.role} '{self.name or self.text[:30]}'"


CONTROLS = {"push button", "toggle button", "check box", "radio button", "combo box", "page tab", "menu item",
            "slider", "spin button", "link", "entry", "password text", "text"}
TEXT_ROLES = {"text", "entry", "password text", "paragraph", "label", "static"}
PAINTED = {"push button", "toggle button", "check box", "radio button", "page tab", "label", "list item",
           "heading", "link", "static", "text"}


ATSPI = "org.a11y.atspi."
NULL_NODE = "/org/a11y/atspi/null"


def _offset_size(size):
    return 0 if size == 0 else 1 if size <= 0xff else 2 if size <= 0xffff else 4 if size <= 0xffffffff else 8


def _references(data):
    """(so) pairs of a serialised array of them: each element a string and an object path, the string's end
    framed at the element's end, the elements' ends framed at the array's end (GVariant's serialisation)."""
    size = len(data)
    if not size:
        return []
    z = _offset_size(size)
    last = int.from_bytes(data[-z:], "little")
    count = (size - last) // z
    if last > size or (size - last) % z:
        raise ValueError("not an array of references")
    found, start = [], 0
    for i in range(count):
        end = int.from_bytes(data[last + i * z:last + (i + 1) * z], "little")
        element = data[start:end]
        y = _offset_size(len(element))
        split = int.from_bytes(element[-y:], "little")
        found.append((element[:split - 1].decode(), element[split:len(element) - y - 1].decode()))
        start = end
    return found


def _variant(data):
    cut = data.rindex(b"\0")
    kind, value = data[cut + 1:], data[:cut]
    if kind == b"s":
        return value[:-1].decode()
    if kind == b"i":
        return struct.unpack("=i", value)[0]
    raise ValueError("a variant of another type")


# The answers a read gets, read straight from their bytes: the general unpacking, in Python, cost a read more
# than the program took to answer. A state set is 32-bit words; a box four numbers; a role one.
ANSWER_READERS = {"(au)": lambda data: struct.unpack(f"={len(data) // 4}I", data),
                  "((iiii))": lambda data: struct.unpack("=4i", data),
                  "(u)": lambda data: struct.unpack("=I", data)[0],
                  "(s)": lambda data: data[:-1].decode(),
                  "(v)": _variant,
                  "(a(so))": _references}
# A question the program has not answered by then counts as not answered (the node is left out): generous,
# for a program on a loaded machine.
A11Y_TIMEOUT_MS = 60000


def clip(box, limit):
    x, y, w, h = box
    lx, ly, lw, lh = limit
    x0, y0, x1, y1 = max(x, lx), max(y, ly), min(x + w, lx + lw), min(y + h, ly + lh)
    return (x0, y0, max(0, x1 - x0), max(0, y1 - y0))


def misses_middle(box, whole):
    """Whether the part `box` shown of `whole` leaves out its middle, where a label draws its line: a row
    cut a little by the view's edge still shows its text and must still paint it."""
    x, y, w, h = whole
    mx, my = x + w // 2, y + h // 2
    return not (box[0] <= mx < box[0] + box[2] and box[1] <= my < box[1] + box[3])


class Ref:
    """Where a node lives on the accessibility bus."""

    __slots__ = ("bus", "path")

    def __init__(self, bus, path):
        self.bus, self.path = bus, path


class A11y:
    """The accessibility bus, spoken to directly. A read of the tree asks about a node's state, role, box,
    name, description and children at once, and about every node it has found while the answers to the
    others are on their way: the program answers them in one go. Asked one question at a time (as the
    accessibility client library does), a read took the program, the bus and the walk a round of the
    event loop each, some 600 a screen: most of a second on a loaded machine, and most of a walk's CPU."""

    def __init__(self):
        import gi
        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi, Gio, GLib
        self.Gio, self.GLib = Gio, GLib
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                    GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, A11Y_TIMEOUT_MS,
                                    None).unpack()[0]
        self.connection = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.context = GLib.MainContext.default()
        self.pending = 0
        self.questions = {"screen": GLib.Variant("(u)", (0,))}
        # The names the accessibility client library gives roles and states (the program's own role names
        # differ: "graphic" for "image").
        self.roles = {}
        for number in range(256):
            try:
                self.roles[number] = Atspi.role_get_name(Atspi.Role(number))
            except (ValueError, TypeError):
                pass
        self.showing = (int(Atspi.StateType.SHOWING), int(Atspi.StateType.VISIBLE))
        self.kinds = tuple((word, int(getattr(Atspi.StateType, word.upper())))
                           for word in ("focused", "focusable", "enabled", "selected", "checked", "editable"))

    def call(self, ref, interface, method, args=None):
        """One question, answered before it returns; a GLib.Error when the node cannot answer."""
        return self.connection.call_sync(ref.bus, ref.path, interface, method, args, None,
                                         self.Gio.DBusCallFlags.NONE, A11Y_TIMEOUT_MS, None).unpack()

    def property_question(self, interface, name):
        """The arguments asking for a property: made once, as a read asks for the same few of every node."""
        key = (interface, name)
        if key not in self.questions:
            self.questions[key] = self.GLib.Variant("(ss)", (ATSPI + interface, name))
        return self.questions[key]

    def get(self, ref, interface, name):
        return self.call(ref, "org.freedesktop.DBus.Properties", "Get", self.property_question(interface, name))[0]

    def ask(self, ref, interface, method, args, then):
        """One question sent now; `then` gets its answer, or None, while read_tree waits for all."""
        def answered(connection, result, _):
            self.pending -= 1
            try:
                reply = connection.call_finish(result)
                reader = ANSWER_READERS.get(reply.get_type_string())
                try:
                    value = reader(reply.get_data_as_bytes().get_data()) if reader else reply.unpack()[0]
                except (ValueError, struct.error):
                    value = reply.unpack()[0]
            except self.GLib.Error:
                value = None
            then(value)

        self.pending += 1
        self.connection.call(ref.bus, ref.path, interface, method, args, None, self.Gio.DBusCallFlags.NONE,
                             A11Y_TIMEOUT_MS, None, answered, None)

    def ask_property(self, ref, interface, name, then):
        self.ask(ref, "org.freedesktop.DBus.Properties", "Get", self.property_question(interface, name), then)

    def applications(self):
        """The (name, node) of each program on the bus."""
        found = []
        registry = Ref("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")
        for bus, path in self.call(registry, ATSPI + "Accessible", "GetChildren")[0]:
            try:
                found.append((self.get(Ref(bus, path), "Accessible", "Name"), Ref(bus, path)))
            except self.GLib.Error:
                pass
        return found

    def action_names(self, ref):
        return [self.call(ref, ATSPI + "Action", "GetName", self.GLib.Variant("(i)", (i,)))[0]
                for i in range(self.get(ref, "Action", "NActions"))]

    def do_action(self, ref, index):
        self.call(ref, ATSPI + "Action", "DoAction", self.GLib.Variant("(i)", (index,)))

    def grab_focus(self, ref):
        self.call(ref, ATSPI + "Component", "GrabFocus")

    def character_extents(self, ref, offset):
        """The box of one character, in screen coordinates."""
        return self.call(ref, ATSPI + "Text", "GetCharacterExtents", self.GLib.Variant("(iu)", (offset, 0)))

    def round_trip(self, ref):
        """How long one question to the program takes now, each waiting for the answer to the one before: the
        mean of three (a loaded machine's delays come now and then, and a walk's questions meet them)."""
        start = time.time()
        for _ in range(3):
            try:
                self.call(ref, ATSPI + "Accessible", "GetState")
            except self.GLib.Error:
                pass
        return (time.time() - start) / 3

    def read_tree(self, app):
        """The nodes shown on screen, in the tree's order (a parent before its children, siblings in order),
        and how many questions the read asked."""
        GLib = self.GLib
        windows = []
        asked = [0]

        def visit(ref, limit, path, depth, slot):
            answers = {}

            def keep(key):
                def store(value):
                    answers[key] = value
                    if len(answers) == 6:
                        settled()
                return store

            asked[0] += 6
            self.ask(ref, ATSPI + "Accessible", "GetState", None, keep("state"))
            self.ask(ref, ATSPI + "Accessible", "GetRole", None, keep("role"))
            self.ask(ref, ATSPI + "Component", "GetExtents", self.questions["screen"], keep("box"))
            self.ask_property(ref, "Accessible", "Name", keep("name"))
            self.ask_property(ref, "Accessible", "Description", keep("description"))
            self.ask(ref, ATSPI + "Accessible", "GetChildren", None, keep("children"))

            def settled():
                if any(value is None for value in answers.values()):
                    return
                words = answers["state"]

                def has(bit):
                    return bit // 32 < len(words) and words[bit // 32] >> (bit % 32) & 1

                if not all(has(bit) for bit in self.showing):
                    return
                role = self.roles.get(answers["role"], "unknown")
                name = answers["name"] or ""
                whole = tuple(answers["box"])
                box = clip(whole, limit)
                here = path + (f"{role}:{name}",)
                node = Node(ref, role, name, answers["description"] or "", "", box,
                            {word for word, bit in self.kinds if has(bit)}, here, misses_middle(box, whole))
                children = []
                slot.append((node, children))
                if role in TEXT_ROLES:
                    def count(characters):
                        if characters is not None:
                            asked[0] += 1
                            self.ask(ref, ATSPI + "Text", "GetText", GLib.Variant("(ii)", (0, min(characters, 400))),
                                     lambda text: setattr(node, "text", text or ""))

                    asked[0] += 1
                    self.ask_property(ref, "Text", "CharacterCount", count)
                if box[2] == 0 or box[3] == 0:
                    if role not in ("frame", "window", "dialog", "application"):
                        return
                if depth + 1 > 80:
                    return
                for bus, child in answers["children"][:400]:
                    if child != NULL_NODE:
                        children.append([])
                        visit(Ref(bus, child), box if role != "application" else limit, here, depth + 1,
                              children[-1])

        def top(found):
            for bus, window in (found or []):
                if window != NULL_NODE:
                    windows.append([])
                    visit(Ref(bus, window), (0, 0) + SCREEN, (), 0, windows[-1])

        asked[0] += 1
        self.ask(app, ATSPI + "Accessible", "GetChildren", None, top)
        while self.pending:
            self.context.iteration(True)
        nodes = []

        def flatten(slot):
            for node, children in slot:
                nodes.append(node)
                for child in children:
                    flatten(child)

        for window in windows:
            flatten(window)
        return nodes, asked[0]


def covered(nodes, i):
    """True when a layer made later (a panel, a sheet, a page over the screen) lies over the whole of node i:
    what is under it is not shown to anyone. Qt stacks sibling widgets in the order the tree lists them, so
    a later branch is the upper one. Only a layer with something named in it counts: an empty, clear one
    hides nothing."""
    x, y, w, h = nodes[i].box
    depth = len(nodes[i].path)
    k = i + 1
    while k < len(nodes) and len(nodes[k].path) > depth:
        k += 1
    for j in range(k, len(nodes)):
        cx, cy, cw, ch = nodes[j].box
        if not (cx <= x and cy <= y and cx + cw >= x + w and cy + ch >= y + h):
            continue
        below = len(nodes[j].path)
        m = j + 1
        while m < len(nodes) and len(nodes[m].path) > below:
            if nodes[m].name or nodes[m].text:
                return True
            m += 1
    return False


def blank_rows(nodes, shot):
    """Named rows and controls on screen whose box is one flat colour, leaving out those under a layer and
    those whose middle the edge of what shows them cuts off: a label draws its line around the middle of its
    box, so the strip of a row scrolled almost out of view (its box's top edge under the window's bottom)
    holds none of its text though the label paints it."""
    return [n for i, n in enumerate(nodes)
            if n.box[2] >= 6 and n.box[3] >= 6 and n.role in PAINTED and (n.name or n.text).strip()
            and not n.cut and flat(shot, n.box) and not covered(nodes, i)]


def inside(box, outer):
    x, y, w, h = box
    ox, oy, ow, oh = outer
    return ox <= x and oy <= y and x + w <= ox + ow and y + h <= oy + oh


def signature(nodes):
    return tuple(sorted((n.role, n.name, n.text[:60], n.box, tuple(sorted(n.states))) for n in nodes))


# ------------------------------------------------------------------------------------------------------
# The walk.

class Walk:
    def __init__(self, language, theme, grabs, process, size="", part="all"):
        self.a11y = A11y()
        self.language, self.theme, self.grabs, self.process = language, theme, grabs, process
        self.size = size
        self.part = part
        self.window_id = "root"
        self.words = WORDS[language]
        self.names = NAMES[language]
        self.content = demo_content()
        self.faults = []
        self.seen = set()
        self.alive_names = set()
        self.screens = 0
        self.app = None
        self.answer_time = 0.2
        self.started = time.time()
        self.list_point = None
        self.answer_screen = None
        self.evidence = None

    # -- basics

    def alive(self):
        if self.process.poll() is not None:
            raise Failure(f"the program ended (exit {self.process.returncode})")

    def find_app(self, timeout=120):
        end = time.time() + timeout
        while time.time() < end:
            self.alive()
            try:
                for name, app in self.a11y.applications():
                    if (name or "").lower() == "veko":
                        return app
            except self.a11y.GLib.Error:
                pass
            time.sleep(0.3)
        raise Failure("the program never showed up on the accessibility bus")

    def nodes(self):
        self.alive()
        found, asked = self.a11y.read_tree(self.app)
        # How long the program takes to answer for the whole screen, a question at a time: every question
        # goes through its event loop, so this is the machine's present speed as the program feels it. The
        # read asks its questions together and takes a fraction of it; the waits below were set on this scale.
        self.answer_time = 0.7 * self.answer_time + 0.3 * self.a11y.round_trip(self.app) * asked
        return found

    def patience(self, base):
        """`base` seconds on a quiet machine, more while the program answers slowly."""
        return base + 3 * self.answer_time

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
            time.sleep(0.1)
            shot = grab_screen()
            if changed_rows(last, shot) <= 40:
                if calm_since is None:
                    calm_since = time.time()
                if time.time() - calm_since >= 0.3 + self.answer_time:
                    nodes = self.nodes()
                    # The tree may still be catching up with what was just drawn: one more look at both.
                    shot = grab_screen()
                    if changed_rows(last, shot) <= 40:
                        return nodes, shot
                    calm_since = None
            else:
                calm_since = None
            last = shot
        return self.nodes(), grab_screen()

    def await_change(self, shot, timeout):
        """Until the screen differs from `shot`, at most `timeout` seconds."""
        end = time.time() + timeout
        while time.time() < end:
            if changed_rows(shot, grab_screen()) > 40:
                return True
            time.sleep(0.05)
        return False

    def press(self, node):
        try:
            for i, name in enumerate(self.a11y.action_names(node.acc)):
                if name.lower() in ("press", "click", "activate", "toggle", "showmenu"):
                    self.a11y.do_action(node.acc, i)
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
                subprocess.run(["xdotool", "windowmove", wid, "0", "0"], timeout=30)
                subprocess.run(["xdotool", "windowsize", "--sync", wid, w, h], timeout=30)
            subprocess.run(["xdotool", "windowfocus", "--sync", wid], timeout=30)
            return

    def focused(self, nodes):
        found = [n for n in nodes if "focused" in n.states]
        return found[-1] if found else None

    @staticmethod
    def rail_tab(nodes):
        """The name of the rail's selected destination."""
        return next((n.name for n in nodes if n.role == "page tab" and "selected" in n.states and n.box[0] < 120),
                    None)

    def focus_on(self, expected):
        """Where the keyboard is once the screen has settled; given a moment to get to where `expected` says
        (a page hands it back after its close animation)."""
        nodes = self.nodes()
        end = time.time() + self.patience(2)
        while True:
            focus = self.focused(nodes)
            if (focus is not None and expected(focus)) or time.time() > end:
                return focus
            time.sleep(0.2)
            nodes = self.nodes()

    # -- the checks of one screen

    def trace(self, what):
        if os.environ.get("VEKO_REAL_WINDOW_TRACE"):
            print(f"{time.time() - self.started:7.1f}s {what} (answers in {self.answer_time:.2f}s)",
                  file=sys.stderr, flush=True)

    def check(self, where, nodes=None, shot=None):
        if nodes is None:
            nodes, shot = self.settle()
        self.trace(where)
        self.screens += 1
        if self.grabs:
            os.makedirs(self.grabs, exist_ok=True)
            slug = re.sub(r"[^\w]+", "-", where).strip("-")
            size = f"-{self.size}" if self.size else ""
            windows = [n.box for n in nodes if len(n.path) == 1 and n.box[2] and n.box[3]]
            shot.png(os.path.join(self.grabs, f"{self.language}-{self.theme}{size}-{slug}.png"),
                     windows[0] if windows else (0, 0) + SCREEN)
        blank = blank_rows(nodes, shot)
        if blank:
            # A fade or a late paint on a slow machine looks blank for a moment; a blank page stays blank.
            time.sleep(self.patience(1.0))
            later_nodes, later_shot = self.settle(timeout=20)
            still = {(n.path, n.box) for n in blank_rows(later_nodes, later_shot)}
            blank = [n for n in blank if (n.path, n.box) in still]
        for n in nodes:
            x, y, w, h = n.box
            if w < 6 or h < 6:
                continue
            field = n.role in ("text", "entry", "password text") and "editable" in n.states
            if (field and not n.name) or (n.role in CONTROLS and not field and n.role != "text" and not n.name
                                          and not n.text):
                self.fault(where, "unnamed", f"{n.role} at {x},{y} {w}x{h} under {' > '.join(n.path[-3:-1])}")
            for kind, value in (("name", n.name), ("description", n.description), ("text", n.text)):
                odd = foreign_text(self.language, value, self.content) if value else ""
                if odd:
                    self.fault(where, "language", f"{n.role} {kind} {value[:60]!r} ({odd!r})")
        if blank:
            listed = ", ".join(f"{b.label()} at {b.box[0]},{b.box[1]} {b.box[2]}x{b.box[3]}" for b in blank[:6])
            self.fault(where, "blank", f"{len(blank)} rows on screen paint nothing: {listed}")
        return nodes

    def keep_evidence(self, what, nodes, shot):
        """A fault about what is not on screen is read from the screen it saw: its picture and the tree's named
        nodes are kept (beside the grabs, else in a temporary folder named on the error output)."""
        if self.evidence is None:
            self.evidence = self.grabs or tempfile.mkdtemp(prefix="veko-real-window-evidence.")
            print(f"[{self.language} {self.theme}] evidence of faults in {self.evidence}", file=sys.stderr)
        os.makedirs(self.evidence, exist_ok=True)
        slug = re.sub(r"[^\w]+", "-", what).strip("-")[:80]
        base = os.path.join(self.evidence, f"{self.language}-{self.theme}-{slug}")
        shot.png(base + ".png", (0, 0) + SCREEN)
        with open(base + ".txt", "w") as f:
            f.write(f"{time.time() - self.started:.1f}s, the program answers in {self.answer_time:.2f}s, "
                    f"{self.windows()} windows on the screen, the keyboard on window "
                    f"{subprocess.run(['xdotool', 'getwindowfocus'], capture_output=True, text=True, timeout=30).stdout.strip()}"
                    f" (the program's: {self.window_id})\n")
            for n in nodes:
                if n.name or n.text or len(n.path) <= 4:
                    f.write(f"{'  ' * len(n.path)}{n.label()} {n.box} {' '.join(sorted(n.states))}\n")

    def fault(self, where, kind, what):
        line = f"[{self.language} {self.theme}] {where}: {kind}: {what}"
        if line not in self.seen:
            self.seen.add(line)
            self.faults.append(line)

    def windows(self):
        """How many windows are on the screen. Asked of the X server, not the tree: Qt leaves its popups (the
        menus buttons open) out of the tree, and a user sees them all the same."""
        if _screen is None:
            grab_screen()
        return _screen.viewable_windows()

    def check_dead(self, where, nodes, home=None):
        """Presses each small icon control of the screen once; one that changes nothing at all is dead.

        Only icon-sized buttons: the controls whose purpose a user cannot read from a text, and the kind that
        did nothing (the search fields' magnifiers). Controls that leave the screen (back, close) are left
        out; so is a control already seen working elsewhere under the same name."""
        candidates = [n for n in nodes if n.role in ("push button", "toggle button") and "enabled" in n.states
                      and 0 < n.box[2] <= 56 and 0 < n.box[3] <= 56 and n.name not in self.alive_names
                      and not SKIP.search(n.name) and not LEAVES.search(n.name)
                      and n.name not in (self.words["drawer"],)]
        noise = set()
        settled = None
        for candidate in candidates[:10]:
            # The screen the last press was taken back to has settled, and nothing was pressed since.
            before_nodes, before_shot = settled or self.settle(timeout=15)
            settled = None
            now = next((n for n in before_nodes if n.path == candidate.path and n.box == candidate.box), None)
            if now is None:
                continue
            before_windows = self.windows()
            before_sig = signature(before_nodes)
            # Rows that change by themselves (a blinking text cursor, a spinner) say nothing of the press:
            # looked for once a screen, over a cursor's blink.
            if not noise:
                end = time.time() + 1.2
                while time.time() < end:
                    time.sleep(0.1)
                    noise |= differing_rows(before_shot, grab_screen())
                noise.add(-1)
            self.trace(f"  pressing {now.label()}")
            self.press(now)

            def moved():
                return bool(differing_rows(before_shot, grab_screen()) - noise) or self.windows() != before_windows

            changed = False
            end = time.time() + self.patience(1.5)
            while time.time() < end and not changed:
                time.sleep(0.1)
                changed = moved()
            if not changed:
                # A loaded machine may take longer: ask the program (its answer comes after the press is
                # handled), then look once more, at the tree too, before calling it dead.
                changed = signature(self.nodes()) != before_sig
                time.sleep(self.patience(0.5))
                changed = changed or moved()
            if not changed:
                self.fault(where, "dead", f"{now.label()} at {now.box[0]},{now.box[1]} does nothing when pressed")
                continue
            if now.name:
                self.alive_names.add(now.name)
            settled = self.restore(now, before_nodes, before_windows, home)

    def restore(self, pressed, before_nodes, windows, home):
        """Back to the screen the press left: a new window (menu, dialog) or a layer over the screen (a page,
        a sheet) goes with Escape, else with its own back or close control; a change in place (a like)
        stays. The settled screen it came back to, or None."""
        before = {n.path for n in before_nodes}
        for attempt in range(4):
            nodes, shot = self.settle(timeout=15)
            added = [n for n in nodes if n.path not in before and (n.name or n.text)]
            if self.windows() <= windows and len(added) < 4 and any(n.path == pressed.path for n in nodes):
                return nodes, shot
            if self.windows() > windows or attempt == 0:
                self.key("Escape")
                continue
            leave = [n for n in added if n.role == "push button" and LEAVES.search(n.name)]
            if leave:
                self.press(leave[-1])
            elif home:
                home()

    # -- pages opened from rows

    def keyboard_press(self, control, key="space"):
        """Gives the control the keyboard, as Tab does, and presses `key` on it; False when it never took the
        keyboard (nothing is pressed then)."""
        try:
            self.a11y.grab_focus(control.acc)
        except Exception:
            pass
        try:
            self.wait(lambda ns: any(n.path == control.path and "focused" in n.states for n in ns), timeout=10,
                      what=f"{control.label()} to take the keyboard")
        except Failure:
            return False
        self.key(key)
        return True

    def open_by_keyboard(self, opener, before_shot=None):
        """Gives the row the keyboard and presses Space. "page" when a page came over the screen, "changed"
        when something else answered (a dialog, a message, a switch), None when nothing did. The settled
        screen the answer left is kept in self.answer_screen when there is one."""
        self.answer_screen = None
        if before_shot is None:
            _, before_shot = self.settle(timeout=15)
        windows = self.windows()
        if not self.keyboard_press(opener):
            self.press(opener)

        def page(nodes):
            return not any(n.path == opener.path for n in nodes) or any(
                n.name == self.words["back"] and n.role == "push button" and n.path[:-1] != opener.path[:-1]
                for n in nodes)

        end = time.time() + self.patience(6)
        changed = False
        while time.time() < end:
            if page(self.nodes()):
                return "page"
            if self.windows() != windows or changed_rows(before_shot, grab_screen()) > 40:
                # Something answered: once it has finished drawing, was it a page?
                changed = True
                self.answer_screen = self.settle(timeout=20)
                if page(self.answer_screen[0]):
                    return "page"
                break
            time.sleep(0.1)
        if self.windows() > windows:
            self.key("Escape")
        return "changed" if changed else None

    def close_late_window(self, where, home_windows):
        """A busy program may open the dialog that answers a row after the walk looked for one: it then sits
        over the rows, and every later row would read as gone. Escape closes it, as a user would; one that
        Escape leaves open is a fault of its own."""
        if self.windows() <= home_windows:
            return
        self.key("Escape")
        end = time.time() + self.patience(10)
        while self.windows() > home_windows and time.time() < end:
            time.sleep(0.2)
        if self.windows() > home_windows:
            self.fault(where, "focus", "a dialog over the rows does not close with Escape")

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
        self.focus_back(where, "the dialog closes", lambda n: n.name == title or n.path == path, f"the row '{title}'")

    def close_page(self, where):
        # The page's check left it settled.
        nodes = self.nodes()
        back = [n for n in nodes if n.name == self.words["back"] and n.role == "push button"]
        if back:
            self.press(back[-1])
        else:
            self.key("Escape")

    def locate(self, rows, index):
        """The screen and row `index` of `rows` on it. A list holds only the rows in its view, and comes back
        scrolled where it was left: out of view, the row is scrolled to as a user would, with the wheel over
        the list, up when rows after it are in view, else down, until the list stops moving."""
        title, path = rows[index]

        def find(nodes):
            return (next((n for n in nodes if n.path == path), None)
                    or next((n for n in nodes if n.name == title and n.role in CONTROLS | {"list item"}), None))

        nodes, shot = self.settle()
        row = find(nodes)
        if row is not None or not self.list_point:
            return nodes, shot, row
        later = {p for _, p in rows[index + 1:]}
        button = "4" if any(n.path in later for n in nodes) else "5"
        turned = False
        for _ in range(30):
            before = signature(nodes)
            subprocess.run(["xdotool", "mousemove", str(self.list_point[0]), str(self.list_point[1]),
                            "click", "--repeat", "2", button], timeout=30)
            # A busy program may not have begun to scroll when a calm screen would already count as settled:
            # the list has stopped moving only when nothing changed for as long as the program takes to answer.
            self.await_change(shot, self.patience(2))
            nodes, shot = self.settle(timeout=self.patience(15))
            row = find(nodes)
            if row is not None:
                return nodes, shot, row
            if signature(nodes) == before:
                if turned:
                    break
                turned, button = True, "5" if button == "4" else "4"
        return nodes, shot, None

    def visit_rows(self, where, rows, reopen, back_to=None):
        """Opens each row's page from the keyboard, checks it, closes it and looks where the keyboard went:
        back on the row, or on the control named `back_to` when the rows sit on a layer the page closes
        (the personal panel). `reopen` brings the rows back on screen; False when it cannot."""
        home_windows = None
        for index, (title, path) in enumerate(rows):
            if reopen() is False:
                return
            if home_windows is None:
                home_windows = self.windows()
            self.close_late_window(where, home_windows)
            nodes, shot, opener = self.locate(rows, index)
            if opener is None:
                self.fault(where, "dead", f"row '{title}' is gone after coming back")
                self.keep_evidence(f"{where} gone {title}", nodes, shot)
                continue
            before, before_nodes = {n.path for n in nodes}, nodes
            opened = self.open_by_keyboard(opener, shot)
            if opened is None:
                self.fault(f"{where} › {title}", "dead", "pressing the row changes nothing")
            if opened == "changed":
                self.close_answer(f"{where} › {title}", title, path, before)
            if opened != "page":
                continue
            page = f"{where} › {title}"
            nodes = self.check(page, *(self.answer_screen or ()))
            self.check_dead(page, nodes)
            # A row that takes the user to another tab (the chats) leaves nothing to close.
            if self.rail_tab(nodes) != self.rail_tab(before_nodes) and not any(
                    n.name == self.words["back"] and n.role == "push button" for n in nodes):
                continue
            self.close_page(page)
            if back_to:
                came, what = (lambda n: n.name == back_to), f"'{back_to}'"
            else:
                came, what = (lambda n: n.name == title or n.path == path), f"the row '{title}'"
            try:
                nodes = self.wait(lambda ns: [n for n in ns if came(n)] and ns, timeout=30,
                                  what=f"{what} to come back")
            except Failure:
                self.fault(page, "focus", f"closing the page never brings {what} back")
                continue
            self.focus_back(page, "closing the page", came, what)

    # -- what a new user does first on the world feed, from the keyboard

    def card_parts(self, nodes, card):
        """The nodes inside a post card: those listed after it, deeper than it, up to the next sibling."""
        i = next(k for k, n in enumerate(nodes) if n is card)
        k = i + 1
        while k < len(nodes) and len(nodes[k].path) > len(card.path):
            k += 1
        return nodes[i + 1:k]

    def feed_card(self, nodes, near=None):
        """A post card of the world feed with its action bar in view: the one nearest `near` (a card read
        before) when given, else the tallest on screen."""
        cards = []
        for n in nodes:
            if n.role == "push button" and self.names["post"].search(n.name) and n.box[3] > 0:
                parts = self.card_parts(nodes, n)
                if any((self.names["like"].search(p.name) or self.names["unlike"].search(p.name)) and p.box[3] > 0
                       for p in parts):
                    cards.append(n)
        if near is not None:
            cards = [c for c in cards if c.path == near.path]
            return min(cards, key=lambda c: abs(c.box[1] - near.box[1]), default=None)
        return max(cards, key=lambda c: c.box[3], default=None)

    def card_control(self, nodes, card, *kinds):
        return next((p for p in self.card_parts(nodes, card) if p.role in ("push button", "toggle button")
                     and any(self.names[k].search(p.name) for k in kinds)), None)

    def card_layout(self, nodes, card):
        """What is wrong with a card's layout as drawn: its author row, its text and its action bar stacked
        without overlapping, or ""."""
        parts = self.card_parts(nodes, card)
        bar = [p for p in parts if p.role in ("push button", "toggle button") and any(
            self.names[k].search(p.name) for k in ("reply", "like", "unlike", "bookmark", "unbookmark"))]
        # The card's own author row is its first; a quoted post below has one of its own.
        author = [p for p in parts if self.names["author"].search(p.name)][:1]
        text = [p for p in parts if p.role in TEXT_ROLES and (p.text or p.name).strip() and p.box[3] > 0
                and not any(inside(p.box, a.box) for a in author)]
        if not bar:
            return "its action bar is gone"
        bar_top = min(b.box[1] for b in bar)
        for piece in author + text:
            if piece.box[1] + piece.box[3] > bar_top + 1:
                return (f"{piece.label()} (bottom {piece.box[1] + piece.box[3]}) runs into the action bar "
                        f"(top {bar_top})")
        for a in author:
            for t in text:
                if t.box[1] < a.box[1] + a.box[3] - 1:
                    return f"{t.label()} (top {t.box[1]}) runs into the author row (bottom {a.box[1] + a.box[3]})"
        return ""

    def card_action(self, where, card, press, after):
        """Presses the card's `press` control from the keyboard: its name turns to `after`, the card keeps
        its height and its layout, and the keyboard stays on the control."""
        nodes = self.nodes()
        card = self.feed_card(nodes, card) or card
        control = self.card_control(nodes, card, press) if any(n is card for n in nodes) else None
        if control is None:
            self.fault(where, "dead", f"the post card has no control named as '{press}'")
            return card
        if not self.keyboard_press(control):
            self.fault(where, "focus", f"{control.label()} does not take the keyboard")
            return card

        def answered(ns):
            now = self.feed_card(ns, card)
            return now is not None and self.card_control(ns, now, after) is not None

        try:
            self.wait(answered, timeout=30, what=f"{control.label()} to answer")
        except Failure:
            self.fault(where, "dead", f"Space on {control.label()} changes nothing")
            return card
        nodes, shot = self.settle(timeout=20)
        now = self.feed_card(nodes, card)
        if now is None:
            self.fault(where, "collapse", f"the post card is gone after pressing {control.label()}")
            return card
        self.check(where, nodes, shot)
        if now.box[3] < 0.75 * card.box[3]:
            self.fault(where, "collapse", f"the post card shrinks from {card.box[3]} to {now.box[3]} px")
        wrong = self.card_layout(nodes, now)
        if wrong:
            self.fault(where, "collapse", f"in the post card, {wrong}")
        self.focus_back(where, f"Space on {control.label()}",
                        lambda n: self.names[after].search(n.name) is not None and n.role == control.role,
                        f"the card's '{after}' control")
        return now

    def leave_page(self, where, opener_name, match):
        """Escape leaves the page over the feed, and the keyboard is back on the control that opened it."""
        self.key("Escape")
        try:
            self.wait(lambda ns: any(match(n) for n in ns) and not any(
                n.name == self.words["back"] and n.role == "push button" for n in ns), timeout=20,
                      what="Escape to leave the page")
        except Failure:
            self.fault(where, "focus", "Escape does not leave the page")
            self.restore_home()
            return
        self.focus_back(where, "Escape leaves the page", match, opener_name)

    def shows_error(self, where, nodes, before):
        """An error line among what a screen opened, or an error beside an empty state."""
        new = [n for n in nodes if n.path not in before and n.role in TEXT_ROLES | {"heading"}]
        errors = [n for n in new if ERROR_LINE.search(n.text or n.name)
                  and not any((n.text or n.name) in c for c in self.content)]
        empty = [n for n in new if EMPTY_LINE.search(n.text or n.name)]
        if errors and empty:
            self.fault(where, "error", f"an error ({(errors[0].text or errors[0].name)[:60]!r}) and an empty "
                                       f"state ({(empty[0].text or empty[0].name)[:60]!r}) at once")
        elif errors:
            self.fault(where, "error", f"{errors[0].label()} on opening: {(errors[0].text or errors[0].name)[:80]!r}")

    def open_from(self, where, opener, key="space"):
        """Opens a page from `opener` by the keyboard; the page's settled nodes, or None (a fault said why)."""
        _, shot = self.settle(timeout=15)
        if not self.keyboard_press(opener, key):
            self.fault(where, "focus", f"{opener.label()} does not take the keyboard")
            return None
        try:
            self.wait(lambda ns: any(n.name == self.words["back"] and n.role == "push button" for n in ns),
                      timeout=self.patience(15), what=f"a page from {opener.label()}")
        except Failure:
            self.fault(where, "dead", f"{key} on {opener.label()} opens nothing")
            self.restore_home()
            return None
        nodes, shot = self.settle()
        return self.check(where, nodes, shot)

    def walk_actions(self):
        self.key("ctrl+1")
        nodes, shot = self.settle()
        self.check("world feed", nodes, shot)
        card = self.feed_card(nodes)
        if card is None:
            self.fault("world feed", "blank", "no post card with its actions on screen")
            return
        # The like and the bookmark: the card keeps its shape, and the keyboard its control.
        for press, after in (("like", "unlike"), ("unlike", "like"), ("bookmark", "unbookmark")):
            card = self.card_action(f"world feed › {press}", card, press, after)
        self.open_post(card)
        self.reply_box(card)
        self.drawer_keys()
        self.composer()
        self.notification_center()

    def open_post(self, card):
        """Enter on the card opens its post, and Escape brings the keyboard back to the card; a screen reader
        is offered the card's press too."""
        where = "world feed › post"
        try:
            names = [name.lower() for name in self.a11y.action_names(card.acc)]
        except Exception:
            names = []
        if not {"press", "click", "activate"} & set(names):
            self.fault(where, "dead", f"the post card offers a screen reader no press (actions: {names})")
        nodes = self.open_from(where, self.feed_card(self.nodes(), card) or card, key="Return")
        if nodes is None:
            return
        self.leave_page(where, f"the post card '{card.name}'", lambda n: n.path == card.path)

    def reply_box(self, card):
        """回复 opens the post with its reply box taking the keyboard: a box a line of text fits in."""
        where = "world feed › reply"
        nodes = self.nodes()
        card = self.feed_card(nodes, card)
        reply = self.card_control(nodes, card, "reply") if card is not None else None
        if reply is None:
            self.fault("world feed", "dead", "the post card has no reply control")
            return
        nodes = self.open_from(where, reply)
        if nodes is None:
            return
        field = next((n for n in nodes if n.name == self.words["reply field"] and "editable" in n.states), None)
        if field is None:
            self.fault(where, "dead", f"the post opens without its reply box '{self.words['reply field']}'")
        else:
            self.fits_a_line(where, field)
        self.leave_page(where, f"'{reply.name}'", lambda n: n.name == reply.name and n.role == reply.role)

    def fits_a_line(self, where, field):
        """The field shows a whole line of text, and is no thinner than the send button beside it. The text
        cursor spans its line and blinks: a field too small for its padding cuts the cursor as it cuts the
        placeholder, though the line lies inside the field's box. The cursor of the empty field is measured
        against the line a typed letter takes (the letter is taken out again)."""
        if field.box[3] < 40:
            self.fault(where, "cut", f"the reply box is a {field.box[3]} px strip")
        focus = self.focused(self.nodes())
        if focus is None or focus.path != field.path:
            self.keyboard_press(field, "End")
        shown = self.blinking_rows(field.box)
        self.key("x")
        line = None
        try:
            nodes = self.wait(lambda ns: [n for n in ns if n.path == field.path and n.text == "x"], timeout=15,
                              what="the typed letter")
            _, y, _, h = self.a11y.character_extents(nodes[0].acc, 0)
            line, box = (y, h), nodes[0].box
            if y < box[1] or y + h > box[1] + box[3]:
                self.fault(where, "cut", f"a line in the reply box ({y}..{y + h}) reaches past its box "
                                         f"({box[1]}..{box[1] + box[3]})")
        except Failure:
            self.fault(where, "dead", "the reply box does not take a typed letter")
        except Exception as e:
            self.fault(where, "cut", f"the reply box does not say where its text is ({e})")
        self.trace(f"  reply box {field.box}, line {line}, cursor {min(shown, default=0)}..{max(shown, default=0)}")
        self.key("BackSpace")
        try:
            self.wait(lambda ns: any(n.path == field.path and not n.text for n in ns), timeout=15,
                      what="the typed letter to go")
        except Failure:
            pass
        # No blink seen (a cursor that does not blink) says nothing either way.
        if line and shown and max(shown) + 1 - min(shown) < line[1] - 2:
            self.fault(where, "cut", f"the reply box shows {max(shown) + 1 - min(shown)} px of its "
                                     f"{line[1]} px line: its text and placeholder are cut")

    def blinking_rows(self, box, seconds=1.6):
        """The pixel rows of the box that change by themselves over a few blinks of a text cursor."""
        x, y, w, h = clip(box, (0, 0) + SCREEN)
        first = grab_screen()
        rows = set()
        end = time.time() + seconds
        while time.time() < end:
            time.sleep(0.05)
            shot = grab_screen()
            for yy in range(y, y + h):
                at = yy * shot.stride + x * 4
                if first.data[at:at + w * 4] != shot.data[at:at + w * 4]:
                    rows.add(yy)
        return rows

    def drawer_keys(self):
        """The personal panel from the keyboard: Tab goes round its own controls, Escape closes it and the
        keyboard is back on its opener."""
        where = "personal panel › keyboard"
        opened = self.open_drawer()
        if opened is None:
            return
        before, (nodes, shot) = opened
        self.check(where, nodes, shot)
        self.focus_back(where, "the panel opens", lambda n: n.path not in before, "a control of the panel")
        stops = [n for n in nodes if n.path not in before and "focusable" in n.states]
        seen = []
        for _ in range(min(len(stops) + 2, 24)):
            last = self.focused(self.nodes())
            self.key("Tab")
            focus = self.focus_on(lambda n: last is None or n.path != last.path)
            if focus is None:
                self.fault(where, "focus", "Tab takes the keyboard nowhere")
                break
            if focus.path in before:
                self.fault(where, "focus", f"Tab leaves the open panel for {focus.label()} under it")
                break
            if focus.path in seen:
                break
            seen.append(focus.path)
        self.key("Escape")
        try:
            self.wait(lambda ns: not any(n.path not in before and n.role == "push button" for n in ns),
                      timeout=20, what="the panel to close")
        except Failure:
            self.fault(where, "focus", "Escape does not close the panel")
            self.restore_home()
            return
        self.focus_back(where, "Escape closes the panel", lambda n: n.name == self.words["drawer"],
                        f"'{self.words['drawer']}'")

    def composer(self):
        """发布动态 opens the composer without an error line; Escape leaves it with the keyboard back on the
        button."""
        where = "world feed › composer"
        self.restore_home()
        self.key("ctrl+1")
        nodes, _ = self.settle()
        opener = self.find(nodes, self.words["compose"], roles=("push button",))
        if opener is None:
            self.fault("world feed", "dead", f"no '{self.words['compose']}' button")
            return
        before = {n.path for n in nodes}
        page = self.open_from(where, opener)
        if page is None:
            return
        self.shows_error(where, page, before)
        self.leave_page(where, f"'{opener.name}'", lambda n: n.name == opener.name)

    def notification_center(self):
        """The bell opens the notification center and its report tickets without an error (the demo has
        nothing to list: an empty state alone)."""
        where = "notification center"
        self.restore_home()
        self.key("ctrl+1")
        nodes, _ = self.settle()
        bell = next((n for n in nodes if n.role == "push button" and self.names["bell"].search(n.name)), None)
        if bell is None:
            self.fault("world feed", "dead", "no notification bell")
            return
        before = {n.path for n in nodes}
        page = self.open_from(where, bell)
        if page is None:
            return
        self.shows_error(where, page, before)
        tab = next((n for n in page if n.name == self.words["tickets"] and n.role in ("page tab", "push button")),
                   None)
        if tab is None:
            self.fault(where, "dead", f"no '{self.words['tickets']}' tab")
        else:
            if self.keyboard_press(tab):
                try:
                    self.wait(lambda ns: any(n.path == tab.path and "selected" in n.states for n in ns),
                              timeout=self.patience(15), what="the report tickets tab")
                except Failure:
                    self.fault(f"{where} › {self.words['tickets']}", "dead", "Space on the tab does not open it")
                nodes, shot = self.settle()
                self.check(f"{where} › {self.words['tickets']}", nodes, shot)
                # The tab before it is hidden now: all that shows besides the feed is the center and the tab.
                self.shows_error(f"{where} › {self.words['tickets']}", nodes, before)
            else:
                self.fault(where, "focus", f"{tab.label()} does not take the keyboard")
        self.leave_page(where, f"'{bell.name}'", lambda n: n.role == bell.role and self.names["bell"].search(n.name))

    # -- the whole walk

    def run(self):
        self.app = self.find_app()
        nodes = self.wait(lambda ns: self.find(ns, self.words["demo"]) and ns, timeout=120,
                          what=f"the sign-in screen's '{self.words['demo']}'")
        self.check("sign-in")
        if self.part in ("all", "keys"):
            self.sign_in_error_heard()
        self.press(self.find(self.nodes(), self.words["demo"]))
        # The home opens on the chats; the personal panel's opener is on the world feed's bar, so the rail's
        # last destination says the home is there.
        self.wait(lambda ns: self.find(ns, self.words["me"], roles=("page tab",)), timeout=120,
                  what="the home screens")
        self.focus_window()
        tabs = []
        for index in range(1, 6) if self.part in ("all", "tabs") else ():
            self.key(f"ctrl+{index}")
            nodes, shot = self.settle()
            selected = [n for n in nodes if n.role in ("page tab", "push button") and n.description
                        and "focused" not in n.states and n.box[0] < 200]
            title = f"tab {index}"
            tabs.append(title)
            self.check(title, nodes, shot)
            self.check_dead(title, nodes, home=lambda i=index: self.key(f"ctrl+{i}"))
            self.key(f"ctrl+{index}")
        if self.part in ("all", "me"):
            self.walk_me_tab()
        if self.part in ("all", "tabs"):
            self.walk_drawer()
        if self.part in ("all", "actions"):
            self.walk_actions()
        if self.part in ("all", "keys"):
            self.walk_keys()

    # -- keyboard paths: a chat, the scrolled me tab, live switches

    def walk_keys(self):
        self.chat_keys()
        self.me_tab_cycle()
        self.me_tab_heard()
        self.live_switches()

    def sign_in_error_heard(self):
        """The sign-in pressed from the keyboard with a broken address: the error under the address is heard as it
        shows (an alert named by its words, whose showing is what the bridge carries) and stays on the address
        (its description), while the keyboard stays on the button."""
        where = "sign-in › a broken address"
        self.focus_window()
        nodes = self.nodes()
        fields = [n for n in nodes if n.role == "text" and "editable" in n.states]
        submit = [n for n in nodes if n.role == "push button" and n.name == self.words["sign in"]]
        if not fields or not submit:
            self.fault(where, "dead", "no address field or sign-in button")
            return
        if not self.keyboard_press(fields[0], "End"):
            self.fault(where, "focus", "the address field does not take the keyboard")
            return
        self.key("ctrl+a")
        subprocess.run(["xdotool", "type", "--delay", "40", "no-at.example.org"], timeout=30)
        if not self.keyboard_press(submit[0]):
            self.fault(where, "focus", "the sign-in button does not take the keyboard")
            return
        error = self.words["bad email"]
        try:
            nodes = self.wait(lambda ns: [n for n in ns if n.role == "alert" and n.name == error] and ns, timeout=20,
                              what=f"the alert '{error}'")
        except Failure:
            self.fault(where, "heard", f"'{error}' shows as no alert named by its words")
            return
        address = [n for n in nodes if n.path == fields[0].path]
        if not address or error not in address[0].description:
            self.fault(where, "heard", f"the address field does not carry '{error}' in its description")
        self.key("ctrl+a")
        self.key("BackSpace")

    def me_tab_heard(self):
        """On the me tab, from the keyboard: the chats tile takes the keyboard into the chats (not left on the
        rail, where the feed's tab was heard as if it had opened), and a dialog is heard by its title on the
        control the keyboard lands on."""
        where = "me tab › the chats tile"
        self.restore_home()
        self.key("ctrl+5")
        nodes, _ = self.settle()
        tile = [n for n in nodes if n.role == "push button" and n.name.endswith(" " + self.words["chats tile"])]
        if not tile:
            self.fault(where, "dead", f"no tile '… {self.words['chats tile']}'")
        elif self.keyboard_press(tile[0]):
            self.wait(lambda ns: self.rail_tab(ns) not in (None, self.words["me"]) and ns, timeout=20,
                      what="another destination")
            focus = self.focus_on(lambda n: n.box[0] >= 120)
            if focus is None or focus.box[0] < 120:
                self.fault(where, "focus", f"after the chats tile, the keyboard is on "
                                           f"{focus.label() if focus else 'nothing'}, not in the chats")
        # A dialog of the kit's card opened from the keyboard: the control the keyboard lands on carries its title.
        where = "me tab › a dialog"
        self.restore_home()
        self.key("ctrl+5")
        nodes, _ = self.settle()
        edit = [n for n in nodes if n.role == "push button" and n.name == self.words["edit name"]]
        if not edit or not self.keyboard_press(edit[0]):
            self.fault(where, "dead", f"'{self.words['edit name']}' cannot be pressed from the keyboard")
            return
        try:
            nodes = self.wait(lambda ns: [n for n in ns if n.role == "dialog"] and ns, timeout=20, what="the dialog")
        except Failure:
            self.fault(where, "heard", "no dialog came that reads as one")
            return
        dialog = [n for n in nodes if n.role == "dialog"][0]
        focus = self.focus_on(lambda n: dialog.name and dialog.name in n.description)
        if dialog.name != self.words["edit name"]:
            self.fault(where, "heard", f"the dialog reads as '{dialog.name}', not by its title")
        elif focus is None or dialog.name not in focus.description:
            self.fault(where, "heard", f"the keyboard lands on {focus.label() if focus else 'nothing'}, which "
                                       f"does not carry the dialog's title")
        self.key("Escape")
        self.settle(timeout=15)

    def open_chat(self, where):
        """The first conversation of the chat list, opened from the keyboard: the settled nodes with it, or
        None (a fault says why). The keyboard is in its composer."""
        self.restore_home()
        self.key("ctrl+3")
        nodes, _ = self.settle()
        # A conversation's row says its name, last message and time, parted by the commas of the language.
        comma = "，" if self.language == "zh" else ", "
        tiles = [n for n in nodes if "focusable" in n.states and n.name.count(comma) >= 2 and n.box[0] >= 80
                 and n.box[2] >= 200]
        if not tiles:
            self.fault(where, "dead", "no conversation in the chat list")
            return None
        self.tile = tiles[0]
        if not self.keyboard_press(tiles[0], "Return"):
            self.fault(where, "focus", f"{tiles[0].label()} does not take the keyboard")
            return None
        try:
            nodes = self.wait(lambda ns: self.composer_field(ns) and ns, timeout=self.patience(20),
                              what="the conversation's composer")
        except Failure:
            self.fault(where, "dead", "Enter on a conversation of the list opens no conversation")
            return None
        nodes, shot = self.settle()
        self.check(where, nodes, shot)
        self.focus_back(where, "a conversation opens from the list", self.in_composer, "its composer")
        return nodes

    def composer_field(self, nodes):
        return next((n for n in nodes if n.name == self.words["composer"] and "editable" in n.states), None)

    def in_composer(self, node):
        """Whether `node` is the composer's text or its view, which a text field's keyboard is told on."""
        field = self.composer_field(self.nodes())
        return field is not None and node.path[:len(field.path)] == field.path

    def messages(self, nodes):
        return [n for n in nodes if n.role == "list item" and n.name and "focusable" in n.states]

    def chat_keys(self):
        """Sends a message with Ctrl+Enter: the keyboard stays in the composer. Shift+Tab reaches the message,
        which says who wrote what; Shift+F10 and the Menu key open its actions, and Escape brings the keyboard
        back to it. Alt+Left leaves the chat with the keyboard back on its row. The box of the message sent,
        for the text size to be compared against."""
        where = "chat › keyboard"
        if self.open_chat(where) is None:
            return None
        # Digits read the same in either language.
        sent = "%d0%d" % (os.getpid(), os.getpid())
        self.key("ctrl+a")
        subprocess.run(["xdotool", "type", "--delay", "40", sent], timeout=60)
        self.key("ctrl+Return")
        try:
            nodes = self.wait(lambda ns: any(n.role == "list item" and sent in n.name for n in ns) and ns,
                              timeout=self.patience(20), what="the message sent")
        except Failure:
            self.fault(where, "dead", "Ctrl+Enter in the composer sends nothing")
            return None
        self.focus_back(where, "a message is sent", self.in_composer, "the composer")
        # Back past the composer's buttons to the newest message.
        focus = None
        for _ in range(4):
            self.key("shift+Tab")
            focus = self.focus_on(lambda n: n.role == "list item")
            if focus is not None and focus.role == "list item":
                break
        if focus is None or focus.role != "list item" or not focus.name:
            self.fault(where, "focus", f"Shift+Tab from the composer reaches no message but "
                                       f"{focus.label() if focus else 'nothing'}")
            self.leave_chat(where)
            return None
        bubble = focus
        for opener in ("shift+F10", "Menu"):
            before = {n.path for n in self.nodes()}
            self.key(opener)
            try:
                self.wait(lambda ns: any(n.name == self.words["copy"] and n.path not in before for n in ns),
                          timeout=self.patience(10), what="the message's actions")
            except Failure:
                self.fault(where, "dead", f"{opener} on the message '{bubble.name}' opens no actions")
                continue
            nodes, shot = self.settle()
            self.check(f"{where} › {opener}", nodes, shot)
            self.key("Escape")
            try:
                self.wait(lambda ns: not any(n.name == self.words["copy"] and n.path not in before for n in ns),
                          timeout=self.patience(10), what="the actions to close")
            except Failure:
                self.fault(where, "focus", "Escape does not close the message's actions")
                self.restore_home()
                return bubble
            self.focus_back(where, "the message's actions close", lambda n: n.path == bubble.path, "the message")
        self.leave_chat(where)
        return bubble

    def leave_chat(self, where):
        self.key("alt+Left")
        try:
            self.wait(lambda ns: not self.composer_field(ns), timeout=self.patience(10), what="the chat to close")
        except Failure:
            self.fault(where, "focus", "Alt+Left does not leave the conversation")
            self.restore_home()
            return
        # The row says the message just sent now: it is known by the conversation's name before it (parted by
        # the comma of the language the row was read in).
        comma = "，" if "，" in self.tile.name else ", "
        title = self.tile.name.split(comma)[0]
        self.focus_back(where, "Alt+Left leaves the conversation",
                        lambda n: n.name.split(comma)[0] == title and "focusable" in n.states, "its row")

    def me_tab_cycle(self):
        """Scrolled to its end, the me tab's Tab cycle still comes round to its first rows."""
        where = "me tab › Tab round"
        self.restore_home()
        self.key("ctrl+5")
        nodes, _ = self.settle()
        rows = self.me_tab_rows(nodes)
        if not rows:
            self.fault(where, "dead", "the me tab shows no rows")
            return
        first = rows[0][0]
        boxes = [n.box for n in nodes if n.name == first]
        point = (boxes[0][0] + boxes[0][2] // 2, boxes[0][1] + boxes[0][3] // 2)
        for _ in range(12):
            before = signature(nodes)
            subprocess.run(["xdotool", "mousemove", str(point[0]), str(point[1]), "click", "--repeat", "6", "5"],
                           timeout=30)
            nodes, _ = self.settle(timeout=15)
            if signature(nodes) == before:
                break
        if self.find(nodes, first):
            self.fault(where, "dead", "the me tab does not scroll")
        for _ in range(120):
            self.key("Tab")
            focus = self.focused(self.nodes())
            if focus is not None and focus.name == first:
                return
        self.fault(where, "focus", f"120 presses of Tab never come back to the tab's first row '{first}'")

    def live_switches(self):
        """With a conversation open, the largest text size and the other language are chosen from the keyboard
        on the general settings: the keyboard stays on each choice, and every tab follows at once, the
        conversation's messages standing included."""
        where = "general settings"
        if self.open_chat("chat") is None:
            return
        # The newest message, at the foot of the conversation, is the one compared after the change.
        standing = max((n for n in self.messages(self.nodes()) if n.box[3]), key=lambda n: n.box[1], default=None)
        self.key("ctrl+5")
        nodes, _ = self.settle()
        row = self.find(nodes, self.words["general"], exact=False)
        if row is None or self.open_by_keyboard(row) != "page":
            self.fault(where, "dead", f"the me tab's '{self.words['general']}' opens no page")
            return
        other = "en" if self.language == "zh" else "zh"
        for name, after in ((self.words["largest"], None), (self.words["other language"], other)):
            nodes, _ = self.settle()
            choice = self.find(nodes, name)
            if choice is None:
                self.fault(where, "dead", f"no choice '{name}'")
                return
            if not self.keyboard_press(choice):
                self.fault(where, "focus", f"{choice.label()} does not take the keyboard")
                return
            if after:
                self.language, self.words, self.names = after, WORDS[after], NAMES[after]
            time.sleep(self.patience(1))
            # The language chosen names itself in its own words once it is the window's.
            self.focus_back(where, f"'{name}' is chosen", lambda n: n.path == choice.path or n.name in (
                name, WORDS[other]["own language"] if after else name), f"'{name}'")
        nodes, shot = self.settle()
        self.check(f"{where} › {self.language}", nodes, shot)
        self.key("Escape")
        for index in (1, 2, 4, 5, 3):
            self.key(f"ctrl+{index}")
            nodes, shot = self.settle()
            self.check(f"tab {index} › {self.language}, largest", nodes, shot)
        if standing is None:
            return
        again = max((n for n in self.messages(nodes) if n.box[3]), key=lambda n: n.box[1], default=None)
        if again is None:
            self.fault("chat › largest", "dead", "the open conversation lost its messages")
        elif again.box[3] <= standing.box[3]:
            self.fault("chat › largest", "size", f"a message standing kept its size ({again.box[3]} px high, "
                                                  f"{standing.box[3]} px before)")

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
        nodes, shot = self.settle()
        self.check("me tab", nodes, shot)
        seen, rows = set(), []
        for title, path in self.me_tab_rows(nodes):
            seen.add(title)
            rows.append((title, path))
        # Where the wheel scrolls the tab's list: the middle of its rows on the first screen.
        boxes = [n.box for n in nodes if (n.name, n.path) in set(rows) and n.box[2] and n.box[3]]
        if boxes:
            top = min(b[1] for b in boxes)
            bottom = max(b[1] + b[3] for b in boxes)
            self.list_point = (boxes[0][0] + boxes[0][2] // 2, (top + bottom) // 2)
        # The tab is taller than the window: scrolled with the wheel, as a user does, until it stops moving.
        for _ in range(12 if self.list_point else 0):
            before = signature(nodes)
            subprocess.run(["xdotool", "mousemove", str(self.list_point[0]), str(self.list_point[1]),
                            "click", "--repeat", "4", "5"], timeout=30)
            nodes, shot = self.settle(timeout=15)
            if signature(nodes) == before:
                break
            self.check("me tab (scrolled)", nodes, shot)
            for title, path in self.me_tab_rows(nodes):
                if title not in seen:
                    seen.add(title)
                    rows.append((title, path))
        self.visit_rows("me tab", rows, reopen)

    def open_drawer(self):
        """The personal panel opened from the keyboard on the world feed: the nodes there were before it and
        the settled nodes with it, or None (a fault says why)."""
        self.restore_home()
        self.key("ctrl+1")
        nodes, _ = self.settle()
        opener = self.find(nodes, self.words["drawer"])
        if opener is None:
            self.fault("personal panel", "dead", "no control opens the personal panel")
            return None
        before = {n.path for n in nodes}
        if self.open_by_keyboard(opener) is None:
            self.fault("personal panel", "dead", "its opener opens nothing")
            return None
        return before, self.settle()

    def walk_drawer(self):
        """The personal panel: opened from the keyboard, checked, closed with Escape (the keyboard goes back to
        its opener); then each of its rows: the page it opens is checked and closed, and the keyboard is back
        on the panel's opener."""
        opened = self.open_drawer()
        if opened is None:
            return
        before, (nodes, shot) = opened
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
        self.list_point = None
        self.visit_rows("personal panel", rows, lambda: self.open_drawer() is not None, back_to=self.words["drawer"])

    def expect_focus(self, where, name, after):
        try:
            self.wait(lambda ns: self.find(ns, name), timeout=20, what=f"'{name}' to come back")
        except Failure:
            self.fault(where, "focus", f"after {after}, '{name}' does not come back")
            return
        self.focus_back(where, after, lambda n: n.name == name, f"'{name}'")

    def focus_back(self, where, after, expected, what):
        """After `after`, the keyboard is where `expected` says (the control that opened what closed, the
        control an action was pressed on); else a fault naming `what`."""
        focus = self.focus_on(expected)
        if focus is None or not expected(focus):
            self.fault(where, "focus", f"after {after}, the keyboard is on "
                                       f"{focus.label() if focus else 'nothing'}, not on {what}")
            return False
        return True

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
