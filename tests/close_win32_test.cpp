// QX_SERIAL_Close on a COM port while the link monitor's poll is reading:
// the poll's read ends at once (the Win32 transport's AbortReads), so the
// close does not wait for the read's limit. Runs when QX_TEST_COM_PORT
// names a port with qxserial-sim behind it (scripts/test-windows), at the
// camera's default rate, 115200.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "QxSerialCtrl.h"
#include "qxplatform/platform.h"

namespace {

class CloseDuringPoll : public testing::Test {
protected:
    void SetUp() override {
        const char* port = std::getenv("QX_TEST_COM_PORT");
        if (port == nullptr || port[0] == '\0')
            GTEST_SKIP() << "QX_TEST_COM_PORT names no COM port with qxserial-sim behind it";
        m_port = port;
        std::memset(&m_info, 0, sizeof m_info);
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_EnumDevice(m_port.c_str(), 115200, &m_info));
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&m_h));
    }
    void TearDown() override {
        if (m_h == nullptr) return;
        QX_SERIAL_Close(m_h);
        // A camera left at 57600 by a failed case is brought back, so that
        // the cases after it find it where they expect it.
        if (m_switched) {
            m_info.enBaudrate = 57600;
            if (QX_SERIAL_Open(m_h, &m_info) == QX_SERIAL_OK) {
                EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_SetBaudrate(m_h, 115200));
                QX_SERIAL_Close(m_h);
            }
        }
        QX_SERIAL_DestroyHandle(m_h);
    }

    std::string m_port;
    QX_SERIAL_DEVICE_INFO m_info;
    QX_SERIAL_HANDLE m_h = nullptr;
    bool m_switched = false;
};

// After the switch the camera answers at 57600 only, and the monitor's poll,
// due a second after the open, reads silence up to its limit of 800 ms; a
// close that waited for that read took 480-700 ms here at these offsets.
TEST_F(CloseDuringPoll, ACloseDoesNotWaitForThePollsRead) {
    const unsigned long offsetsMs[] = {1100, 1200, 1300};
    for (unsigned long offsetMs : offsetsMs) {
        SCOPED_TRACE(testing::Message() << "close " << offsetMs << " ms after the switch");
        m_info.enBaudrate = 115200;
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(m_h, &m_info));
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_SetBaudrate(m_h, 57600));
        m_switched = true;
        qx::SleepMs(offsetMs);
        const int64_t t0Us = qx::GetTimeUs();
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(m_h));
        const double took = static_cast<double>(qx::GetTimeUs() - t0Us) / 1000.0;
        // Far below the read's remaining 400-700 ms, and far above the few
        // ms a close takes that need not wait.
        EXPECT_LT(took, 250.0);
        std::printf("figure: close %lu ms after the switch took %.2f ms\n", offsetMs, took);
        // Back at 115200 for the next round.
        m_info.enBaudrate = 57600;
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(m_h, &m_info));
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_SetBaudrate(m_h, 115200));
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(m_h));
        m_switched = false;
    }
}

}  // namespace
