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

    check_pages.py XML_DIR HEADER EXPORTS_TXT [FIND_HEADER FIND_EXPORTS_TXT]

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
        find_header, find_exports_txt = argv[4:6]
        find_exports = read_exports(find_exports_txt)
        find_page, find_members = header_page(xml_dir, find_header)
        if find_page is None:
            problems.append(f"{os.path.basename(find_header)} has no page")
        else:
            check_find_functions(find_members, find_exports, {name for name, _, _ in rows}, problems)
            check_members_described(xml_dir, find_page, problems)
        if os.path.exists(os.path.join(xml_dir, "indexpage.xml")):
            check_find_section(xml_dir, problems)
        summary += f", QxSerialFind's {len(find_exports)} functions with its types"
    for problem in problems:
        print("docs: " + problem)
    if problems:
        return 1
    print(f"docs: {summary} and the main page are complete")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
