// Network ports on Windows: the DLL, through Winsock, against ser2net on the
// Linux side of Wine. scripts/test-net-windows starts two qxserial-sim
// cameras (serial QX0001, 115200 bits/s) and ser2net with a raw TCP and an
// RFC 2217 accepter on 127.0.0.1, and runs this program under Wine.
//
//   net_win32 TCP_PORT RFC2217_PORT UNUSED_PORT
// Prints "net: stop the server" when it is ready for ser2net to go away,
// then "net: start the server" once both losses were reported, and waits
// for the server to return. QXSERIAL_TEST_UNRESOLVABLE must name
// camera.invalid. Exit status 0 when every check passed.
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QxSerialCtrl.h"
#include "check_program.h"

namespace {

volatile LONG g_losses = 0;

using qxcheck::Check;
using qxcheck::Hex;

void QX_SERIAL_CALL OnLoss(uint32_t, void*) { InterlockedIncrement(&g_losses); }

QX_SERIAL_STATUS Probe(const std::string& name, int rate, QX_SERIAL_DEVICE_INFO* info) {
    std::memset(info, 0, sizeof *info);
    return QX_SERIAL_EnumDevice(name.c_str(), rate, info);
}

std::string ReadText(QX_SERIAL_HANDLE h, const char* key) {
    char text[128] = {0};
    QX_SERIAL_STATUS rc = QX_SERIAL_GetValue(h, key, QX_SERIAL_VALUE_STRING, text, sizeof text);
    return rc == QX_SERIAL_OK ? std::string(text) : "status " + Hex(rc);
}

void ProbeAndValues(const std::string& name) {
    QX_SERIAL_DEVICE_INFO info;
    QX_SERIAL_STATUS s = Probe(name, 115200, &info);
    Check(s == QX_SERIAL_OK && std::strcmp(info.DeviceSerialNumber, "QX0001") == 0 && info.enStatus == 0,
          "probe " + name + " (" + Hex(s) + ", serial '" + info.DeviceSerialNumber + "')");
    QX_SERIAL_HANDLE h = nullptr;
    QX_SERIAL_CreateHandle(&h);
    s = QX_SERIAL_Open(h, &info);
    Check(s == QX_SERIAL_OK, "open " + name + " (" + Hex(s) + ")");
    int32_t width = 0;
    s = QX_SERIAL_GetValue(h, "Width", QX_SERIAL_VALUE_INT, &width, sizeof width);
    Check(s == QX_SERIAL_OK && width == 1920, "int value on " + name);
    float temperature = 0;
    s = QX_SERIAL_GetValue(h, "DeviceTemperature", QX_SERIAL_VALUE_FLOAT, &temperature, sizeof temperature);
    Check(s == QX_SERIAL_OK && temperature == 42.5f, "float value on " + name);
    const uint8_t on = 1;
    uint8_t trigger = 0;
    s = QX_SERIAL_SetValue(h, "TriggerMode", QX_SERIAL_VALUE_BOOL, &on, 1);
    if (s == QX_SERIAL_OK) s = QX_SERIAL_GetValue(h, "TriggerMode", QX_SERIAL_VALUE_BOOL, &trigger, 1);
    Check(s == QX_SERIAL_OK && trigger == 1, "bool value on " + name);
    s = QX_SERIAL_SetValue(h, "DeviceUserID", QX_SERIAL_VALUE_STRING, "left", 5);
    Check(s == QX_SERIAL_OK && ReadText(h, "DeviceUserID") == "left", "text value on " + name);

    // IAC (0xFF) both ways in raw transactions.
    const char write[] =
        "w DeviceUserID a\xff\xff"
        "b\xff\r";
    const char read[] = "r DeviceUserID\r";
    char answer[128] = {0};
    s = QX_SERIAL_WriteMem(h, write, sizeof write - 1, answer, sizeof answer);
    Check(s == QX_SERIAL_OK && std::string(answer) == std::string(write) + "\nOK!\r\n",
          "raw write with IAC on " + name);
    std::memset(answer, 0, sizeof answer);
    s = QX_SERIAL_ReadMem(h, read, sizeof read - 1, answer, sizeof answer);
    Check(s == QX_SERIAL_OK && std::string(answer) ==
                                   "r DeviceUserID\r\nSuccess!\r\nValue DeviceUserID:a\xff\xff"
                                   "b\xff.\r\n",
          "raw read with IAC on " + name);
    QX_SERIAL_DestroyHandle(h);
}

void BaudSwitch(const std::string& rfc, const std::string& tcp) {
    // RFC 2217: the camera answers only at its new rate, so the reopen at it
    // works only if the server's line changed.
    QX_SERIAL_DEVICE_INFO info;
    QX_SERIAL_STATUS s = Probe(rfc, 115200, &info);
    QX_SERIAL_HANDLE h = nullptr;
    QX_SERIAL_CreateHandle(&h);
    if (s == QX_SERIAL_OK) s = QX_SERIAL_Open(h, &info);
    if (s == QX_SERIAL_OK) s = QX_SERIAL_SetBaudrate(h, 57600);
    QX_SERIAL_Close(h);
    info.enBaudrate = 57600;
    if (s == QX_SERIAL_OK) s = QX_SERIAL_Open(h, &info);
    Check(s == QX_SERIAL_OK && ReadText(h, "DeviceSerialNumber") == "QX0001",
          "rfc2217 reopen at the new rate answers (" + Hex(s) + ")");
    QX_SERIAL_DestroyHandle(h);

    // Raw TCP: the server's rate cannot change. The baud switch is refused
    // before anything is sent, and every rate opens (the line's rate is the
    // server's).
    s = Probe(tcp, 115200, &info);
    QX_SERIAL_CreateHandle(&h);
    if (s == QX_SERIAL_OK) s = QX_SERIAL_Open(h, &info);
    if (s == QX_SERIAL_OK) s = QX_SERIAL_SetBaudrate(h, 57600);
    Check(s == QX_SERIAL_E_WRONG_STATE, "tcp baud switch refused (" + Hex(s) + ")");
    Check(ReadText(h, "DeviceSerialNumber") == "QX0001", "tcp camera still answers after the refused switch");
    QX_SERIAL_Close(h);
    info.enBaudrate = 57600;
    s = QX_SERIAL_Open(h, &info);
    Check(s == QX_SERIAL_OK && ReadText(h, "DeviceSerialNumber") == "QX0001",
          "tcp open at another rate reaches the camera (" + Hex(s) + ")");
    QX_SERIAL_DestroyHandle(h);
}

void BusyAndAbsent(const std::string& tcp, unsigned tcpPort, unsigned unused) {
    SOCKET first = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(tcpPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(connect(first, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "a first client connects");
    Sleep(100);
    QX_SERIAL_DEVICE_INFO info;
    QX_SERIAL_STATUS s = Probe(tcp, 115200, &info);
    // A refusal that came after the check's short watch is told by the open
    // that took the connection over: busy, with the check's answer free.
    const bool toldByTheCheck = s == QX_SERIAL_E_NO_RESOURCE && info.enStatus == 2;
    const bool toldByTheOpen = s == static_cast<QX_SERIAL_STATUS>(ERROR_ACCESS_DENIED) && info.enStatus == 0;
    Check(toldByTheCheck || toldByTheOpen, "second client: busy (" + Hex(s) + ")");
    closesocket(first);

    struct Row {
        std::string name;
        QX_SERIAL_STATUS open;
    };
    const Row rows[] = {
        {"tcp://camera.invalid:4001", 2},
        {"rfc2217://127.0.0.1:" + std::to_string(unused), 10061},
    };
    for (const Row& row : rows) {
        s = Probe(row.name, 115200, &info);
        Check(s == QX_SERIAL_E_NO_RESOURCE && info.enStatus == 1, "probe " + row.name + ": not available");
        std::strcpy(info.strPortName, row.name.c_str());
        info.enBaudrate = 115200;
        QX_SERIAL_HANDLE h = nullptr;
        QX_SERIAL_CreateHandle(&h);
        s = QX_SERIAL_Open(h, &info);
        Check(s == row.open, "open " + row.name + ": " + Hex(s));
        QX_SERIAL_DestroyHandle(h);
    }
}

void StopAndRestart(const std::string& tcp, const std::string& rfc) {
    QX_SERIAL_HANDLE handles[2] = {nullptr, nullptr};
    QX_SERIAL_DEVICE_INFO infos[2];
    const std::string names[2] = {tcp, rfc};
    for (int i = 0; i < 2; ++i) {
        Sleep(200);
        QX_SERIAL_STATUS s = Probe(names[i], 115200, &infos[i]);
        QX_SERIAL_CreateHandle(&handles[i]);
        if (s == QX_SERIAL_OK) s = QX_SERIAL_Open(handles[i], &infos[i]);
        QX_SERIAL_RegisterExceptionCallBack(handles[i], OnLoss, nullptr);
        Check(s == QX_SERIAL_OK, "open " + names[i] + " before the stop (" + Hex(s) + ")");
    }
    std::printf("net: stop the server\n");
    std::fflush(stdout);
    for (int waited = 0; g_losses < 2 && waited < 20000; waited += 20) Sleep(20);
    Sleep(2500);
    Check(g_losses == 2, "one loss per open handle (" + std::to_string(g_losses) + ")");
    std::printf("net: start the server\n");
    std::fflush(stdout);
    for (int i = 0; i < 2; ++i) {
        QX_SERIAL_STATUS s = QX_SERIAL_E_WRONG_STATE;
        for (int waited = 0; waited < 20000; waited += 200) {
            QX_SERIAL_Close(handles[i]);
            s = QX_SERIAL_Open(handles[i], &infos[i]);
            if (s == QX_SERIAL_OK) break;
            Sleep(200);
        }
        Check(s == QX_SERIAL_OK && ReadText(handles[i], "DeviceSerialNumber") == "QX0001",
              "reopen " + names[i] + " after the restart (" + Hex(s) + ")");
        QX_SERIAL_DestroyHandle(handles[i]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: net_win32 TCP_PORT RFC2217_PORT UNUSED_PORT\n");
        return 2;
    }
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    const unsigned tcpPort = static_cast<unsigned>(std::atoi(argv[1]));
    const std::string tcp = std::string("tcp://127.0.0.1:") + argv[1];
    const std::string rfc = std::string("rfc2217://127.0.0.1:") + argv[2];
    ProbeAndValues(tcp);
    ProbeAndValues(rfc);
    BusyAndAbsent(tcp, tcpPort, static_cast<unsigned>(std::atoi(argv[3])));
    StopAndRestart(tcp, rfc);
    BaudSwitch(rfc, tcp);
    std::printf("net: %d failure(s)\n", qxcheck::Failures());
    return qxcheck::Failures() == 0 ? 0 : 1;
}
