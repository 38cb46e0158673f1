#!/usr/bin/env python3
"""Plants one fault at a time into a copy of the checkout's app/ and e2ee/ and expects the include check
to fail on it, naming the file; the untouched copy must pass."""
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
        for rel, line, expected in FAULTS:
            target = root / rel
            if not target.exists():
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_text("")
            before = target.read_text()
            target.write_text(line + "\n" + before)
            code, err = check(root)
            target.write_text(before)
            if code == 0 or rel not in err or expected not in err:
                failures.append(f"{rel} with {line!r}: expected a failure naming {expected!r}, got {code}:\n{err}")
        # A folder the check has not been told about has no floor, so it cannot hide an arrow upward.
        new = root / "app/core/newfolder/thing.h"
        new.parent.mkdir(parents=True)
        new.write_text('#include "app/core/session/session.h"\n')
        code, err = check(root)
        if code == 0 or "app/core/newfolder has no floor" not in err:
            failures.append(f"a core folder without a floor passed: {code}\n{err}")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
