#!/usr/bin/env python3
"""Sorts the ThreadSanitizer reports in a program's output into those that
tsan-unnamed-frames.txt explains and the rest. A report is explained when it
is a data race and each of its two accesses was made by a library listed
there, from a listed place of the exact library build, with no other frame
on the stack than the checker's own and the main thread's start.

Usage: tsan-reports.py OUTPUT UNNAMED-FRAMES PROGRAM
Prints one line per explained report and every other report whole; exits 1
when any report is not explained."""
import re
import subprocess
import sys

FRAME = re.compile(r"^\s+#\d+ (.*) \(([^()]+)\+(0x[0-9a-f]+)\)$")
ACCESS = re.compile(r"^  (Previous )?(atomic )?(read|write) of size", re.IGNORECASE)


def load_places(path):
    places = {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            module, build_id, offset, reason = line.split(None, 3)
            places[(module, int(offset, 16))] = (build_id, reason)
    return places


def loaded_libraries(program):
    """Library name as the reports give it -> its path, from the loader."""
    found = {}
    listing = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    for line in listing.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[1] == "=>" and parts[2].startswith("/"):
            found[parts[0]] = parts[2]
    return found


def build_id(path):
    notes = subprocess.run(["readelf", "-n", path], capture_output=True, text=True, check=True).stdout
    match = re.search(r"Build ID: ([0-9a-f]+)", notes)
    return match.group(1) if match else None


def reports(text):
    """Each report's lines, from its WARNING line to its SUMMARY line."""
    current = None
    for line in text.splitlines():
        if "WARNING: ThreadSanitizer:" in line:
            current = [line]
        elif current is not None:
            current.append(line)
            if line.startswith("SUMMARY: ThreadSanitizer:"):
                yield current
                current = None
    if current is not None:
        yield current


def access_stacks(report):
    stacks = []
    stack = None
    for line in report[1:]:
        if ACCESS.match(line):
            stack = []
            stacks.append(stack)
        elif stack is not None:
            frame = FRAME.match(line)
            if frame:
                stack.append((frame.group(1), frame.group(2), int(frame.group(3), 16)))
            else:
                stack = None
    return stacks


def explain(report, places, library_id):
    """The reasons of the places both accesses come from, or None."""
    if "ThreadSanitizer: data race" not in report[0]:
        return None
    stacks = access_stacks(report)
    if len(stacks) != 2:
        return None
    reasons = []
    for stack in stacks:
        listed = []
        for function, module, offset in stack:
            if module.startswith("libtsan.so"):
                continue
            if module == "libc.so.6" and function.startswith("__libc_start_call_main"):
                continue
            place = places.get((module, offset))
            if place is None or library_id(module) != place[0]:
                return None
            listed.append(place[1])
        if not listed:
            return None
        reasons.extend(r for r in listed if r not in reasons)
    return reasons


def main():
    output, unnamed, program = sys.argv[1:4]
    places = load_places(unnamed)
    paths = loaded_libraries(program)
    ids = {}

    def library_id(module):
        if module not in ids:
            ids[module] = build_id(paths[module]) if module in paths else None
        return ids[module]

    with open(output, encoding="utf-8", errors="replace") as text:
        unexplained = 0
        for report in reports(text.read()):
            reasons = explain(report, places, library_id)
            if reasons:
                print("tsan-check: explained: " + "; ".join(reasons))
            else:
                unexplained += 1
                print("\n".join(report))
    return 1 if unexplained else 0


if __name__ == "__main__":
    sys.exit(main())
