// A virtual camera that a Windows test program steers: scripts/test-windows
// (scripts/lib/wine.sh, qx_sim_relay) puts a qxserial-sim behind a COM port
// of its own and passes a control line written to a fifo on to it (unplug,
// replug, deaf on ...); one line per request, "ok" or "error: ...", is added
// to a replies file once the camera has carried it out. A replug moves the
// COM port to the camera's new pseudo-terminal.
//   QX_TEST_RELAY_PORT      the COM port (COM6)
//   QX_TEST_RELAY_REQUESTS  the fifo, as a Wine path (Z:\...)
//   QX_TEST_RELAY_REPLIES   the replies file, as a Wine path
#ifndef QX_TESTS_SIM_RELAY_WIN32_H
#define QX_TESTS_SIM_RELAY_WIN32_H

#include <windows.h>

#include <cstdlib>
#include <string>

namespace qxtest {

class SimRelay {
public:
    SimRelay() {
        const char* port = std::getenv("QX_TEST_RELAY_PORT");
        const char* requests = std::getenv("QX_TEST_RELAY_REQUESTS");
        const char* replies = std::getenv("QX_TEST_RELAY_REPLIES");
        if (port == nullptr || requests == nullptr || replies == nullptr || port[0] == '\0') return;
        m_port = port;
        m_requests = requests;
        m_replies = replies;
        const std::string all = Replies();
        for (char c : all) m_seen += c == '\n' ? 1 : 0;
    }
    bool Available() const { return !m_port.empty(); }
    const std::string& Port() const { return m_port; }

    // Sends the camera a control line and waits (10 s at most) until it has
    // carried it out; its reply, or "" when none came.
    std::string Send(const std::string& line) {
        HANDLE f = CreateFileA(m_requests.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (f == INVALID_HANDLE_VALUE) return "";
        const std::string text = line + "\n";
        DWORD n = 0;
        const bool written =
            WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) && n == text.size();
        CloseHandle(f);
        if (!written) return "";
        for (int i = 0; i < 1000; ++i) {
            const std::string all = Replies();
            size_t lines = 0, at = 0, start = 0;
            for (size_t p = 0; p < all.size(); ++p) {
                if (all[p] != '\n') continue;
                if (lines == m_seen) start = at;
                ++lines;
                at = p + 1;
                if (lines == m_seen + 1) {
                    m_seen = lines;
                    return all.substr(start, p - start);
                }
            }
            Sleep(10);
        }
        return "";
    }

private:
    std::string Replies() const {
        std::string all;
        HANDLE f = CreateFileA(m_replies.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (f == INVALID_HANDLE_VALUE) return all;
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) all.append(buf, n);
        CloseHandle(f);
        return all;
    }
    std::string m_port, m_requests, m_replies;
    size_t m_seen = 0;  // replies read so far
};

}  // namespace qxtest

#endif
