// Names and field-engineer explanations of the library's status codes and of
// the serial-port error numbers it passes on. The codes, their names and their
// meanings come from QX_SERIAL_STATUS_TABLE of the public header; this file
// adds the tool's own sentence for each, and the build stops when a code of
// the table has no sentence here or a sentence names no code of the table.
#ifndef QX_TOOLS_STATUS_NAMES_H
#define QX_TOOLS_STATUS_NAMES_H

#include <cerrno>

#include "QxSerialCtrl.h"

// X(CODE, SENTENCE): every status code of QxSerialCtrl.h with what it means to
// someone standing next to the camera.
#define QX_CLI_STATUS_SENTENCES(X)                                                                                 \
    X(QX_SERIAL_OK, "The command succeeded.")                                                                      \
    X(QX_SERIAL_E_INVALID_HANDLE,                                                                                  \
      "The library could not make or find a camera handle. This is a fault of the program, not of the camera: "    \
      "run the command again and report it if it persists.")                                                       \
    X(QX_SERIAL_E_BUFFER_SMALL,                                                                                    \
      "The camera's text value is longer than the room set aside for it. Report the key and its value to the "     \
      "software team.")                                                                                            \
    X(QX_SERIAL_E_WRONG_STATE,                                                                                     \
      "The connection was not in the right state for this step (not open, or already open). Run the command "      \
      "again; if it persists, replug the camera.")                                                                 \
    X(QX_SERIAL_E_INVALID_PARAM,                                                                                   \
      "The camera refused the request. Check the key name (keys are case-sensitive), the value and its range, "    \
      "the type (--type), and that the key is not read-only.")                                                     \
    X(QX_SERIAL_E_NO_RESOURCE,                                                                                     \
      "The port cannot be used. Check the port name (qxserial list shows the ports of this machine), that the "    \
      "adapter is plugged in and that no other program has the port open.")                                        \
    X(QX_SERIAL_E_NO_RESPONSE,                                                                                     \
      "The camera did not answer in time. Check the cable, the baud rate (--baud) and that the camera is "         \
      "powered.")                                                                                                  \
    X(QX_SERIAL_E_OVERFLOW,                                                                                        \
      "The camera's answer was longer than the room for it. Check that the device on this port is the camera and " \
      "that the baud rate (--baud) is right; noise on the line also causes this.")

// X(ERRNO, SENTENCE): advice for the serial-port error numbers a field
// engineer meets; any other number gets kSerialErrorAdvice.
#define QX_SERIAL_ERRNO_ADVICE_LIST(X)                                                                                \
    X(ENOENT, "The port does not exist. Check the name with qxserial list and that the adapter is plugged in.")       \
    X(ENODEV, "The port's device is gone. Check that the adapter is plugged in, then replug it.")                     \
    X(ENXIO, "The port's device is gone. Check that the adapter is plugged in, then replug it.")                      \
    X(EIO, "The port stopped working, usually because the adapter was unplugged. Replug it and try again.")           \
    X(EACCES, "Access to the port was denied. Run as root or add the user to the dialout group (then log in again).") \
    X(EPERM, "Access to the port was denied. Run as root or add the user to the dialout group (then log in again).")  \
    X(EBUSY, "Another program has the port open. Close it (a terminal program, another qxserial) and try again.")     \
    X(EWOULDBLOCK,                                                                                                    \
      "Another program has the port open. Close it (a terminal program, another qxserial) and try again.")            \
    X(ENOTTY, "This device is not a serial port. Check the port name with qxserial list.")                            \
    X(EINVAL, "The port refused the settings. Check the baud rate (--baud): this adapter may not support it.")

namespace qxcli {

struct StatusEntry {
    QX_SERIAL_STATUS code;
    const char* name;
    const char* meaning;   // the header's meaning, for programmers
    const char* sentence;  // the tool's advice, for field engineers
};

// The tool's sentence for a code of the table; nullptr for any other value.
constexpr const char* SentenceFor(QX_SERIAL_STATUS code) {
#define QX_CLI_SENTENCE_CASE(c, sentence) \
    if (code == (c)) return sentence;
    QX_CLI_STATUS_SENTENCES(QX_CLI_SENTENCE_CASE)
#undef QX_CLI_SENTENCE_CASE
    return nullptr;
}

#define QX_CLI_STATUS_ENTRY(name, value, meaning) {value, #name, meaning, SentenceFor(value)},
inline constexpr StatusEntry kStatusTable[] = {QX_SERIAL_STATUS_TABLE(QX_CLI_STATUS_ENTRY)};
#undef QX_CLI_STATUS_ENTRY

constexpr bool EveryCodeHasASentence() {
    for (const StatusEntry& e : kStatusTable)
        if (e.sentence == nullptr) return false;
    return true;
}
static_assert(EveryCodeHasASentence(), "a status code of QX_SERIAL_STATUS_TABLE has no sentence in status_names.h");

#define QX_CLI_COUNT_ONE(...) +1
static_assert(0 QX_CLI_STATUS_SENTENCES(QX_CLI_COUNT_ONE) == sizeof kStatusTable / sizeof kStatusTable[0],
              "a sentence in status_names.h names no status code of QX_SERIAL_STATUS_TABLE");
#undef QX_CLI_COUNT_ONE

struct ErrnoAdvice {
    int number;
    const char* sentence;
};

#define QX_CLI_ERRNO_ENTRY(number, sentence) {number, sentence},
inline constexpr ErrnoAdvice kErrnoAdviceTable[] = {QX_SERIAL_ERRNO_ADVICE_LIST(QX_CLI_ERRNO_ENTRY)};
#undef QX_CLI_ERRNO_ENTRY

inline constexpr const char* kSerialErrorAdvice =
    "The operating system refused a serial-port operation. Check the port name, the adapter and the baud rate "
    "(--baud).";

// The entry of one of the library's own codes; nullptr for any other value.
inline const StatusEntry* FindStatus(QX_SERIAL_STATUS code) {
    for (const StatusEntry& e : kStatusTable)
        if (e.code == code) return &e;
    return nullptr;
}

// Advice for a serial-port error number passed on by the library.
inline const char* ErrnoAdviceFor(int number) {
    for (const ErrnoAdvice& e : kErrnoAdviceTable)
        if (e.number == number) return e.sentence;
    return kSerialErrorAdvice;
}

}  // namespace qxcli

#endif
