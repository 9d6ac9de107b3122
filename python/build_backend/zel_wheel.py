# SPDX-License-Identifier: MIT
"""The package's own build backend (PEP 517 and 660), standard library only.

pip and other front ends build the wheel and the sdist here without
setuptools and without writing anything beside the sources: every file is
read from the source folder and written straight into the archive. The
version is set once, in pyproject.toml, and stamped into ``zel.__version__``
of what is built. ``install_into`` lays the same files out in a
site-packages folder for the CMake install.
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import re
import sys
import tarfile
import tomllib
import zipfile
from typing import Dict, List, Optional, Tuple

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = "zel"
_VERSION_LINE = re.compile(r'^__version__ = "[^"]*"', re.M)


def _project() -> dict:
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)["project"]


def version() -> str:
    return str(_project()["version"])


def _dist() -> str:
    return f"{PACKAGE}-{version()}"


def _package_files() -> List[Tuple[str, bytes]]:
    """(path in the archive, bytes) of the package, ``__version__`` stamped."""
    here = os.path.join(ROOT, PACKAGE)
    out = []
    for name in sorted(os.listdir(here)):
        if not (name.endswith(".py") or name == "py.typed"):
            continue
        with open(os.path.join(here, name), "rb") as f:
            data = f.read()
        if name == "__init__.py":
            text, n = _VERSION_LINE.subn(f'__version__ = "{version()}"', data.decode("utf-8"))
            if n != 1:
                raise RuntimeError("zel/__init__.py must hold one __version__ line")
            data = text.encode("utf-8")
        out.append((f"{PACKAGE}/{name}", data))
    return out


def _metadata() -> bytes:
    p = _project()
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {p['name']}",
        f"Version: {p['version']}",
        f"Summary: {p.get('description', '')}",
        f"Requires-Python: {p.get('requires-python', '>=3')}",
    ]
    license_ = p.get("license", {})
    if isinstance(license_, dict) and license_.get("text"):
        lines.append(f"License: {license_['text']}")
    lines += [f"Classifier: {c}" for c in p.get("classifiers", [])]
    readme = p.get("readme")
    body = ""
    if readme:
        lines.append("Description-Content-Type: text/markdown")
        with open(os.path.join(ROOT, readme), encoding="utf-8") as f:
            body = f.read()
    return ("\n".join(lines) + "\n\n" + body).encode("utf-8")


def _dist_info(extra: Optional[List[Tuple[str, bytes]]] = None) -> List[Tuple[str, bytes]]:
    info = f"{_dist()}.dist-info"
    files = [
        (f"{info}/METADATA", _metadata()),
        (f"{info}/WHEEL", b"Wheel-Version: 1.0\nGenerator: zel_wheel\nRoot-Is-Purelib: true\nTag: py3-none-any\n"),
        (f"{info}/top_level.txt", f"{PACKAGE}\n".encode()),
    ]
    return files + (extra or [])


def _record(files: List[Tuple[str, bytes]], record_path: str) -> bytes:
    rows = []
    for path, data in files:
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        rows.append(f"{path},sha256={digest},{len(data)}")
    rows.append(f"{record_path},,")
    return ("\n".join(rows) + "\n").encode()


def _stamp() -> Tuple[int, int, int, int, int, int]:
    # One time for every entry, so that two builds of one tree are identical.
    import time

    t = time.gmtime(max(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")), 315532800))
    return (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec)


def _write_wheel(directory: str, files: List[Tuple[str, bytes]]) -> str:
    record_path = f"{_dist()}.dist-info/RECORD"
    files = files + [(record_path, _record(files, record_path))]
    name = f"{_dist()}-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(directory, name), "w", zipfile.ZIP_DEFLATED) as z:
        for path, data in files:
            entry = zipfile.ZipInfo(path, _stamp())
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(entry, data)
    return name


# ---- PEP 517 ----


def get_requires_for_build_wheel(config_settings: Optional[Dict] = None) -> List[str]:
    return []


def get_requires_for_build_sdist(config_settings: Optional[Dict] = None) -> List[str]:
    return []


def get_requires_for_build_editable(config_settings: Optional[Dict] = None) -> List[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str, config_settings: Optional[Dict] = None) -> str:
    for path, data in _dist_info():
        target = os.path.join(metadata_directory, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)
    return f"{_dist()}.dist-info"


def build_wheel(wheel_directory: str, config_settings: Optional[Dict] = None, metadata_directory: Optional[str] = None) -> str:
    return _write_wheel(wheel_directory, _package_files() + _dist_info())


def build_editable(wheel_directory: str, config_settings: Optional[Dict] = None, metadata_directory: Optional[str] = None) -> str:
    # The source folder on the path: edits show without a new install.
    pth = (f"_{PACKAGE}_editable.pth", (ROOT + "\n").encode())
    return _write_wheel(wheel_directory, [pth] + _dist_info())


def build_sdist(sdist_directory: str, config_settings: Optional[Dict] = None) -> str:
    base = _dist()
    files: List[Tuple[str, bytes]] = []
    for rel in ("pyproject.toml", "README.md", "build_backend/zel_wheel.py"):
        with open(os.path.join(ROOT, rel), "rb") as f:
            files.append((rel, f.read()))
    # The package goes in as it is: a build from the sdist stamps it.
    for name in sorted(os.listdir(os.path.join(ROOT, PACKAGE))):
        if name.endswith(".py") or name == "py.typed":
            with open(os.path.join(ROOT, PACKAGE, name), "rb") as f:
                files.append((f"{PACKAGE}/{name}", f.read()))
    meta = _metadata()
    files.append(("PKG-INFO", meta))
    name = f"{base}.tar.gz"
    mtime = max(int(os.environ.get("SOURCE_DATE_EPOCH", "315532800")), 315532800)
    import gzip

    with open(os.path.join(sdist_directory, name), "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=mtime) as gz:
            with tarfile.open(fileobj=gz, mode="w", format=tarfile.PAX_FORMAT) as tar:
                for path, data in files:
                    entry = tarfile.TarInfo(f"{base}/{path}")
                    entry.size = len(data)
                    entry.mtime = mtime
                    entry.mode = 0o644
                    tar.addfile(entry, io.BytesIO(data))
    return name


# ---- the CMake install ----


def install_into(site_dir: str) -> List[str]:
    """Lays the package and its dist-info out in ``site_dir`` (created when
    missing), as an installer would from the wheel; the paths written."""
    record_path = f"{_dist()}.dist-info/RECORD"
    files = _package_files() + _dist_info([(f"{_dist()}.dist-info/INSTALLER", b"cmake\n")])
    files.append((record_path, _record(files, record_path)))
    written = []
    for path, data in files:
        target = os.path.join(site_dir, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)
        os.chmod(target, 0o644)
        written.append(target)
    return written


def site_dir(prefix: str) -> str:
    """The package folder under ``prefix``, as Debian lays it out: /usr gets
    lib/python3/dist-packages (what a Debian package installs), any other
    prefix lib/python3.X/dist-packages (on Debian's path for /usr/local);
    another system's Python has lib/python3.X/site-packages."""
    import sysconfig

    v = "%d.%d" % sys.version_info[:2]
    if "deb_system" not in sysconfig.get_scheme_names():
        return f"lib/python{v}/site-packages"
    if os.path.normpath(prefix) == "/usr":
        return "lib/python3/dist-packages"
    return f"lib/python{v}/dist-packages"


if __name__ == "__main__":
    # zel_wheel.py install DESTDIR PREFIX [SITE_DIR]: the CMake install's
    # step; SITE_DIR (under PREFIX) defaults to site_dir(PREFIX).
    if len(sys.argv) not in (4, 5) or sys.argv[1] != "install":
        sys.exit("usage: zel_wheel.py install DESTDIR PREFIX [SITE_DIR]")
    destdir, prefix = sys.argv[2], sys.argv[3]
    where = sys.argv[4] if len(sys.argv) == 5 and sys.argv[4] else site_dir(prefix)
    target = os.path.join(prefix, where)
    if destdir:
        target = destdir + target
    for path in install_into(target):
        print(path)
