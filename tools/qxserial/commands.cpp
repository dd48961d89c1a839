// The one-shot commands: list, probe, get, set, raw, baud. Each opens what it
// needs, does one thing, prints it and ends (list --watch goes on, in
// port_watch.cpp).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "os.h"

namespace qxcli {

namespace {

// Room for a raw answer; the library reports an overflow beyond it.
constexpr unsigned kRawAnswerRoom = 64 * 1024;

}  // namespace

// "USB 0403:6001 FTDI FT232R USB UART, serial A50285BI, interface 0, at
// 1-1.2, driver ftdi_sio", or "platform, driver uart-pl011".
std::string HardwareText(const PortHardware& hw) {
    // Parts are gathered in a fixed order and joined at the end. Each one is pushed only when it
    // has text, so the result never holds an empty item, and it is empty when the system told
    // nothing, which RunList uses to leave the line out.
    std::vector<std::string> parts;
    if (!hw.description.empty()) parts.push_back(hw.description);
    if (hw.usb) {
        // Maker and product are joined to the ids with blanks instead of being pushed as parts, so
        // they read as one item: vid 0403, pid 6001 and maker FTDI without a product give "USB
        // 0403:6001 FTDI".
        std::string head = "USB " + hw.vid + ":" + hw.pid;
        for (const std::string* t : {&hw.manufacturer, &hw.product})
            if (!t->empty()) head += " " + *t;
        parts.push_back(head);
        if (!hw.serial.empty()) parts.push_back("serial " + hw.serial);
        // sysfs writes bInterfaceNumber in hexadecimal.
        if (!hw.interfaceNumber.empty())
            parts.push_back("interface " + std::to_string(std::strtol(hw.interfaceNumber.c_str(), nullptr, 16)));
        if (!hw.interfaceName.empty()) parts.push_back("\"" + hw.interfaceName + "\"");
        if (!hw.usbPath.empty()) parts.push_back("at " + hw.usbPath);
    } else if (!hw.bus.empty()) {
        parts.push_back(hw.bus);
    }
    if (!hw.driver.empty()) parts.push_back("driver " + hw.driver);
    // -1 stands for unknown, so 0 is a real reading and is shown.
    if (hw.latencyTimerMs >= 0) parts.push_back("latency timer " + std::to_string(hw.latencyTimerMs) + " ms");
    std::string out;
    // The comma goes before a part once out holds something, which works because no part is empty:
    // "platform" and "driver uart-pl011" become "platform, driver uart-pl011".
    for (const std::string& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
}

// Unlike HardwareText, which leaves out what is unknown, this keeps the keys and writes null for a
// missing description, bus, driver, latency timer or USB device, so a reader can count on them.
// "errno" and "error" are the exception: they appear for a refused port alone.
JsonObject PortJson(const PortEntry& p) {
    const PortHardware& hw = p.hardware;
    JsonObject o;
    // By-id names come before by-path names here. The two lists are also written separately below,
    // so a reader need not tell them apart by their paths.
    std::vector<std::string> aliases = p.byId;
    aliases.insert(aliases.end(), p.byPath.begin(), p.byPath.end());
    o.Str("path", p.path)
        .Str("name", p.name)
        .Str("state", p.error == 0                              ? "usable"
                      : (p.error == EACCES || p.error == EPERM) ? "denied"
                                                                : "busy")
        .StrArr("aliases", aliases)
        .StrArr("by_id", p.byId)
        .StrArr("by_path", p.byPath);
    // The text from strerror depends on the system and its language; the number is the member to
    // test in a script.
    if (p.error != 0) o.Int("errno", p.error).Str("error", std::strerror(p.error));
    if (hw.description.empty())
        o.Null("description");
    else
        o.Str("description", hw.description);
    if (hw.bus.empty())
        o.Null("bus");
    else
        o.Str("bus", hw.bus);
    if (hw.driver.empty())
        o.Null("driver");
    else
        o.Str("driver", hw.driver);
    // A negative value means that the system tells no timer. 0 is kept as a number.
    if (hw.latencyTimerMs < 0)
        o.Null("latency_timer_ms");
    else
        o.Int("latency_timer_ms", hw.latencyTimerMs);
    // The USB fields mean something only when hw.usb is set. Inside the object a missing text
    // stays an empty string, not null, and "interface" keeps the hexadecimal text that
    // HardwareText turns into a decimal number: "0a" here is "interface 10" there.
    if (hw.usb) {
        JsonObject usb;
        usb.Str("vid", hw.vid)
            .Str("pid", hw.pid)
            .Str("serial_number", hw.serial)
            .Str("manufacturer", hw.manufacturer)
            .Str("product", hw.product)
            .Str("interface", hw.interfaceNumber)
            .Str("interface_name", hw.interfaceName)
            .Str("usb_path", hw.usbPath);
        o.Obj("usb", usb);
    } else {
        o.Null("usb");
    }
    return o;
}

// Takes one listing, prints each port as it goes through it in plain mode, and collects the JSON
// records on the way in both modes. Finding no port is still a success with exit code 0.
int RunList(const Invocation& inv) {
    if (!inv.args.empty()) return ReportUsage(inv, "list takes no arguments");
    if (inv.options.watchPorts) return RunListWatch(inv);
    const std::vector<PortEntry> found = FindPorts(DefaultPortSources());

    std::vector<JsonObject> ports, refusals;
    size_t usable = 0;
    for (const PortEntry& p : found) {
        if (!inv.options.json) {
            // Names and hardware texts come from the device folder, sysfs or
            // the registry, and a USB device names itself: all outside text.
            const std::string path = TerminalText(p.path);
            if (p.error == 0)
                std::printf("%s\n", path.c_str());
            else
                std::printf("%s  (cannot be opened: %s)\n", path.c_str(), TerminalText(RefusalText(p.error)).c_str());
            // The text is joined raw and escaped only here, at the print. PortJson gets the
            // unescaped entry, so the JSON output keeps the bytes.
            const std::string hardware = HardwareText(p.hardware);
            if (!hardware.empty()) std::printf("    %s\n", TerminalText(hardware).c_str());
            const std::string latency = os::LatencyTimerNote(p.hardware.latencyTimerMs);
            if (!latency.empty()) std::printf("    %s\n", latency.c_str());
            for (const std::string& alias : p.byId) std::printf("    also %s\n", TerminalText(alias).c_str());
            for (const std::string& alias : p.byPath) std::printf("    also %s\n", TerminalText(alias).c_str());
        }
        // Ports that refuse the user go to a separate array and do not count as usable. With one
        // open and one denied port, "ports" and "refused" hold one record each and usable is 1.
        if (p.error == 0) {
            ++usable;
            ports.push_back(PortJson(p));
        } else {
            refusals.push_back(PortJson(p));
        }
    }
    // This can follow lines about refused ports: when each port found is busy or denied, they are
    // listed above and usable is still 0.
    if (!inv.options.json && usable == 0)
        std::printf(
            "No usable serial port found. The virtual camera is always there: try 'qxserial probe "
            "sim:test'.\n");
    JsonObject members;
    members.Arr("ports", ports).Arr("refused", refusals);
    return ReportSuccess(inv, members);
}

// Identifies the camera without a CameraSession: no handle is made here, so there is nothing to
// close on the way out.
int RunProbe(const Invocation& inv) {
    if (inv.args.size() != 1) return ReportUsage(inv, "probe takes one PORT");
    const std::string& port = inv.args[0];
    JsonObject members = PortMembers(inv, port);

    // The failure branch reads enStatus and hands the record to the hint functions, so it must
    // hold defined values even where a failed probe filled in nothing.
    QX_SERIAL_DEVICE_INFO info;
    std::memset(&info, 0, sizeof info);
    int baud = inv.options.baud;
    const QX_SERIAL_STATUS status = ProbeCamera(port, inv.options.baud, &info, &baud);
    // The hints get the rate as asked, which may be kBaudAuto, and not the one where the search
    // ended. "baud" in the JSON likewise stays as PortMembers wrote it.
    if (status != QX_SERIAL_OK) {
        members.Int("port_status", info.enStatus).Str("port_status_text", PortCheckText(info.enStatus));
        return ReportFailure(inv, members, "QX_SERIAL_EnumDevice", status, "cannot identify the camera on " + port,
                             ProbeHints(port, inv.options.baud, info, status), ProbeSentence(port, info, status));
    }
    // Must come before the first line is printed; otherwise a --timeout running out now could put
    // its failure report into the middle of a good answer. The failure branch needs no call, since
    // ReportFailure makes it.
    ClaimOutput();
    if (!inv.options.json) {
        std::printf("%-18s %s (%s)\n", "Port", TerminalText(info.strPortName).c_str(), PortCheckText(info.enStatus));
        std::printf("%-18s %d bit/s\n", "Baud rate", static_cast<int>(info.enBaudrate));
        PrintIdentification(info, "");
    }
    // Setting "baud" again replaces the value from PortMembers in place: with --baud auto, "auto"
    // becomes the rate found, such as 57600.
    members.Int("baud", baud)
        .Int("port_status", info.enStatus)
        .Str("port_status_text", PortCheckText(info.enStatus))
        .Obj("device", DeviceJson(info));
    return ReportSuccess(inv, members);
}

// Opens the camera, reads the key once as the type asked for, and reports. The session closes the
// camera on each return path.
int RunGet(const Invocation& inv) {
    if (inv.args.size() != 2) return ReportUsage(inv, "get takes PORT and KEY");
    const std::string &port = inv.args[0], &key = inv.args[1];
    JsonObject members = PortMembers(inv, port);
    members.Str("key", key);

    CameraSession camera(inv);
    // A nonzero rc means that the failure has been reported already, so it is returned as it is;
    // reporting again would print a second JSON object.
    if (int rc = camera.OpenOrReport(port, members)) return rc;
    members.Int("baud", camera.Baud());
    TypedValue value;
    std::string text, warning;
    const ValueType type = inv.options.type;
    const QX_SERIAL_STATUS status = ReadCheckedValue(camera.Handle(), key, type, &value, &text, &warning);
    // The waiting on the camera is over, so the result is claimed before looking at the status:
    // from here a timeout can replace neither the value nor the real error.
    ClaimOutput();
    if (status != QX_SERIAL_OK) {
        // Added only on failure; on success AddTypedValueJson writes "type" together with "value".
        members.Str("type", ValueTypeName(type));
        // An invalid parameter may be the library's own objection to the key. Its sentence then
        // replaces the status's sentence and the key hints are dropped; for other statuses refusal
        // stays empty and the hints are given.
        const std::string refusal = status == QX_SERIAL_E_INVALID_PARAM ? LibraryRefusal(key, nullptr) : "";
        return ReportFailure(
            inv, members, "QX_SERIAL_GetValue", status,
            std::string("cannot read ") + VisibleEscapes(key) + " as " + ValueTypeName(type) + " from " + port,
            refusal.empty() ? KeyHints(key, type, false, status) : std::vector<std::string>(), refusal);
    }
    if (!inv.options.json) {
        std::printf("%s = %s\n", TerminalText(key).c_str(), TerminalText(TypedValueText(value)).c_str());
        if (!warning.empty()) {
            // Standard output may be buffered while standard error is not. Without the flush the
            // warning could come before the value when both go to the same place.
            std::fflush(stdout);
            std::fprintf(stderr, "qxserial get: warning: %s\n", TerminalText(warning).c_str());
        }
    }
    AddTypedValueJson(&members, value);
    // A warning does not fail the command. "value" is what the library's conversion gives and
    // "text" what the camera sent, so a script can compare them.
    if (!warning.empty()) members.Str("text", text).Str("warning", warning);
    return ReportSuccess(inv, members);
}

int RunSet(const Invocation& inv) {
    if (inv.args.size() != 3) return ReportUsage(inv, "set takes PORT, KEY and VALUE");
    const std::string &port = inv.args[0], &key = inv.args[1];
    TypedValue value;
    std::string error;
    // VALUE is checked before the port is opened, so a mistyped value ends with the usage exit
    // code and nothing reaches the camera.
    if (!ParseTypedValue(inv.options.type, inv.args[2], &value, &error)) return ReportUsage(inv, error);
    JsonObject members = PortMembers(inv, port);
    members.Str("key", key);

    CameraSession camera(inv);
    if (int rc = camera.OpenOrReport(port, members)) return rc;
    members.Int("baud", camera.Baud());
    const QX_SERIAL_STATUS status = WriteTypedValue(camera.Handle(), key, value);
    ClaimOutput();
    // Done before the status is checked, unlike in RunGet, so that a failed write also tells which
    // type and value were tried.
    AddTypedValueJson(&members, value);
    if (status != QX_SERIAL_OK) {
        // Passing the value lets the check cover the value text as well as the key; RunGet passes
        // null because it has none.
        const std::string refusal = status == QX_SERIAL_E_INVALID_PARAM ? LibraryRefusal(key, &value) : "";
        return ReportFailure(
            inv, members, "QX_SERIAL_SetValue", status,
            "cannot write " +
                (TypedValueText(value).empty() ? std::string("an empty text") : VisibleEscapes(TypedValueText(value))) +
                " to " + VisibleEscapes(key) + " on " + port,
            refusal.empty() ? KeyHints(key, value.type, true, status) : std::vector<std::string>(), refusal);
    }
    // Shows the value as it was sent; the command does not read the key back.
    if (!inv.options.json)
        std::printf("%s = %s (written)\n", TerminalText(key).c_str(), TerminalText(TypedValueText(value)).c_str());
    return ReportSuccess(inv, members);
}

// Sends the decoded bytes as they are and judges the answer by its last three characters. A call
// that the library reports as OK can therefore still end in exit code 1.
int RunRaw(const Invocation& inv) {
    if (inv.args.size() != 2) return ReportUsage(inv, "raw takes PORT and TEXT");
    const std::string& port = inv.args[0];
    std::string request, error;
    if (!ParseEscapes(inv.args[1], &request, &error)) return ReportUsage(inv, "TEXT: " + error);
    // An empty TEXT is no malformed escape, so ParseEscapes does not settle this. The check also
    // makes request.back() valid further down.
    if (request.empty()) return ReportUsage(inv, "TEXT is empty");
    // Picks both the library call and the ending that a whole answer must have.
    const bool write = inv.options.write;
    JsonObject members = PortMembers(inv, port);
    members.Str("mode", write ? "write" : "read").Str("request", request);

    CameraSession camera(inv);
    if (int rc = camera.OpenOrReport(port, members)) return rc;
    members.Int("baud", camera.Baud());
    // Filled with zeros, so the answer's end can be found by its first NUL whatever length
    // arrives.
    std::vector<char> answer(kRawAnswerRoom, '\0');
    const QX_SERIAL_STATUS status =
        write ? QX_SERIAL_WriteMem(camera.Handle(), request.data(), static_cast<unsigned>(request.size()),
                                   answer.data(), kRawAnswerRoom)
              : QX_SERIAL_ReadMem(camera.Handle(), request.data(), static_cast<unsigned>(request.size()), answer.data(),
                                  kRawAnswerRoom);
    ClaimOutput();
    if (status != QX_SERIAL_OK) {
        std::vector<std::string> hints;
        if (status == QX_SERIAL_E_NO_RESPONSE && request.back() != '\r')
            hints.push_back("The camera acts on a command only after its carriage return: end TEXT with \\r.");
        return ReportFailure(inv, members, write ? "QX_SERIAL_WriteMem" : "QX_SERIAL_ReadMem", status,
                             "the raw request " + VisibleEscapes(request) + " failed on " + port, hints);
    }
    // The bound keeps the scan inside the buffer even if the answer fills it without a NUL.
    const std::string text(answer.data(), strnlen(answer.data(), answer.size()));
    // The library hands over what arrived when the answer stops coming, ended
    // or not; say so when it is not a whole answer.
    const std::string ending = write ? "!\r\n" : ".\r\n";
    // The size test comes first because size() - 3 would wrap around for a shorter text. "OK!\r\n"
    // has 5 characters, so the last 3 start at index 2 and are "!\r\n": complete with --write,
    // incomplete without it.
    const bool complete = text.size() >= 3 && text.compare(text.size() - 3, 3, ending) == 0;
    std::string note;
    // Tested before complete, since an empty answer is incomplete too but calls for different
    // advice.
    if (text.empty())
        note = "Nothing arrived: check the baud rate (--baud), the cable, and that TEXT ends with \\r.";
    else if (!complete)
        note = write ? "The answer does not end in '!' CR LF: it may be cut short."
                     : "The answer does not end in '.' CR LF: it may be cut short (answers ending in OK! or "
                       "Failed! are read with --write).";
    if (!inv.options.json) {
        std::printf("sent:   %s\n", VisibleEscapes(request).c_str());
        std::printf("answer: %s\n", text.empty() ? "(nothing)" : VisibleEscapes(text).c_str());
    }
    // The JSON holds the answer's own bytes; the plain line above shows them as escapes.
    members.Str("answer", text).Bool("complete", complete);
    // What arrived is shown either way; without its ending it is no answer,
    // and the command failed.
    if (!complete) return ReportPlainFailure(inv, members.Str("note", note), note);
    return ReportSuccess(inv, members);
}

// Switches an opened camera to another rate. An unusual RATE is turned down before the port is
// touched, unless --force is given.
int RunBaud(const Invocation& inv) {
    if (inv.args.size() != 2) return ReportUsage(inv, "baud takes PORT and RATE");
    const std::string& port = inv.args[0];
    int rate = 0;
    if (!ParsePositiveInt(inv.args[1], &rate)) return ReportUsage(inv, "RATE must be a positive number of bit/s");
    // At a rate nobody looks for, the camera is lost to whoever does not
    // know it: only on purpose.
    if (!IsSearchRate(rate) && !inv.options.force)
        return ReportUsage(inv, "RATE " + std::to_string(rate) + " is not one of " + SearchRatesText() +
                                    " bit/s, where --baud auto and scan find a camera: the camera would be reached "
                                    "again only with --baud " +
                                    std::to_string(rate) + ". Give --force to switch to it all the same");
    JsonObject members = PortMembers(inv, port);
    // Kept apart from "baud", which gets the rate the camera was found at. A switch from 115200 to
    // 9600 shows "baud" 115200 and "new_baud" 9600, also when it fails.
    members.Int("new_baud", rate);

    CameraSession camera(inv);
    if (int rc = camera.OpenOrReport(port, members)) return rc;
    members.Int("baud", camera.Baud());
    const QX_SERIAL_STATUS status = QX_SERIAL_SetBaudrate(camera.Handle(), rate);
    if (status != QX_SERIAL_OK) {
        // The library switches no tcp:// line: its rate is the server's.
        const NetworkName net = ParseNetworkName(port);
        const std::string sentence =
            status == QX_SERIAL_E_WRONG_STATE && net.valid && net.scheme == "tcp"
                ? "A tcp:// port cannot change the line's rate: the server sets it (ser2net's configuration, a "
                  "terminal server's port settings), so nothing was sent to the camera. Use the server's "
                  "rfc2217:// port, which can (ser2net: a telnet(rfc2217) accepter), or change the rate in the "
                  "server's configuration and the camera's together."
                : std::string();
        return ReportFailure(inv, members, "QX_SERIAL_SetBaudrate", status,
                             "cannot switch the camera on " + port + " to " + std::to_string(rate) + " bit/s",
                             {"The camera keeps its old rate of " + std::to_string(camera.Baud()) +
                              " bit/s when it refuses or does not answer."},
                             sentence);
    }
    // The message below still reads camera.Baud() as the old rate, so closing must leave that
    // value alone.
    camera.Close();
    std::string note;
    // A name shorter than four characters simply compares unequal here, so no length check is
    // needed. The match is case-sensitive.
    if (port.compare(0, 4, "sim:") == 0)
        note = "The virtual camera " + port +
               " lives only in this process: it is gone now that qxserial ends, and the next command makes a fresh one "
               "at the rate its name gives (baud=N, default 115200). " +
               os::SimRateHint();
    if (!inv.options.json) {
        std::printf("The camera on %s now talks at %d bit/s (it was %d). Use --baud %d to reach it from now on.\n",
                    TerminalText(port).c_str(), rate, camera.Baud(), rate);
        if (!note.empty()) std::printf("%s\n", TerminalText(note).c_str());
    }
    if (!note.empty()) members.Str("note", note);
    return ReportSuccess(inv, members);
}

}  // namespace qxcli
