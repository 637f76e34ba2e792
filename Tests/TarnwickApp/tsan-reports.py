#!/usr/bin/env python3
"""Sorts the ThreadSanitizer reports in a program's output into those that
tsan-unnamed-frames.txt explains and the rest. A report is explained when it
is a data race and each of its two accesses was made by a library listed
there, from a listed place of the exact library build, with no other frame
on the stack than the checker's own and the main thread's start. A place
listed with "/ended-thread" after its offset also explains a report whose
other access, earlier, was made by a thread that has since ended and whose
stack the checker could no longer restore (Qt freeing an ended thread's own
data at exit).

Usage: tsan-reports.py OUTPUT UNNAMED-FRAMES PROGRAM
Prints one line per explained report and every other report whole; exits 1
when any report is not explained.

Usage: tsan-reports.py --canary OUTPUT
Prints each race the canary program announced ("tsan-canary: race NAME")
that no data race report shows with NAME on one of its accesses' stacks;
exits 1 when there is one, or when it announced none."""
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
            offset, _, flag = offset.partition("/")
            places[(module, int(offset, 16))] = (build_id, reason, flag == "ended-thread")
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


PREVIOUS_THREAD = re.compile(r"^  Previous .* by thread (T\d+)")


def previous_by_ended_thread(report):
    """Whether the earlier access was made by a thread that has ended."""
    thread = next((m.group(1) for m in map(PREVIOUS_THREAD.match, report) if m), None)
    ended = re.compile(r"^  Thread %s \(tid=\d+, finished\)" % thread)
    return thread is not None and any(ended.match(line) for line in report)


def explain(report, places, library_id):
    """The reasons of the places both accesses come from, or None."""
    if "ThreadSanitizer: data race" not in report[0]:
        return None
    stacks = access_stacks(report)
    if len(stacks) != 2:
        return None
    # The earlier access's stack lost: only a place that frees an ended
    # thread's own data explains it, and only when that thread has ended.
    ended_thread = not stacks[1] and previous_by_ended_thread(report)
    reasons = []
    for stack in stacks[:1] if ended_thread else stacks:
        listed = []
        for function, module, offset in stack:
            if module.startswith("libtsan.so"):
                continue
            if module == "libc.so.6" and function.startswith("__libc_start_call_main"):
                continue
            place = places.get((module, offset))
            if place is None or library_id(module) != place[0]:
                return None
            if ended_thread and not (len(place) > 2 and place[2]):
                return None
            listed.append(place[1])
        if not listed:
            return None
        reasons.extend(r for r in listed if r not in reasons)
    if ended_thread:
        reasons.append("the earlier access by a thread that has ended")
    return reasons


CANARY = re.compile(r"^tsan-canary: race (\S+)$", re.MULTILINE)


def unreported(text):
    """The announced races that no data race report shows, or None when
    the canary announced none."""
    announced = CANARY.findall(text)
    if not announced:
        return None
    shown = set()
    for report in reports(text):
        if "ThreadSanitizer: data race" not in report[0]:
            continue
        for stack in access_stacks(report):
            for function, _, _ in stack:
                shown.update(name for name in announced if name in function)
    return [name for name in announced if name not in shown]


def main():
    if sys.argv[1] == "--canary":
        with open(sys.argv[2], encoding="utf-8", errors="replace") as text:
            missing = unreported(text.read())
        if missing is None:
            print("the canary announced no race")
            return 1
        for name in missing:
            print("not reported: " + name)
        return 1 if missing else 0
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
