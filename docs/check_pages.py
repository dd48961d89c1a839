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

    check_pages.py XML_DIR HEADER EXPORTS_TXT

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


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    xml_dir, header, exports_txt = argv[1:]
    with open(exports_txt) as f:
        exports = [line.split()[0] for line in f if re.match(r"[A-Za-z_]", line)]
    file_page = ET.parse(os.path.join(xml_dir, os.path.basename(header).replace(".", "_8") + ".xml")).getroot()
    members = {text(m.find("name")): m for m in file_page.iter("memberdef")}
    rows = macro_rows(header)
    problems = []
    if len(rows) == 0:
        problems.append("the C preprocessor gave no row of QX_SERIAL_STATUS_TABLE")
    check_status_table(members, rows, problems)
    check_functions(members, exports, {name for name, _, _ in rows}, problems)
    check_main_page(xml_dir, problems)
    for problem in problems:
        print("docs: " + problem)
    if problems:
        return 1
    print(f"docs: the status table's {len(rows)} rows, the {len(exports)} functions and the main page are complete")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
