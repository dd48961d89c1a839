#!/usr/bin/env python3
"""The check of the reference pages (docs/check_pages.py) on pages that
doxygen really writes: from the tree as it is, where the check passes, and
from copies of the companion library's header, its export list and the main
page with one thing taken away each, where the check must name what is
missing. Then the main page's program that lists ports and scans for cameras
is compiled as strict C and run against virtual cameras.

    docs_pages_test.py SOURCE_DIR DOXYGEN CC [FIND_LIBRARY CTRL_LIBRARY]
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE, DOXYGEN, CC = sys.argv[1:4]
LIBRARIES = sys.argv[4:6]
FIND_HEADER = os.path.join(SOURCE, "find", "include", "QxSerialFind.h")
FIND_EXPORTS = os.path.join(SOURCE, "find", "exports.txt")
MAIN_PAGE = os.path.join(SOURCE, "docs", "mainpage.md")
# Generous: a doxygen run takes seconds; this only keeps a hang from stalling the suite.
LIMIT_S = 120


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def replace_once(content, old, new, flags=0):
    """content with the one match of the pattern old replaced; a pattern that
    matches no text or more than one fails the case, so that a changed file
    cannot turn a case into one that checks nothing."""
    found = re.findall(old, content, flags)
    if len(found) != 1:
        raise AssertionError(f"the pattern {old!r} matches {len(found)} times, not once")
    return re.sub(old, new, content, count=1, flags=flags)


def build_pages(out, find_header, main_page):
    """Runs doxygen with docs/Doxyfile's settings on these inputs into out;
    its warnings are left to the check (the copies with a comment taken away
    warn). Returns the XML folder."""
    settings = read(os.path.join(SOURCE, "docs", "Doxyfile")) + "\n".join(
        [
            "",
            f"INPUT = include/QxSerialCtrl.h {find_header} {main_page}",
            f"USE_MDFILE_AS_MAINPAGE = {main_page}",
            f"OUTPUT_DIRECTORY = {out}",
            f"WARN_LOGFILE = {os.path.join(out, 'warnings.log')}",
            "WARN_AS_ERROR = NO",
            "GENERATE_HTML = NO",
            "",
        ]
    )
    subprocess.run(
        [DOXYGEN, "-"],
        input=settings,
        text=True,
        cwd=SOURCE,
        env=dict(os.environ, QX_DOCS_VERSION="0"),
        capture_output=True,
        check=True,
        timeout=LIMIT_S,
    )
    return os.path.join(out, "xml")


def run_check(find_header=FIND_HEADER, find_exports=FIND_EXPORTS, main_page=MAIN_PAGE):
    with tempfile.TemporaryDirectory() as out:
        xml = build_pages(out, find_header, main_page)
        done = subprocess.run(
            [
                sys.executable,
                os.path.join(SOURCE, "docs", "check_pages.py"),
                xml,
                os.path.join(SOURCE, "include", "QxSerialCtrl.h"),
                os.path.join(SOURCE, "cmake", "exports.txt"),
                find_header,
                find_exports,
            ],
            capture_output=True,
            text=True,
            timeout=LIMIT_S,
        )
        return done.returncode, done.stdout + done.stderr


# (case, file changed, pattern, replacement, what the check must say)
BROKEN = [
    ("function left out of the list", "exports", r"\nQX_FIND_CheckPort 12\n", "\n",
     "only documented ['QX_FIND_CheckPort'], not documented []"),
    ("function of the list not declared", "exports", r"\nQX_FIND_Scan 24\n", "\nQX_FIND_Scan 24\nQX_FIND_Rescan 4\n",
     "only documented [], not documented ['QX_FIND_Rescan']"),
    ("function left undocumented", "header", r"/\*\*\n \* The number of ports in a list\..*?\*/\n", "",
     "QX_FIND_GetPortCount: no description"),
    ("parameter left undocumented", "header", r" \* @param nField which text: a ::QX_FIND_PORT_FIELD\.\n", "",
     "QX_FIND_GetPortText: parameter nField is not documented"),
    ("value returned left undocumented", "header", r" \* @return the number of ports; 0 for NULL\.\n", "",
     "QX_FIND_GetPortCount: what it returns is not documented"),
    ("status without QX_SERIAL_OK", "header", r" \* @retval QX_SERIAL_OK +\*ppList holds the list\.\n", "",
     "QX_FIND_ListPorts: QX_SERIAL_OK is not among its results"),
    ("status outside the table", "header", r"@retval QX_SERIAL_E_NO_RESOURCE   out of memory; nothing is written\.",
     "@retval PORT_ERROR   the port failed.", "QX_FIND_CheckPort: result PORT_ERROR is not a status code of the table"),
    ("status listed twice", "header", r"(@retval QX_SERIAL_OK +every port was scanned[^\n]*\n)", r"\1 * @retval QX_SERIAL_OK again.\n",
     "QX_FIND_Scan: a result is listed twice"),
    ("enumerator left undocumented", "header", r"(QX_FIND_PORT_USB_PRODUCT = 9,) */\*\*<[^\n]*\*/", r"\1",
     "QX_FIND_PORT_FIELD: enumerator QX_FIND_PORT_USB_PRODUCT has no description"),
    ("record field left undocumented", "header", r"(uint32_t nPortIndex;) */\*\*<[^\n]*\*/", r"\1",
     "QX_FIND_SCAN_EVENT: field nPortIndex has no description"),
    ("macro left undocumented", "header", r"/\*\* The patch version: grows with fixes\. \*/\n", "",
     "QX_FIND_VERSION_PATCH: no description"),
    ("type left undocumented", "header", r"/\*\* A list of ports made by QX_FIND_ListPorts\(\)\. \*/\n", "",
     "QX_FIND_PORT_LIST: no description"),
    ("callback parameter left undocumented", "header", r" \* @param pUser  the pUser of QX_FIND_Scan\(\), as it was passed\.\n", "",
     "QX_FIND_SCAN_CALLBACK: parameter pUser is not documented"),
    ("main page without the scan", "main", r"\n```c\n.*?```\n", "\n",
     "the main page shows no program that lists ports and scans for cameras"),
]


class CheckPagesTest(unittest.TestCase):
    def test_tree_as_it_is_passes(self):
        status, output = run_check()
        self.assertEqual(status, 0, output)
        self.assertIn("QxSerialFind's 15 functions", output)

    def test_each_gap_is_named(self):
        originals = {"header": FIND_HEADER, "exports": FIND_EXPORTS, "main": MAIN_PAGE}
        for case, which, pattern, replacement, said in BROKEN:
            with self.subTest(case), tempfile.TemporaryDirectory() as work:
                paths = dict(originals)
                copy = os.path.join(work, os.path.basename(originals[which]))
                with open(copy, "w", encoding="utf-8") as f:
                    f.write(replace_once(read(originals[which]), pattern, replacement, re.S))
                paths[which] = copy
                status, output = run_check(paths["header"], paths["exports"], paths["main"])
                self.assertEqual(status, 1, output)
                self.assertIn(said, output)


@unittest.skipUnless(LIBRARIES, "no libraries to link the main page's program with")
class MainPageProgramTest(unittest.TestCase):
    def test_lists_and_scans(self):
        program = re.search(r"```c\n(.*?)```", read(MAIN_PAGE), re.S)
        self.assertIsNotNone(program, "the main page has no C program")
        with tempfile.TemporaryDirectory() as work:
            source = os.path.join(work, "find_cameras.c")
            with open(source, "w", encoding="utf-8") as f:
                f.write(program.group(1))
            binary = os.path.join(work, "find_cameras")
            dirs = [os.path.dirname(lib) for lib in LIBRARIES]
            subprocess.run(
                [CC, "-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror", "-I", os.path.join(SOURCE, "include"),
                 "-I", os.path.join(SOURCE, "find", "include"), source, "-o", binary, *LIBRARIES,
                 "-Wl,-rpath," + ":".join(dirs)],
                check=True, capture_output=True, text=True, timeout=LIMIT_S,
            )
            # Empty device and sysfs folders in place of the machine's: the
            # listing finds no port, and the scan asks only the named ones.
            dev = os.path.join(work, "dev")
            os.mkdir(dev)
            missing = os.path.join(work, "nothing-here")
            done = subprocess.run(
                [binary, "sim:docs_a?serial=DOC-A", missing, "sim:docs_b?serial=DOC-B"],
                env=dict(os.environ, QXSERIAL_DEV_DIR=dev, QXSERIAL_SYS_DIR=os.path.join(work, "sys")),
                capture_output=True, text=True, timeout=LIMIT_S,
            )
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            lines = sorted(done.stdout.splitlines())
            self.assertEqual(
                [re.sub(r"camera \S+, ", "camera MODEL, ", line) for line in lines],
                [
                    "camera MODEL, serial DOC-A, on sim:docs_a?serial=DOC-A at 115200",
                    "camera MODEL, serial DOC-B, on sim:docs_b?serial=DOC-B at 115200",
                    f"no camera on {missing} (port error)",
                ],
            )


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
