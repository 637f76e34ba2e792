#!/usr/bin/env python3
"""tsan-reports.py explains a report only when both accesses come from listed
places of the exact library build, with no frame of the program between."""
import importlib.util
import os
import unittest

here = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("tsan_reports", os.path.join(here, "tsan-reports.py"))
tsan_reports = importlib.util.module_from_spec(spec)
spec.loader.exec_module(tsan_reports)

BUILD = "1111111111111111111111111111111111111111"
PLACES = {("libQt6Core.so.6", 0x257929): (BUILD, "the pool's idle threads")}
POOL = "    #2 <null> <null> (libQt6Core.so.6+0x257929)"
MEMMOVE = "    #0 memmove ../sanitizer_common_interceptors.inc:810 (libtsan.so.2+0x5dc76)"
OURS = "    #3 tarnwick::AppModel::refresh() /src/AppModel.cpp:208 (tarnwick-app+0x516f2)"
MAIN = "    #3 __libc_start_call_main ../sysdeps/nptl/libc_start_call_main.h:58 (libc.so.6+0x27249)"


def report(first, second, kind="data race"):
    return ["WARNING: ThreadSanitizer: %s (pid=1)" % kind,
            "  Write of size 8 at 0x7b14 by thread T12:", *first, "",
            "  Previous write of size 8 at 0x7b14 by main thread:", *second, "",
            "  Thread T12 'Thread (pooled)' (tid=2, running) created by main thread at:",
            "    #0 pthread_create tsan_interceptors_posix.cpp:1001 (libtsan.so.2+0x5e686)", OURS, "",
            "SUMMARY: ThreadSanitizer: %s (/lib/libQt6Core.so.6+0x257929)" % kind]


class Explain(unittest.TestCase):
    def test_table(self):
        cases = [
            ("both accesses at the listed place", report([MEMMOVE, POOL], [MEMMOVE, POOL, MAIN]), BUILD, True),
            ("a frame of the program on one access", report([MEMMOVE, POOL, OURS], [MEMMOVE, POOL]), BUILD, False),
            ("another build of the library", report([MEMMOVE, POOL], [MEMMOVE, POOL]), "2" * 40, False),
            ("an unlisted place", report([MEMMOVE, POOL.replace("257929", "25792a")], [MEMMOVE, POOL]), BUILD, False),
            ("a stack that could not be restored", report([MEMMOVE, POOL], ["    [failed to restore the stack]"]),
             BUILD, False),
            ("only the checker's own frames", report([MEMMOVE], [MEMMOVE, POOL]), BUILD, False),
            ("not a data race", report([MEMMOVE, POOL], [MEMMOVE, POOL], "heap-use-after-free"), BUILD, False),
        ]
        for name, lines, build_id, explained in cases:
            with self.subTest(name):
                reasons = tsan_reports.explain(lines, PLACES, lambda module, b=build_id: b)
                self.assertEqual(bool(reasons), explained)

    def test_an_earlier_access_whose_stack_was_lost(self):
        exit_free = "    #1 <null> <null> (libQt6Core.so.6+0x254825)"
        places = dict(PLACES)
        places[("libQt6Core.so.6", 0x254825)] = (BUILD, "an ended thread's lists freed at exit", True)
        places[("libQt6Core.so.6", 0x254805)] = (BUILD, "freed at exit, not flagged", False)

        def lost(free_frame, thread_state):
            return ["WARNING: ThreadSanitizer: data race (pid=1)",
                    "  Write of size 8 at 0x7b24 by main thread:", MEMMOVE, free_frame, MAIN, "",
                    "  Previous write of size 8 at 0x7b24 by thread T25:", "    [failed to restore the stack]", "",
                    "  Thread T25 (tid=3, %s) created by main thread at:" % thread_state,
                    "    #0 pthread_create tsan_interceptors_posix.cpp:1001 (libtsan.so.2+0x5e686)", "",
                    "SUMMARY: ThreadSanitizer: data race (/lib/libQt6Core.so.6+0x254825)"]

        cases = [
            ("at a place flagged for ended threads, by an ended thread", lost(exit_free, "finished"), True),
            ("the thread still running", lost(exit_free, "running"), False),
            ("at a place not flagged", lost(exit_free.replace("254825", "254805"), "finished"), False),
            ("a frame of the program beside the place", lost(exit_free + "\n" + OURS, "finished"), False),
        ]
        for name, lines, explained in cases:
            with self.subTest(name):
                lines = "\n".join(lines).split("\n")
                reasons = tsan_reports.explain(lines, places, lambda module: BUILD)
                self.assertEqual(bool(reasons), explained)

    def test_reports_are_split_at_their_warning_and_summary_lines(self):
        text = "noise\n==================\n" + "\n".join(report([MEMMOVE, POOL], [MEMMOVE, POOL])) + \
            "\n==================\n" + "\n".join(report([MEMMOVE, OURS], [MEMMOVE, POOL])) + "\nmore noise\n"
        found = list(tsan_reports.reports(text))
        self.assertEqual(len(found), 2)
        self.assertEqual([bool(tsan_reports.explain(r, PLACES, lambda m: BUILD)) for r in found], [True, False])

    def test_listed_places_parse_with_their_reasons(self):
        places = tsan_reports.load_places(os.path.join(here, "tsan-unnamed-frames.txt"))
        self.assertIn(("libQt6Core.so.6", 0x257929), places)
        for build_id, reason, _ in places.values():
            self.assertRegex(build_id, "^[0-9a-f]{40}$")
            self.assertTrue(reason.strip())
        self.assertTrue(places[("libQt6Core.so.6", 0x254825)][2])
        self.assertFalse(places[("libQt6Core.so.6", 0x257929)][2])

    def test_a_match_rule_read_by_the_dbus_thread_is_explained_by_the_listed_places(self):
        # As CI printed it: Qt D-Bus builds a signal's match rule on the main
        # thread, and its D-Bus thread hands it to libdbus, which measures it.
        places = tsan_reports.load_places(os.path.join(here, "tsan-unnamed-frames.txt"))
        lines = ["WARNING: ThreadSanitizer: data race (pid=6125)",
                 "  Read of size 166 at 0x7b2c0001fab0 by thread T11:",
                 "    #0 strlen ../sanitizer_common_interceptors.inc:386 (libtsan.so.2+0x6f3f6)",
                 "    #1 _dbus_string_init_const <null> (libdbus-1.so.3+0x34bd3)", "",
                 "  Previous write of size 8 at 0x7b2c0001fab0 by main thread:",
                 "    #0 malloc ../tsan_interceptors_posix.cpp:647 (libtsan.so.2+0x3ebb8)",
                 "    #1 QArrayData::allocate(QArrayData**, long long, long long, long long, "
                 "QArrayData::AllocationOption) <null> (libQt6Core.so.6+0x1f72b2)", MAIN.replace("#3", "#2"), "",
                 "  Thread T11 'QDBusConnection' (tid=6170, running) created by main thread at:",
                 "    #0 pthread_create tsan_interceptors_posix.cpp:1001 (libtsan.so.2+0x5e686)", "",
                 "SUMMARY: ThreadSanitizer: data race (/lib/x86_64-linux-gnu/libdbus-1.so.3+0x34bd3) "
                 "in _dbus_string_init_const"]
        listed = {module: place[0] for (module, _), place in places.items()}
        self.assertTrue(tsan_reports.explain(lines, places, lambda module: listed.get(module)))



class Canary(unittest.TestCase):
    def text(self, *parts):
        return "\n".join(["tsan-canary: race raceInList", "tsan-canary: race raceThroughQueuedCall", *parts])

    def test_table(self):
        in_list = "    #1 tarnwick::(anonymous namespace)::raceInList(QList<int>&) /src/main.cpp:60 (canary+0x1)"
        queued_call = "    #1 tarnwick::(anonymous namespace)::raceThroughQueuedCall(QCoreApplication&, Race&) /src/main.cpp:80 (canary+0x2)"
        cases = [
            ("both races reported", [report([MEMMOVE, in_list], [POOL]), report([queued_call], [POOL])], []),
            ("one race suppressed", [report([MEMMOVE, in_list], [POOL])], ["raceThroughQueuedCall"]),
            ("reports of other races only", [report([POOL], [POOL])], ["raceInList", "raceThroughQueuedCall"]),
            ("the name only in a report that is no data race",
             [report([in_list], [POOL], "heap-use-after-free"), report([queued_call], [POOL])], ["raceInList"]),
        ]
        for name, found, missing in cases:
            with self.subTest(name):
                text = self.text(*("\n".join(r) for r in found))
                self.assertEqual(tsan_reports.unreported(text), missing)

    def test_a_canary_that_announced_nothing_is_no_proof(self):
        self.assertIsNone(tsan_reports.unreported("\n".join(report([MEMMOVE, POOL], [POOL]))))


if __name__ == "__main__":
    unittest.main()
