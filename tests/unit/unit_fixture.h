#pragma once

#include "log/log.h"
#include "settings/last_address.h"
#include "settings/settings.h"
#include "tests/common/log_lines.h"
#include "tests/common/scratch_dir.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace unit
{

using testcommon::read_file;

inline void write_file(const std::string &name, const std::string &content)
{
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << content;
}

// KELVRA.INI as an operator keeps it: readable by its owner alone, so the loader has no warning.
inline void write_settings_file(const std::string &content)
{
    write_file("KELVRA.INI", content);
    chmod("KELVRA.INI", 0600);
}

inline bool file_exists(const std::string &name)
{
    struct stat info;
    return stat(name.c_str(), &info) == 0;
}

using testcommon::is_timestamp;

// Splits stamped lines "%s %s\n" into their texts; a line without a proper stamp fails the test.
inline std::vector<std::string> stamped_texts(const std::string &content)
{
    testcommon::log_lines lines = testcommon::split_log(content);
    if (!lines.ends_with_newline)
        ADD_FAILURE() << "unterminated last line in: " << content;
    for (const std::string &line : lines.plain)
        ADD_FAILURE() << "line without a timestamp: \"" << line << "\"";
    return lines.stamped;
}

// Sends standard output into a file while it is active; gtest's own output is flushed first.
class console_capture
{
  public:
    explicit console_capture(const std::string &path) : path_(path)
    {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (saved_ >= 0 && fd >= 0)
            dup2(fd, STDOUT_FILENO);
        if (fd >= 0)
            close(fd);
    }
    ~console_capture()
    {
        finish();
    }
    std::string finish()
    {
        if (saved_ >= 0) {
            fflush(stdout);
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
        }
        return read_file(path_);
    }

  private:
    std::string path_;
    int saved_ = -1;
};

// Each test runs in a fresh directory of its own, with the log closed and VERBOSE 0.
class temp_dir_test : public testcommon::scratch_dir_test
{
  protected:
    void SetUp() override
    {
        scratch_dir_test::SetUp();
        if (HasFatalFailure())
            return;
        verbose_level = 0;
        memset(current_address, 0, sizeof current_address);
        memset(last_address, 0, sizeof last_address);
    }

    void open_test_log()
    {
        ASSERT_EQ(open_log("KELVRA.LOG"), 1);
        ASSERT_GE(log_file.load(), 0);
    }

    std::string log_content() const
    {
        return read_file("KELVRA.LOG");
    }

    // A fresh log, so each case of a table sees only its own lines.
    void restart_log()
    {
        close_log();
        unlink("KELVRA.LOG");
        open_test_log();
    }
};

} // namespace unit
