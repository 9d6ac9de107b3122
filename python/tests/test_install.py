"""pip installs the package (from a copy of its folder, offline) into an
environment of its own, where it imports without the source tree."""

from __future__ import annotations

import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Install(unittest.TestCase):
    def test_pip_install(self):
        if not all(importlib.util.find_spec(m) for m in ("pip", "setuptools", "wheel")):
            self.skipTest("pip and setuptools are not installed (scripts/deps.sh installs them)")
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "src")
            os.mkdir(src)
            for name in ("pyproject.toml", "README.md"):
                shutil.copy(os.path.join(HERE, name), src)
            shutil.copytree(os.path.join(HERE, "zel"), os.path.join(src, "zel"),
                            ignore=shutil.ignore_patterns("__pycache__"))
            env_dir = os.path.join(tmp, "env")
            subprocess.run([sys.executable, "-m", "venv", "--without-pip", "--system-site-packages", env_dir],
                           check=True, capture_output=True, timeout=120)
            python = os.path.join(env_dir, "bin", "python")
            env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
            run = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "-q", src],
                                 capture_output=True, timeout=300, env=env, cwd=tmp)
            self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
            check = subprocess.run(
                [python, "-c", "import zel, zel.aio; print(zel.__file__); print(zel.text(zel.parse('(job 42 ?x)')))"],
                capture_output=True, timeout=60, env=env, cwd=tmp)
            self.assertEqual(check.returncode, 0, check.stderr.decode(errors="replace"))
            where, text = check.stdout.decode().splitlines()
            self.assertTrue(where.startswith(env_dir), where)
            self.assertEqual(text, "(job 42 ?x)")


if __name__ == "__main__":
    unittest.main()
