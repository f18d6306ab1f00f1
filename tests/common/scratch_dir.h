/*
 * Gives a test an empty working directory and a helper that reads a whole file into a string. The
 * working directory belongs to the whole process, so tests sharing one process have to run one at
 * a time.
 */
#pragma once

#include "log/log.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace testcommon
{

inline std::string read_file(const std::string &name)
{
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each test runs in a fresh directory of its own, removed afterwards, with the log closed.
class scratch_dir_test : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        old_dir_ = cwd;
        const char *tmp = getenv("TMPDIR");
        std::string pattern =
            std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kelvra-test-XXXXXX";
        // mkdtemp fills in the X's in place, so it needs a writable, terminated buffer.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        dir_ = name.data();
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        close_log();
    }

    void TearDown() override
    {
        close_log();
        verbose_level = 0;
        // TearDown also runs when SetUp stopped early; an empty string marks a step not reached.
        if (!old_dir_.empty()) {
            EXPECT_EQ(chdir(old_dir_.c_str()), 0);
        }
        if (!dir_.empty()) {
            // With an error_code, remove_all reports a failure there and does not throw.
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    std::string dir_;

  private:
    std::string old_dir_;
};

} // namespace testcommon
