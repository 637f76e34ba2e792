#!/usr/bin/env python3
"""Simulates scripts/install-deps.sh's two installs (build, for run.sh; test,
for test.sh) on the package state of a Debian desktop, offline: apt-get -s
with a dpkg status of the system's required packages, fuse3 and gvfs-fuse
and everything they depend on, built from the package lists this machine
already has. Fails on any removal, and first checks that it sees one where a
package does break the desktop's (fuse, FUSE 2).

Usage: desktop-packages-check.py SOURCE-FOLDER
"""
import os
import re
import subprocess
import sys
import tempfile

DESKTOP = ["fuse3", "gvfs-fuse"]


def fail(message):
    print("desktop-packages-check: " + message, file=sys.stderr)
    sys.exit(1)


def stanzas(text):
    for block in text.split("\n\n"):
        fields, key = {}, None
        for line in block.splitlines():
            if line[:1] in (" ", "\t") and key:
                fields[key] += "\n" + line
            elif ":" in line:
                key, value = line.split(":", 1)
                fields[key] = value.strip()
        if "Package" in fields:
            yield block.strip(), fields


def newer(a, b):
    return subprocess.run(["dpkg", "--compare-versions", a, "gt", b]).returncode == 0


def alternatives(field):
    """The groups of a Depends field, each a list of package names."""
    groups = []
    for group in field.split(","):
        names = [re.sub(r"[\s(:].*", "", part.strip()) for part in group.split("|")]
        groups.append([name for name in names if name])
    return [group for group in groups if group]


def desktop_status(available):
    providers = {}
    for name, (_, fields) in available.items():
        for provided in alternatives(fields.get("Provides", "")):
            providers.setdefault(provided[0], []).append(name)
    chosen = set()
    wanted = [name for name, (_, fields) in available.items()
              if fields.get("Essential") == "yes" or fields.get("Priority") == "required"] + DESKTOP
    while wanted:
        name = wanted.pop()
        if name in chosen:
            continue
        if name not in available:
            fail("no package %s in the package lists (apt-get update first)" % name)
        chosen.add(name)
        fields = available[name][1]
        for group in alternatives(fields.get("Pre-Depends", "")) + alternatives(fields.get("Depends", "")):
            candidates = [(n, [n] if n in available else providers.get(n, [])) for n in group]
            if any(n in chosen or set(p) & chosen for n, p in candidates):
                continue
            real = [p[0] for _, p in candidates if p]
            if real:
                wanted.append(real[0])
    text = []
    for name in sorted(chosen):
        block = available[name][0]
        lines = [line for line in block.splitlines() if not line.startswith("Status:")]
        lines.insert(1, "Status: install ok installed")
        text.append("\n".join(lines))
    return "\n\n".join(text) + "\n"


def simulate(status, packages):
    result = subprocess.run(
        ["apt-get", "-s", "-o", "Dir::State::status=" + status, "-o", "Debug::NoLocking=1",
         "install", "--no-install-recommends"] + packages,
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return result.returncode, result.stdout


def removals(output):
    return [line for line in output.splitlines() if line.startswith("Remv ") or "REMOVED" in line]


def main():
    source = sys.argv[1]
    dump = subprocess.run(["apt-cache", "dumpavail"], stdout=subprocess.PIPE, text=True, check=True).stdout
    available = {}
    for block, fields in stanzas(dump):
        name = fields["Package"]
        if name not in available or newer(fields.get("Version", ""), available[name][1].get("Version", "")):
            available[name] = (block, fields)
    if not available:
        fail("apt-cache dumpavail lists no package: this machine has no package lists (apt-get update)")

    with tempfile.TemporaryDirectory() as work:
        status = os.path.join(work, "status")
        with open(status, "w") as out:
            out.write(desktop_status(available))

        # The check sees a removal where there is one: FUSE 2 breaks fuse3.
        code, output = simulate(status, ["fuse"])
        if code != 0 or not any("fuse3" in line for line in removals(output)):
            fail("installing fuse on the desktop's state shows no removal of fuse3:\n" + output)

        for command in ("build", "test"):
            packages = subprocess.run(["bash", os.path.join(source, "scripts/install-deps.sh"), "--list", command],
                                      stdout=subprocess.PIPE, text=True, check=True).stdout.split()
            if not packages:
                fail("install-deps.sh --list %s lists nothing" % command)
            code, output = simulate(status, packages)
            if code != 0:
                fail("apt-get -s of the %s packages failed on a desktop's state:\n%s" % (command, output))
            removed = removals(output)
            if removed:
                fail("the %s packages remove packages of a desktop:\n%s" % (command, "\n".join(removed)))
            installs = sum(1 for line in output.splitlines() if line.startswith("Inst "))
            print("desktop-packages-check: %s: %d packages, %d to install, none removed" % (command, len(packages), installs))


if __name__ == "__main__":
    main()
