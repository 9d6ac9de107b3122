# SPDX-License-Identifier: MIT
"""The package installed as users get it: by pip (from a copy of its
folder, offline, with nothing written beside the sources) and by the CMake
install (into a prefix of its own, in Debian's layout); either way it
imports without the source tree and carries pyproject.toml's version."""

from __future__ import annotations

import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECK = "import zel, zel.aio, importlib.metadata as m; print(zel.__file__); print(zel.__version__, m.version('zel')); " \
        "print(zel.text(zel.parse('(job 42 ?x)')))"


def listing(root: str) -> list:
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, files in os.walk(root) for f in files)


def project_version() -> str:
    with open(os.path.join(HERE, "pyproject.toml")) as f:
        return re.search(r'(?m)^version = "([^"]*)"$', f.read()).group(1)


class Install(unittest.TestCase):
    def test_the_source_tree_states_the_project_version(self):
        with open(os.path.join(HERE, "zel", "__init__.py")) as f:
            self.assertEqual(re.findall(r'(?m)^__version__ = "([^"]*)"', f.read()), [project_version()])

    def copy_sources(self, tmp: str, version: str) -> str:
        src = os.path.join(tmp, "src")
        os.mkdir(src)
        shutil.copy(os.path.join(HERE, "README.md"), src)
        with open(os.path.join(HERE, "pyproject.toml")) as f:
            project = f.read()
        # The version is set in one place: what is installed carries it.
        project, n = re.subn(r'(?m)^version = "[^"]*"$', f'version = "{version}"', project)
        self.assertEqual(n, 1)
        with open(os.path.join(src, "pyproject.toml"), "w") as f:
            f.write(project)
        for folder in ("zel", "build_backend"):
            shutil.copytree(os.path.join(HERE, folder), os.path.join(src, folder),
                            ignore=shutil.ignore_patterns("__pycache__"))
        return src

    def check_import(self, python: str, env: dict, cwd: str, where: str, version: str) -> None:
        check = subprocess.run([python, "-B", "-c", CHECK], capture_output=True, timeout=60, env=env, cwd=cwd)
        self.assertEqual(check.returncode, 0, check.stderr.decode(errors="replace"))
        path, versions, text = check.stdout.decode().splitlines()
        self.assertTrue(path.startswith(where), path)
        self.assertEqual(versions, f"{version} {version}")
        self.assertEqual(text, "(job 42 ?x)")

    def test_pip_install(self):
        if not importlib.util.find_spec("pip"):
            self.skipTest("pip is not installed (scripts/deps.sh installs it)")
        with tempfile.TemporaryDirectory() as tmp:
            src = self.copy_sources(tmp, "7.6.5")
            before = listing(src)
            env_dir = os.path.join(tmp, "env")
            subprocess.run([sys.executable, "-m", "venv", "--without-pip", "--system-site-packages", env_dir],
                           check=True, capture_output=True, timeout=120)
            python = os.path.join(env_dir, "bin", "python")
            env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
            env["PYTHONDONTWRITEBYTECODE"] = "1"
            run = subprocess.run([python, "-m", "pip", "install", "--no-index", "-q", src],
                                 capture_output=True, timeout=300, env=env, cwd=tmp)
            self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
            self.assertEqual(listing(src), before)  # built out of tree: no build/, no egg-info
            self.check_import(python, env, tmp, env_dir, "7.6.5")

    def test_cmake_install(self):
        build = os.path.dirname(os.environ.get("ZEL_BIN_DIR", "").rstrip("/"))
        if not build or not os.path.exists(os.path.join(build, "CMakeCache.txt")) or not shutil.which("cmake"):
            self.skipTest("no CMake build folder (ZEL_BIN_DIR is its bin/)")
        version = project_version()
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            found = re.search(r"(?m)^ZEL_PYTHON3:FILEPATH=(.+)$", f.read())
        python = found.group(1) if found else sys.executable  # the interpreter whose layout the install follows
        layout = subprocess.run([python, "-c", "import sys, sysconfig; print('deb_system' in sysconfig.get_scheme_names(), "
                                 "'%d.%d' % sys.version_info[:2])"], capture_output=True, text=True, check=True)
        debian, short = layout.stdout.split()
        with tempfile.TemporaryDirectory() as tmp:
            env = dict(os.environ, DESTDIR=tmp)
            run = subprocess.run(["cmake", "--install", build, "--component", "python", "--prefix", "/usr"],
                                 capture_output=True, timeout=120, env=env)
            self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
            site = os.path.join(tmp, "usr", "lib", *(("python3", "dist-packages") if debian == "True"
                                                   else ("python" + short, "site-packages")))
            self.assertTrue(os.path.isfile(os.path.join(site, "zel", "__init__.py")), listing(tmp))
            env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
            env["PYTHONPATH"] = site
            self.check_import(python, env, tmp, site, version)


if __name__ == "__main__":
    unittest.main()
