// A folder of one test's own under /tmp (POSIX), removed with all that is in
// it when the test is done.
#ifndef QX_TESTS_SUPPORT_TEMP_DIR_H
#define QX_TESTS_SUPPORT_TEMP_DIR_H

#include <string>

namespace qxtest {

class TempDir {
public:
    // prefix starts the folder's name, which mkdtemp ends.
    explicit TempDir(const std::string& prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // "" when the folder could not be made.
    const std::string& Path() const { return m_path; }
    // The path of a file in the folder.
    std::string File(const std::string& name) const { return m_path + "/" + name; }
    // Writes text to the file name in the folder; its path.
    std::string Write(const std::string& name, const std::string& text) const;

private:
    std::string m_path;
};

}  // namespace qxtest

#endif  // QX_TESTS_SUPPORT_TEMP_DIR_H
