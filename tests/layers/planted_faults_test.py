#!/usr/bin/env python3
"""Plants every fault the include check exists to catch into a copy of the checkout's app/ and e2ee/ and
expects the check to name each one; the untouched copy must pass."""
import pathlib
import shutil
import subprocess
import sys
import tempfile

SOURCE = pathlib.Path(sys.argv[1])
CHECK = SOURCE / "scripts" / "check-layers"

# (file to change, line to add, words the failure must show)
FAULTS = [
    ("app/core/store/chat_store.cpp", "#include <QPixmap>", "QPixmap"),
    ("app/core/session/session.cpp", "#include <QtWidgets/QLabel>", "QtWidgets/QLabel"),
    ("app/core/ai/ai_voice.cpp", "#include <QImage>", "QImage"),
    ("app/core/store/chat_store.cpp", '#include "app/core/session/session.h"', "store -> session"),
    ("app/core/backend/api.cpp", '#include "app/core/crypto/chat_crypto.h"', "backend -> crypto"),
    ("app/core/calls/calls.cpp", '#include "app/core/ai/ai_voice.h"', "calls -> ai"),
    ("app/core/session/session.cpp", '#include "app/core/feed/feed_posts.h"', "session -> feed"),
    ("app/core/base/spawn.cpp", '#include "app/core/agent/agent_tools.h"', "core < core/agent"),
    ("app/core/crypto/chat_crypto.cpp", '#include "app/ui/kit/tab_panes.h"', "core < ui/kit"),
    ("app/ui/kit/tab_panes.cpp", '#include "app/core/session/session.h"', "the kit knows no service"),
    ("app/ui/chats/chat_screen.cpp", '#include "app/ui/feed/post_card.h"', "the chats family includes the feed family"),
    ("e2ee/engine.cpp", "#include <QString>", "the engine includes QString"),
    # Written relative to the file, an include is judged by the file it names.
    ("app/core/store/data_sealer.cpp", '#include "../session/session.h"', "store -> session"),
    ("app/ui/chats/chat_tile.cpp", '#include "../feed/post_card.h"', "the chats family includes the feed family"),
    # A module beyond the core's own, reached by its module path or by its class alone.
    ("app/core/feed/feed_posts.cpp", "#include <QtSvg/QSvgRenderer>", "QtSvg/QSvgRenderer of QtSvg"),
    ("app/core/ai/ai_voice.cpp", "#include <QtTest>", "QtTest"),
    ("app/core/calls/calls.cpp", "#include <QSvgRenderer>", "QSvgRenderer of QtSvg"),
]


def check(root):
    run = subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)
    return run.returncode, run.stderr


def main():
    failures = []
    with tempfile.TemporaryDirectory() as scratch:
        root = pathlib.Path(scratch)
        for folder in ("app", "e2ee"):
            shutil.copytree(SOURCE / folder, root / folder, ignore=shutil.ignore_patterns("*.png", "*.tsv", "*.json"))
        code, err = check(root)
        if code != 0:
            failures.append(f"the untouched copy fails:\n{err}")
        # Every fault at once, one run: each must be named on a line of its own file.
        for rel, line, _ in FAULTS:
            target = root / rel
            target.write_text(line + "\n" + target.read_text())
        # A folder the check has not been told about has no floor, so it cannot hide an arrow upward.
        new = root / "app/core/newfolder/thing.h"
        new.parent.mkdir(parents=True)
        new.write_text('#include "app/core/session/session.h"\n')
        code, err = check(root)
        if code == 0:
            failures.append("the planted faults passed")
        lines = err.splitlines()
        for rel, line, expected in FAULTS:
            if not any(l.startswith(f"layers: {rel}:") and expected in l for l in lines):
                failures.append(f"{rel} with {line!r}: no failure naming {expected!r}")
        if not any("app/core/newfolder has no floor" in l for l in lines):
            failures.append("a core folder without a floor passed")
        if failures:
            failures.append(f"the check said:\n{err}")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
