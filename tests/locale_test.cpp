// Number text from the camera is read the same under any host locale: a
// program of its own, since it sets the process locale to one whose decimal
// separator is a comma.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QxSerialCtrl.h"
#include "test_support.h"
#include "values_support.h"

using namespace qxtest;

namespace {

// Sets a comma-decimal locale for the whole process: an installed one, or
// one made with localedef into a directory of the test's own (LOCPATH); on
// Windows the system's "German".
// Empty when none can be had, with the reason in *why.
std::string SetCommaLocale(std::string* why) {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "German", "de_DE"}) {
        if (std::setlocale(LC_ALL, name) != nullptr && std::localeconv()->decimal_point[0] == ',') return name;
    }
#ifdef _WIN32
    *why = "no German locale in this Windows";
    return "";
#else
    char dir[] = "/tmp/qx-locale-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        *why = "no temporary directory for localedef";
        return "";
    }
    const std::string command = std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
    const int rc = std::system(command.c_str());
    // localedef reports warnings with status 1 and still writes the locale.
    if (rc == -1) {
        *why = "localedef could not be run";
        return "";
    }
    setenv("LOCPATH", dir, 1);
    const bool set = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    // The locale's data is loaded by now; its files are not needed again.
    std::system((std::string("rm -rf ") + dir).c_str());
    if (!set) {
        *why = "localedef made no usable de_DE.UTF-8 (is the locales package with its sources installed?)";
        return "";
    }
    if (std::localeconv()->decimal_point[0] != ',') {
        *why = "the de_DE locale made here has no decimal comma";
        return "";
    }
    return "de_DE.UTF-8";
#endif
}

}  // namespace

TEST(Locale, FloatTextIsReadWithAFullStopUnderACommaLocale) {
    std::string why;
    const std::string locale = SetCommaLocale(&why);
    if (locale.empty()) GTEST_SKIP() << why;
    // The host formats with a comma now: the camera's text does not.
    char host[32];
    std::snprintf(host, sizeof host, "%.2f", 1234.75);
    ASSERT_STREQ("1234,75", host) << "under " << locale;

    QuietCamera camera("script:locale",
                       {{"ExposureTime", "1234.75"}, {"Hex", "0x1.8p1"}, {"Exponent", "-2.5e3"}, {"Comma", "1,5"}});
    ASSERT_TRUE(camera.Open());
    struct Row {
        const char* key;
        float expected;
    };
    // A comma is not a decimal separator for the camera: "1,5" reads as 1.
    const Row rows[] = {{"ExposureTime", 1234.75f}, {"Hex", 3.0f}, {"Exponent", -2500.0f}, {"Comma", 1.0f}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.key);
        float value = 0.0f;
        ASSERT_EQ(QX_SERIAL_OK, QX_SERIAL_GetValue(camera.h, row.key, QX_SERIAL_VALUE_FLOAT, &value, sizeof value));
        EXPECT_EQ(row.expected, value);
    }
    std::setlocale(LC_ALL, "C");
}
