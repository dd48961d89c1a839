// The debugger-output channel on POSIX: with QXSERIAL_DEBUG_OUTPUT naming a
// file when the library is loaded, every line is appended to it exactly as
// formatted, cut to 511 characters.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "util/debug_trace.h"

TEST(DebugOutput, LinesAreAppendedToTheNamedFileAsFormatted) {
    const char* path = std::getenv("QXSERIAL_DEBUG_OUTPUT");
    ASSERT_NE(nullptr, path) << "run through ctest, which names the file";
    // The channel opened the file at load; start it empty (it appends).
    std::ofstream(path, std::ios::trunc).close();

    const std::string longText(600, 'L');
    qx::DebugTrace("[Op] first nRet[%x]\r\n", 0x80000007u);
    qx::DebugTrace("%s\r\n", longText.c_str());
    qx::DebugTrace("[Op] no line end");

    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ("[Op] first nRet[80000007]\r\n" + longText.substr(0, 511) + "[Op] no line end", content.str());
}
