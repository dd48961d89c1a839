#!/usr/bin/env python3
"""The check of the reference pages (docs/check_pages.py) on pages that
doxygen really writes: from the tree as it is, where the check passes, and
from copies of the companion library's header, its export list and the main
page with one thing taken away each, where the check must name what is
missing. The check of the tree's Markdown links, on the tree as it is and on
a copy with one link, page or INPUT entry broken each. Then the main page's
program that lists ports and scans for cameras is compiled as strict C and
run against virtual cameras.

    docs_pages_test.py SOURCE_DIR DOXYGEN CC [FIND_LIBRARY CTRL_LIBRARY]

Under pytest, which passes no arguments, SOURCE_DIR is the tree this file
is in, DOXYGEN the doxygen on the PATH and CC $CC (or cc); the program of
the main page is built only when QX_DOCS_LIBRARIES names the two libraries
(FIND_LIBRARY:CTRL_LIBRARY).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

if len(sys.argv) >= 4 and os.path.isdir(sys.argv[1]):
    SOURCE, DOXYGEN, CC = sys.argv[1:4]
    LIBRARIES = sys.argv[4:6]
else:
    SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    DOXYGEN = shutil.which("doxygen") or "doxygen"
    CC = os.environ.get("CC", "cc")
    LIBRARIES = [lib for lib in os.environ.get("QX_DOCS_LIBRARIES", "").split(":") if lib]
FIND_HEADER = os.path.join(SOURCE, "find", "include", "QxSerialFind.h")
WATCH_HEADER = os.path.join(SOURCE, "find", "include", "QxSerialFindWatch.h")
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
    """Runs doxygen with docs/Doxyfile's settings on its INPUT, with these
    copies in the place of QxSerialFind's header and the main page, into
    out; its warnings are left to the check (the copies with a comment taken
    away warn). Returns the XML folder."""
    doxyfile = read(os.path.join(SOURCE, "docs", "Doxyfile"))
    inputs = re.findall(r"^INPUT\s*=(.*)$", doxyfile, re.M)[-1].split()
    # Doxygen resolves a page's link to another page in the page's own
    # folder: the pages of docs/ go into one folder with the main page.
    pages = os.path.join(out, "pages")
    os.mkdir(pages)
    for path in inputs:
        if path.startswith("docs/"):
            shutil.copy(main_page if path == "docs/mainpage.md" else os.path.join(SOURCE, path), pages)
    copies = {"find/include/QxSerialFind.h": find_header}
    inputs = [copies.get(path, os.path.join(pages, path[len("docs/"):]) if path.startswith("docs/") else path)
              for path in inputs]
    settings = doxyfile + "\n".join(
        [
            "",
            "INPUT = " + " ".join(inputs),
            f"USE_MDFILE_AS_MAINPAGE = {os.path.join(pages, 'mainpage.md')}",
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
                find_header + ":" + WATCH_HEADER,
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
    # Doxygen drops a link to a page it does not have, with a warning.
    ("main page linking a page that is not there", "main", r"\]\(cli\.md\)", "](cli-guide.md)",
     "the main page does not link the page For field engineers: the qxserial tool"),
    ("main page linking a file outside the pages", "main", r"\]\(building\.md\)", "](../examples/quickstart.c)",
     "the link ../examples/quickstart.c leads to no page"),
    ("main page linking into a page", "main", r"\]\(network-ports\.md\)", "](network-ports.md#setting-up-ser2net)",
     "the link network-ports.md#setting-up-ser2net leads to no page"),
    ("main page not linking a page", "main", r"\n\| \[Speed: benchmarks and figures\]\(performance\.md\) \|[^\n]*", "",
     "the main page does not link the page Speed: benchmarks and figures"),
]

# (case, file of the tree changed or made, pattern (None: a new file),
# replacement, what the check of the Markdown links must say)
BROKEN_LINKS = [
    ("link to no file", "README.md", r"\(docs/cli\.md\)", "(docs/cli-guide.md)",
     "the link docs/cli-guide.md leads to no file"),
    ("link to no heading", "README.md", r"\(docs/network-ports\.md\)", "(docs/network-ports.md#setting-up-ser2nett)",
     "the link docs/network-ports.md#setting-up-ser2nett names no heading of docs/network-ports.md"),
    ("page of the reference linking into a page", "docs/cli.md", r"\(network-ports\.md\)",
     "(network-ports.md#setting-up-ser2net)", "doxygen links to a page of the reference, not into it"),
    ("page of the reference linking outside it", "docs/python.md", r"\(mainpage\.md\)", "(../CONTRIBUTING.md)",
     "docs/python.md is a page of the reference, CONTRIBUTING.md is not in the Doxyfile's INPUT"),
    ("page left out of the reference", "docs/Doxyfile", r" docs/performance\.md", "",
     "docs/performance.md is not in the Doxyfile's INPUT"),
    ("page the README does not link", "README.md", r"\n\| \[docs/performance\.md\]\(docs/performance\.md\) \|[^\n]*", "",
     "README.md does not link docs/performance.md"),
    ("page the main page does not link", "docs/mainpage.md",
     r"\n\| \[Speed: benchmarks and figures\]\(performance\.md\) \|[^\n]*", "",
     "docs/mainpage.md does not link docs/performance.md"),
    ("new page linked from nowhere", "docs/serial-wiring.md", None, "# Serial wiring\n\nPins.\n",
     "docs/serial-wiring.md is not in the Doxyfile's INPUT"),
]


class CheckPagesTest(unittest.TestCase):
    def test_tree_as_it_is_passes(self):
        status, output = run_check()
        self.assertEqual(status, 0, output)
        self.assertIn("QxSerialFind's 17 functions", output)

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


def check_links(root):
    done = subprocess.run(
        [sys.executable, os.path.join(SOURCE, "docs", "check_pages.py"), "--root", root],
        capture_output=True,
        text=True,
        timeout=LIMIT_S,
    )
    return done.returncode, done.stdout + done.stderr


def tree_with(work, changed, content):
    """A tree in work that is the source tree (links to its entries) but for
    the one file changed, which holds content."""
    root = os.path.join(work, "tree")
    os.mkdir(root)
    for entry in os.listdir(SOURCE):
        if entry not in (".git", "docs"):
            os.symlink(os.path.join(SOURCE, entry), os.path.join(root, entry))
    os.mkdir(os.path.join(root, "docs"))
    for entry in os.listdir(os.path.join(SOURCE, "docs")):
        os.symlink(os.path.join(SOURCE, "docs", entry), os.path.join(root, "docs", entry))
    path = os.path.join(root, changed)
    if os.path.lexists(path):
        os.remove(path)
    with open(path, "w", encoding="utf-8") as f:
        f.write(content)
    return root


class MarkdownLinksTest(unittest.TestCase):
    def test_tree_as_it_is_passes(self):
        status, output = check_links(SOURCE)
        self.assertEqual(status, 0, output)
        self.assertIn("lead where they say", output)

    def test_each_broken_link_is_named(self):
        for case, changed, pattern, replacement, said in BROKEN_LINKS:
            with self.subTest(case), tempfile.TemporaryDirectory() as work:
                if pattern is None:
                    content = replacement
                else:
                    content = replace_once(read(os.path.join(SOURCE, changed)), pattern, replacement, re.S)
                status, output = check_links(tree_with(work, changed, content))
                self.assertEqual(status, 1, output)
                self.assertIn(said, output)

    def test_anchors_are_named_as_github_names_them(self):
        sys.path.insert(0, os.path.join(SOURCE, "docs"))
        try:
            import check_pages
        finally:
            sys.path.pop(0)
        page = "# Title\n\n## For field engineers: the `qxserial` tool\n\n```sh\n# not a heading\n```\n\n## Probe it\n\n## Probe it\n"
        self.assertEqual(
            check_pages.github_anchors(page),
            {"title", "for-field-engineers-the-qxserial-tool", "probe-it", "probe-it-1"},
        )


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
