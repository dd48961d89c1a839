/*
 * Takes one handle from creation to destruction against a scripted camera, with a typed read while
 * it is open.
 */
#include <gtest/gtest.h>

#include "QxSerialCtrl.h"
#include "test_support.h"

using namespace qxtest;

TEST(CoreSmoke, LifeOfAHandleOnAScriptedPort) {
    ScriptPort& port = Script("smoke");
    port.SetResponder(CameraResponder({{"DeviceSerialNumber", "SN1"}, {"Width", "1280"}}));
    QX_SERIAL_HANDLE h = nullptr;
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_CreateHandle(&h));
    QX_SERIAL_DEVICE_INFO info = RecordFor("script:smoke", "SN1");
    ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_Open(h, &info));
    int32_t width = 0;
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_GetValue(h, "Width", QX_SERIAL_VALUE_INT, &width, sizeof width));
    EXPECT_EQ(1280, width);
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_Close(h));
    // Checked before the destroy, so the close alone must have released the port.
    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(QX_SERIAL_OK, QX_SERIAL_DestroyHandle(h));
    // h still holds the destroyed handle's value, which must be refused as invalid.
    EXPECT_EQ(QX_SERIAL_E_INVALID_HANDLE, QX_SERIAL_Close(h));
}
