/*
 * Makes a uniquely named folder with mkdtemp and deletes it with its contents on destruction; the
 * path stays empty if making it failed.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace qxtest {

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) != nullptr) m_path = name.data();
}

TempDir::~TempDir() {
    // With an error code to fill, remove_all does not throw a file error out of the destructor.
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
    const std::string file = File(name);
    std::ofstream(file, std::ios::binary) << text;
    return file;
}

}  // namespace qxtest
