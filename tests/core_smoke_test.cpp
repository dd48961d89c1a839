#include <gtest/gtest.h>

#include "QxSerialCtrl.h"
#include "qxport_script.h"

TEST(CoreSmoke, NullHandleRefused) {
    EXPECT_EQ(QX_SERIAL_E_INVALID_HANDLE, QX_SERIAL_Close(nullptr));
}
