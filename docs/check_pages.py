#!/usr/bin/env python3
"""Checks the reference pages doxygen wrote (its XML output) against the
header they describe:

- the status table on QX_SERIAL_STATUS_TABLE's page has one row per row of
  the macro, with the same name, value and meaning, in the same order (the
  rows are read from the C preprocessor's expansion of the macro);
- the header documents exactly the functions of the export list, each with
  a description, every parameter, and its results: QX_SERIAL_OK, a code of
  the status table or PORT_ERROR, and QX_SERIAL_E_INVALID_HANDLE for every
  function that takes a handle;
- the main page exists and shows the three examples.

With the companion library's header and export list as well:

- that header documents exactly the functions of its export list, each with
  a description and every parameter; one that returns a status lists its
  results (QX_SERIAL_OK and codes of the status table, nothing else: the
  library adds no code and passes no port error on), any other documents
  what it returns;
- every macro, type, enumerator, record field and callback parameter of
  that header is documented;
- the main page shows a program that lists ports and scans for cameras.

The links between the pages, in the pages doxygen wrote: every page is
reached from the main page, and no link was left unresolved (doxygen turns a
link to a page of its INPUT into a reference; any other relative link stays
an address that leads nowhere in the HTML). And in the tree's Markdown
(README.md, CONTRIBUTING.md, docs/*.md), as GitHub shows it:

- every relative link leads to a file or folder of the tree, and a link
  into a page (PAGE#anchor) to one of its headings, named as GitHub names
  them;
- every page of docs/ is in the Doxyfile's INPUT, and the README and the
  main page link each one;
- a page of the INPUT links only other pages of the INPUT, without an
  anchor: doxygen 1.9.4 resolves a link to a page, not into one.

    check_pages.py [--root DIR]
        the Markdown links of the tree (DIR, or the one this file is in)
    check_pages.py XML_DIR HEADER EXPORTS_TXT [FIND_HEADER FIND_EXPORTS_TXT]
        the pages doxygen wrote, and the Markdown links of this file's tree

Prints every problem found; exit status 0 when there is none.
"""

import os
import re
import shlex
import subprocess
import sys
import xml.etree.ElementTree as ET

PORT_ERROR = "PORT_ERROR"
EXAMPLES = ("quickstart.c", "quickstart.cpp", "quickstart.py")


def text(element):
    return " ".join("".join(element.itertext()).split()) if element is not None else ""


def macro_rows(header):
    """(name, value, meaning) of each row of QX_SERIAL_STATUS_TABLE, as the
    C preprocessor expands it."""
    program = '#include "QxSerialCtrl.h"\n#define QXROW(n, v, m) QXROW_BEGIN #n v m QXROW_END\nQX_SERIAL_STATUS_TABLE(QXROW)\n'
    cc = shlex.split(os.environ.get("CC", "cc"))
    expanded = subprocess.run(
        cc + ["-E", "-P", "-x", "c", "-I", os.path.dirname(os.path.abspath(header)), "-"],
        input=program,
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    rows = []
    for name, value, strings in re.findall(r"QXROW_BEGIN \"(\w+)\" (0x[0-9A-Fa-f]+)u ((?:\"[^\"]*\"\s*)+)QXROW_END", expanded):
        rows.append((name, int(value, 16), "".join(re.findall(r"\"([^\"]*)\"", strings))))
    return rows


def check_status_table(members, rows, problems):
    macro = members.get("QX_SERIAL_STATUS_TABLE")
    if macro is None:
        problems.append("QX_SERIAL_STATUS_TABLE has no page")
        return
    tables = list(macro.iter("table"))
    if len(tables) != 1:
        problems.append(f"QX_SERIAL_STATUS_TABLE's page has {len(tables)} tables, not 1")
        return
    rendered = [[text(entry) for entry in row.findall("entry")] for row in tables[0].findall("row")]
    body = rendered[1:]
    if len(body) != len(rows):
        problems.append(f"the status table shows {len(body)} rows, the macro has {len(rows)}: {body}")
    for shown, (name, value, meaning) in zip(body, rows):
        if len(shown) != 3:
            problems.append(f"a status table row has {len(shown)} cells: {shown}")
            continue
        try:
            shown_value = int(shown[1], 16)
        except ValueError:
            shown_value = None
        if shown[0] != name or shown_value != value or shown[2] != meaning:
            problems.append(f"status table row {shown} differs from the macro's {(name, hex(value), meaning)}")


def check_functions(members, exports, codes, problems):
    functions = {name: m for name, m in members.items() if m.get("kind") == "function"}
    if set(functions) != set(exports):
        problems.append(
            f"documented functions differ from the export list: only documented {sorted(set(functions) - set(exports))}, "
            f"not documented {sorted(set(exports) - set(functions))}"
        )
    for name in exports:
        member = functions.get(name)
        if member is None:
            continue
        if not text(member.find("briefdescription")) and not text(member.find("detaileddescription")):
            problems.append(f"{name}: no description")
        params = [text(p.find("declname")) for p in member.findall("param")]
        documented = {
            text(n)
            for plist in member.iter("parameterlist")
            if plist.get("kind") == "param"
            for n in plist.iter("parametername")
        }
        for param in params:
            if param not in documented:
                problems.append(f"{name}: parameter {param} is not documented")
        results = [
            text(n)
            for plist in member.iter("parameterlist")
            if plist.get("kind") == "retval"
            for n in plist.iter("parametername")
        ]
        for result in results:
            if result not in codes and result != PORT_ERROR:
                problems.append(f"{name}: result {result} is neither a status code of the table nor {PORT_ERROR}")
        if "QX_SERIAL_OK" not in results:
            problems.append(f"{name}: QX_SERIAL_OK is not among its results")
        if params[:1] == ["hHandle"] and "QX_SERIAL_E_INVALID_HANDLE" not in results:
            problems.append(f"{name}: takes a handle but QX_SERIAL_E_INVALID_HANDLE is not among its results")
        if len(results) != len(set(results)):
            problems.append(f"{name}: a result is listed twice: {results}")


def described(element):
    return bool(text(element.find("briefdescription")) or text(element.find("detaileddescription")))


def parameter_names(member, kind):
    return [
        text(n)
        for plist in member.iter("parameterlist")
        if plist.get("kind") == kind
        for n in plist.iter("parametername")
    ]


def returns_documented(member):
    return any(text(s) for s in member.iter("simplesect") if s.get("kind") == "return")


def check_find_functions(members, exports, codes, problems):
    """The companion header's functions against its export list: each one
    described, every parameter documented, and its results."""
    functions = {name: m for name, m in members.items() if m.get("kind") == "function"}
    if set(functions) != set(exports):
        problems.append(
            f"QxSerialFind: documented functions differ from its export list: only documented "
            f"{sorted(set(functions) - set(exports))}, not documented {sorted(set(exports) - set(functions))}"
        )
    for name in exports:
        member = functions.get(name)
        if member is None:
            continue
        if not described(member):
            problems.append(f"{name}: no description")
        documented = set(parameter_names(member, "param"))
        # A (void) list is one param without a name.
        for param in (text(p.find("declname")) for p in member.findall("param")):
            if param and param not in documented:
                problems.append(f"{name}: parameter {param} is not documented")
        results = parameter_names(member, "retval")
        if "QX_SERIAL_STATUS" in text(member.find("type")).split():
            for result in results:
                if result not in codes:
                    problems.append(f"{name}: result {result} is not a status code of the table")
            if "QX_SERIAL_OK" not in results:
                problems.append(f"{name}: QX_SERIAL_OK is not among its results")
            if len(results) != len(set(results)):
                problems.append(f"{name}: a result is listed twice: {results}")
        elif not returns_documented(member):
            problems.append(f"{name}: what it returns is not documented")


def check_members_described(xml_dir, file_page, problems):
    """Every macro, type, enumerator and record field of a header's page has
    a description; a callback type documents each parameter and its result.
    Every member is looked at, not one per name: a typedef enum is both an
    enum and a typedef of the same name."""
    for member in file_page.iter("memberdef"):
        name = text(member.find("name"))
        if member.get("kind") in ("define", "typedef", "enum") and not described(member):
            problems.append(f"{name}: no description")
        for value in member.findall("enumvalue"):
            if not described(value):
                problems.append(f"{name}: enumerator {text(value.find('name'))} has no description")
        args = text(member.find("argsstring"))
        if member.get("kind") == "typedef" and args.startswith(")("):
            documented = set(parameter_names(member, "param"))
            for param in re.findall(r"(\w+)\s*(?:,|\)$)", args[1:]):
                if param not in documented:
                    problems.append(f"{name}: parameter {param} is not documented")
            if not returns_documented(member):
                problems.append(f"{name}: what it returns is not documented")
    for inner in file_page.iter("innerclass"):
        record = ET.parse(os.path.join(xml_dir, inner.get("refid") + ".xml")).getroot()
        for field in record.iter("memberdef"):
            if field.get("kind") == "variable" and not described(field):
                problems.append(f"{text(inner)}: field {text(field.find('name'))} has no description")


def check_find_section(xml_dir, problems):
    page = ET.parse(os.path.join(xml_dir, "indexpage.xml")).getroot()
    listings = [text(listing) for listing in page.iter("programlisting")]
    if not any("QX_FIND_ListPorts" in listing and "QX_FIND_Scan" in listing for listing in listings):
        problems.append("the main page shows no program that lists ports and scans for cameras")


def check_main_page(xml_dir, problems):
    path = os.path.join(xml_dir, "indexpage.xml")
    if not os.path.exists(path):
        problems.append("no main page")
        return
    page = ET.parse(path).getroot()
    shown = {listing.get("filename") for listing in page.iter("programlisting")}
    for example in EXAMPLES:
        if example not in shown:
            problems.append(f"the main page does not show {example}")


def check_xml_links(xml_dir, problems):
    """Every page doxygen wrote is reached from the main page, and no page or
    file page holds a relative address: doxygen leaves a link it could not
    resolve as one."""
    index = ET.parse(os.path.join(xml_dir, "index.xml")).getroot()
    documents = {}
    for compound in index.findall("compound"):
        path = os.path.join(xml_dir, compound.get("refid") + ".xml")
        if compound.get("kind") in ("page", "file") and os.path.exists(path):
            root = ET.parse(path).getroot()
            title = text(root.find("compounddef/title")) or text(root.find("compounddef/compoundname"))
            documents[compound.get("refid")] = (compound.get("kind"), title, root)
    main = documents.get("indexpage")
    reached = set()
    for ref in main[2].iter("ref") if main else ():
        refid = ref.get("refid", "")
        reached.update(page for page in documents if refid == page or refid.startswith(page + "_1"))
    for refid, (kind, title, root) in documents.items():
        if kind == "page" and refid != "indexpage" and refid not in reached:
            problems.append(f"the main page does not link the page {title}")
        for link in root.iter("ulink"):
            url = link.get("url", "")
            if not re.match(r"[A-Za-z][A-Za-z0-9+.-]*:", url):
                problems.append(f"{title}: the link {url} leads to no page")


# The tree's Markdown pages whose links are checked, relative to its root.
MARKDOWN_PAGES = ("README.md", "CONTRIBUTING.md")
# The reference's main page: it links every other page of docs/, as the
# README does.
MAIN_PAGE = "docs/mainpage.md"
LINK = re.compile(r"(?<!!)\[((?:[^\[\]]|\[[^\]]*\])*)\]\(([^()\s]+)\)")


def markdown_lines(content):
    """(number, line, prose) for each line of a Markdown page outside its
    code blocks; prose is the line with its code spans taken out."""
    fence = None
    for number, line in enumerate(content.split("\n"), 1):
        stripped = line.strip()
        if fence:
            if stripped.startswith(fence):
                fence = None
            continue
        opened = re.match(r"(`{3,}|~{3,})", stripped)
        if opened:
            fence = opened.group(1)
            continue
        yield number, line, re.sub(r"(`+).*?\1", "", line)


def github_anchors(content):
    """The anchors GitHub gives a page's headings: lower case, punctuation
    but - and _ dropped, blanks as -, a repeated one with -1, -2 ..."""
    anchors, seen = set(), {}
    for _, line, _ in markdown_lines(content):
        heading = re.match(r"#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not heading:
            continue
        title = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading.group(1))
        slug = re.sub(r"[^\w\- ]", "", title.lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        anchors.add(slug if count == 0 else f"{slug}-{count}")
    return anchors


def doxyfile_inputs(root):
    """The files of the Doxyfile's INPUT, relative to the root (the last
    INPUT line holds them, as doxygen reads it)."""
    inputs = []
    with open(os.path.join(root, "docs", "Doxyfile"), encoding="utf-8") as f:
        for line in f:
            setting = re.match(r"\s*INPUT\s*=(.*)", line)
            if setting:
                inputs = setting.group(1).split()
    return inputs


def check_markdown_links(root, problems):
    """The links of the tree's Markdown pages, as GitHub and doxygen show
    them. Returns how many pages were read."""
    docs = sorted(name for name in os.listdir(os.path.join(root, "docs")) if name.endswith(".md"))
    pages = [page for page in MARKDOWN_PAGES if os.path.exists(os.path.join(root, page))]
    pages += ["docs/" + name for name in docs]
    inputs = {os.path.normpath(path) for path in doxyfile_inputs(root)}
    linked = {}
    for page in pages:
        with open(os.path.join(root, page), encoding="utf-8") as f:
            content = f.read()
        in_reference = os.path.normpath(page) in inputs
        targets = set()
        for number, _, prose in markdown_lines(content):
            for match in LINK.finditer(prose):
                url = match.group(2)
                if re.match(r"[A-Za-z][A-Za-z0-9+.-]*:", url):
                    continue
                path, _, anchor = url.partition("#")
                target = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else os.path.normpath(page)
                where = f"{page}:{number}: the link {url}"
                targets.add(target)
                if not os.path.exists(os.path.join(root, target)):
                    problems.append(f"{where} leads to no file")
                    continue
                if anchor and target.endswith(".md"):
                    with open(os.path.join(root, target), encoding="utf-8") as f:
                        if anchor not in github_anchors(f.read()):
                            problems.append(f"{where} names no heading of {target}")
                if in_reference and target not in inputs:
                    problems.append(f"{where}: {page} is a page of the reference, {target} is not in the Doxyfile's INPUT")
                elif in_reference and anchor:
                    problems.append(f"{where}: doxygen links to a page of the reference, not into it; link {path or page} alone")
        linked[page] = targets
    for name in docs:
        page = "docs/" + name
        if page not in inputs:
            problems.append(f"{page} is not in the Doxyfile's INPUT")
        if page == MAIN_PAGE:
            continue
        for linking in ("README.md", MAIN_PAGE):
            if linking in linked and page not in linked[linking]:
                problems.append(f"{linking} does not link {page}")
    return len(pages)


def read_exports(exports_txt):
    with open(exports_txt) as f:
        return [line.split()[0] for line in f if re.match(r"[A-Za-z_]", line)]


def header_page(xml_dir, header):
    """The XML of a header's file page and its members by name, or None when
    doxygen wrote no page for it."""
    path = os.path.join(xml_dir, os.path.basename(header).replace(".", "_8") + ".xml")
    if not os.path.exists(path):
        return None, {}
    file_page = ET.parse(path).getroot()
    return file_page, {text(m.find("name")): m for m in file_page.iter("memberdef")}


def main(argv):
    if len(argv) in (1, 3) and argv[1:2] in ([], ["--root"]):
        root = argv[2] if len(argv) == 3 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        problems = []
        count = check_markdown_links(root, problems)
        for problem in problems:
            print("docs: " + problem)
        if problems:
            return 1
        print(f"docs: the links of {count} Markdown pages lead where they say")
        return 0
    if len(argv) not in (4, 6):
        print(__doc__, file=sys.stderr)
        return 2
    xml_dir, header, exports_txt = argv[1:4]
    exports = read_exports(exports_txt)
    file_page, members = header_page(xml_dir, header)
    rows = macro_rows(header)
    problems = []
    if len(rows) == 0:
        problems.append("the C preprocessor gave no row of QX_SERIAL_STATUS_TABLE")
    check_status_table(members, rows, problems)
    check_functions(members, exports, {name for name, _, _ in rows}, problems)
    check_main_page(xml_dir, problems)
    summary = f"the status table's {len(rows)} rows, the {len(exports)} functions"
    if len(argv) == 6:
        # The companion's headers, one or more joined by ":" (its interface
        # and the watch's): their functions together are its export list.
        find_headers, find_exports_txt = argv[4].split(":"), argv[5]
        find_exports = read_exports(find_exports_txt)
        find_pages, find_members = [], {}
        for find_header in find_headers:
            page, page_members = header_page(xml_dir, find_header)
            if page is None:
                problems.append(f"{os.path.basename(find_header)} has no page")
            else:
                find_pages.append(page)
                find_members.update(page_members)
        if len(find_pages) == len(find_headers):
            check_find_functions(find_members, find_exports, {name for name, _, _ in rows}, problems)
            for page in find_pages:
                check_members_described(xml_dir, page, problems)
        if os.path.exists(os.path.join(xml_dir, "indexpage.xml")):
            check_find_section(xml_dir, problems)
        summary += f", QxSerialFind's {len(find_exports)} functions with its types"
    check_xml_links(xml_dir, problems)
    count = check_markdown_links(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), problems)
    for problem in problems:
        print("docs: " + problem)
    if problems:
        return 1
    print(f"docs: {summary}, the main page and the links of {count} Markdown pages are complete")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
