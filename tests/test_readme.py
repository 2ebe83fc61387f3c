"""Every Python example of README.md runs as written.

Each ```python block is a whole script: it runs in a fresh interpreter, in a
directory of its own that is also its TMPDIR, within a time limit, and must
leave nothing behind there. Examples make their files under a temporary
directory they remove at the end, never at a fixed path of /tmp or /dev/shm. A block that only shows a piece of
a larger program says so with the line `<!-- fragment -->` just above its
fence, and is not run; there should be few of them.
"""

import os
import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
FRAGMENT = "<!-- fragment -->"
TIME_LIMIT_S = 120


def examples():
    """(id, source, fragment) of every ```python block of the README, in order;
    the type check of the stubs (scripts/check_types.py) reads them too."""
    lines = README.read_text(encoding="utf-8").splitlines()
    section, blocks, i = "top", [], 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("#") and not line.startswith("#!"):
            section = line.lstrip("#").strip()
        if line.strip() == "```python":
            start = i
            fragment = any(lines[j].strip() == FRAGMENT for j in range(max(0, i - 2), i))
            body = []
            i += 1
            while i < len(lines) and lines[i].strip() != "```":
                body.append(lines[i])
                i += 1
            slug = re.sub(r"[^a-z0-9]+", "-", section.lower()).strip("-")[:40]
            blocks.append((f"{slug}-line{start + 1}", "\n".join(body) + "\n", fragment))
        i += 1
    return blocks


@pytest.mark.parametrize("source, fragment", [pytest.param(s, f, id=i) for i, s, f in examples()])
def test_readme_example_runs_as_written(source, fragment, tmp_path):
    if fragment:
        pytest.skip("marked as a fragment of a larger program")
    assert "/tmp/" not in source and "/dev/shm/" not in source, "an example names a fixed path"
    work = tmp_path / "example"
    work.mkdir()
    script = tmp_path / "example.py"
    script.write_text(source, encoding="utf-8")
    runtime = tmp_path / "runtime"  # where a user's session keeps per-user caches
    runtime.mkdir()
    env = dict(os.environ, TMPDIR=str(work), XDG_RUNTIME_DIR=str(runtime), PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run([sys.executable, str(script)], cwd=work, env=env, capture_output=True,
                          text=True, timeout=TIME_LIMIT_S)
    assert done.returncode == 0, f"the example failed:\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
    left = sorted(p.name for p in work.iterdir())
    assert left == [], f"the example left files behind: {left}"

