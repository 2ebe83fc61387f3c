"""Type-checks programs that use the installed module, as a user's checker does.

    .venv/bin/python scripts/check_types.py

mypy --strict over every example of the README (as tests/test_readme.py reads
them) and over tests/typecheck/wrong_uses.py, against the _quenzal installed
in this interpreter's environment: its stub-only package _quenzal-stubs. The
files are copied into build/type-check/ and checked from there, with no
MYPYPATH or PYTHONPATH, so nothing of the checkout is on mypy's path. The
examples must check clean; in wrong_uses.py mypy must report an error on each
line marked `# E` and on no other line. Answers 1 when either fails, or when
the installed stubs are not python/_quenzal.pyi (install the package again).
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig

ROOT = pathlib.Path(__file__).resolve().parent.parent
WORK = ROOT / "build" / "type-check"
CACHE = ROOT / "build" / "mypy-cache"
USES = ROOT / "tests" / "typecheck" / "wrong_uses.py"
STUB = ROOT / "python" / "_quenzal.pyi"
MARK = re.compile(r"#\s*E\s*$")
ERROR = re.compile(r"^(?P<file>[^:\s]+\.py):(?P<line>\d+): error: (?P<text>.*)$")

sys.path.insert(0, str(ROOT / "tests"))
from test_readme import examples  # noqa: E402


def installed_stub():
    for where in dict.fromkeys((sysconfig.get_path("purelib"), sysconfig.get_path("platlib"))):
        stub = pathlib.Path(where) / "_quenzal-stubs" / "__init__.pyi"
        if stub.is_file():
            return stub
    return None


def main():
    stub = installed_stub()
    if stub is None:
        print("check_types: no _quenzal-stubs/__init__.pyi in this environment; install the package", file=sys.stderr)
        return 1
    if stub.read_bytes() != STUB.read_bytes():
        print(f"check_types: {stub} is not python/_quenzal.pyi; install the package again", file=sys.stderr)
        return 1
    shutil.rmtree(WORK, ignore_errors=True)
    WORK.mkdir(parents=True)
    readme = {}
    for n, (ident, source, fragment) in enumerate(examples(), 1):
        if not fragment:
            name = f"readme_{n:02d}.py"
            (WORK / name).write_text(source, encoding="utf-8")
            readme[name] = ident
    shutil.copyfile(USES, WORK / USES.name)
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", f"--cache-dir={CACHE}",
                           *sorted(readme), USES.name], cwd=WORK, env=env, capture_output=True, text=True)
    errors = {}
    for line in done.stdout.splitlines():
        m = ERROR.match(line)
        if m:
            errors.setdefault(m["file"], {}).setdefault(int(m["line"]), []).append(m["text"])
    if done.returncode not in (0, 1) or (done.returncode == 1 and not errors):
        print(f"check_types: mypy failed:\n{done.stdout}{done.stderr}", file=sys.stderr)
        return 1
    failed = False
    for name in sorted(readme):
        for line, texts in sorted(errors.pop(name, {}).items()):
            failed = True
            print(f"check_types: README example {readme[name]} (line {line}): {'; '.join(texts)}", file=sys.stderr)
    marked = {i for i, text in enumerate(USES.read_text(encoding="utf-8").splitlines(), 1) if MARK.search(text)}
    found = errors.pop(USES.name, {})
    for line in sorted(marked - set(found)):
        failed = True
        print(f"check_types: {USES.relative_to(ROOT)}:{line}: marked wrong, but mypy accepts it", file=sys.stderr)
    for line in sorted(set(found) - marked):
        failed = True
        print(f"check_types: {USES.relative_to(ROOT)}:{line}: {'; '.join(found[line])}", file=sys.stderr)
    for name, lines in errors.items():
        failed = True
        print(f"check_types: {name}: {lines}", file=sys.stderr)
    if failed:
        print(f"check_types: the checked files are in {WORK.relative_to(ROOT)}", file=sys.stderr)
        return 1
    shutil.rmtree(WORK)
    print(f"check_types: {len(readme)} README examples check clean under mypy --strict; "
          f"the {len(marked)} wrong uses of {USES.relative_to(ROOT)} are each refused")
    return 0


if __name__ == "__main__":
    sys.exit(main())
