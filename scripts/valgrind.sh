#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the whole ctest suite once under Valgrind memcheck, the programs the
# tests start included, in a plain (no sanitizer) tree in build/valgrind.
# Fuzz targets are not built there. Every process writes its own log; the
# run fails when a test fails or any log reports a memory error or a leak.
# Usage: scripts/valgrind.sh [ctest -R regex]
set -e
cd "$(dirname "$0")/.."
dir=build/valgrind
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$dir" -- -k 0 || echo "valgrind.sh: some targets did not build; their tests will fail"
logs="$PWD/$dir/memcheck"
rm -rf "$logs"
mkdir -p "$logs"
# Shells, the namespace helpers and system tools are not ours to check.
skip='/bin/*,/usr/bin/*,/usr/sbin/*,/sbin/*,*/run-in-netns.sh'
vg="valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
--trace-children=yes --trace-children-skip='$skip' --log-file=$logs/%p.log"
# A wrapper per test command: valgrind goes in front of the test binary,
# after the namespace runner when there is one.
cat > "$logs/wrap.sh" <<WRAP
#!/bin/sh
if [ "\${1##*/}" = run-in-netns.sh ]; then
  runner=\$1; shift
  exec "\$runner" $vg "\$@"
fi
exec $vg "\$@"
WRAP
chmod +x "$logs/wrap.sh"
# Test binaries that watch their children through pidfd_open, which this
# valgrind cannot run, and test scripts (whose shell is not ours to check)
# stay native; the programs they start from ZEL_BIN_DIR run under memcheck
# through these shims.
native="nameserver_server_test"
shims="$logs/bin"
mkdir -p "$shims"
for p in "$PWD/$dir"/bin/*; do
  [ -x "$p" ] || continue
  printf '#!/bin/sh\nexec %s %s "$@"\n' "$vg" "$p" > "$shims/${p##*/}"
  chmod +x "$shims/${p##*/}"
done
cd "$dir"
# Reruns ctest's own commands through the wrapper (ctest -T memcheck needs a
# dashboard configuration this project does not have).
status=0
ctest --show-only=json-v1 ${1:+-R "$1"} > "$logs/tests.json"
python3 - "$logs" "$native" <<'PY' || status=1
import json, os, subprocess, sys, concurrent.futures as cf
logs = sys.argv[1]
native = sys.argv[2].split()
tests = json.load(open(os.path.join(logs, "tests.json")))["tests"]
def run(t):
    env = dict(os.environ)
    cwd = os.getcwd()
    for p in t.get("properties", []):
        if p["name"] == "ENVIRONMENT":
            for kv in p["value"]:
                k, _, v = kv.partition("=")
                env[k] = v
        if p["name"] == "WORKING_DIRECTORY":
            cwd = p["value"]
    cmd = [os.path.join(logs, "wrap.sh")] + t["command"]
    target = next((c for c in t["command"] if not c.endswith("run-in-netns.sh")), "")
    with open(target, "rb") as f:
        script = f.read(4) != b"\x7fELF"
    if t["name"] in native or script:
        cmd = t["command"]
        env["ZEL_BIN_DIR"] = os.path.join(logs, "bin")
    try:
        r = subprocess.run(cmd, env=env, cwd=cwd, capture_output=True, timeout=1800)
        return t["name"], r.returncode, r.stdout[-2000:] + r.stderr[-2000:]
    except subprocess.TimeoutExpired:
        return t["name"], "timeout", b""
failed = []
with cf.ThreadPoolExecutor(max_workers=max(2, os.cpu_count() // 2)) as pool:
    for name, rc, out in pool.map(run, tests):
        print(f"{'ok  ' if rc == 0 else 'FAIL'} {name} ({rc})", flush=True)
        if rc != 0:
            failed.append(name)
            sys.stdout.write(out.decode(errors="replace") + "\n")
print(f"{len(tests) - len(failed)} of {len(tests)} tests passed under memcheck")
sys.exit(1 if failed else 0)
PY
# Only our own programs count: a test script's shell is traced too (so the
# programs it starts are), but its reports are not ours to fix.
bad=""
for f in $(grep -lE "ERROR SUMMARY: [1-9]|definitely lost: [1-9]" "$logs"/*.log 2>/dev/null); do
  cmd=$(grep -m1 "Command:" "$f" | awk '{print $3}')
  [ "$(head -c 4 "$cmd" 2>/dev/null | od -An -c | tr -d ' ')" = 177ELF ] && bad="$bad $f"
done
if [ -n "$bad" ]; then
  echo "memcheck reports in:"
  for f in $bad; do echo "  $f: $(grep -m1 Command: "$f")"; done
  status=1
fi
echo "memcheck logs in $logs"
exit $status
