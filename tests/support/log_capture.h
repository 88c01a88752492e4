#pragma once
// The process's logger replaced, for a test's lifetime, by one that writes
// to files in a temporary directory (debug lines on unless asked otherwise,
// nothing echoed), so the test can read what was logged. The previous
// logger comes back at the end. Header only: the test links the logger.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "logger/logger.h"
#include "support/temp_dir.h"

namespace testsupport {

class LogCapture {
 public:
  explicit LogCapture(bool debug = true) {
    logger::Config c;
    c.log_dir = dir_.path();
    c.debug_mode = debug;
    c.echo_fd = -1;
    auto l = logger::New(c);
    EXPECT_TRUE(l) << l.error().message();
    if (l) {
      logger_ = *l;
      previous_ = logger::SetGlobal(logger_);
    }
  }
  ~LogCapture() {
    if (!logger_) return;
    logger::SetGlobal(previous_);
    logger_->Close();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool ok() const { return logger_ != nullptr; }
  // Everything logged so far, every file of the directory.
  std::string Text() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path(), ec)) {
      if (auto t = base::ReadFile(e.path().string())) all += *t;
    }
    return all;
  }
  // Its lines, without the empty ones.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    const std::string text = Text();
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string::npos) end = text.size();
      if (end > pos) out.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return out;
  }
  // The lines of `level`.
  int Count(logger::Level level) const {
    const std::string tag = "[" + std::string(logger::LevelName(level)) + "]";
    int n = 0;
    for (const auto& line : Lines()) n += line.find(tag) != std::string::npos;
    return n;
  }

 private:
  TempDir dir_{"quorvel-log"};
  std::shared_ptr<logger::Logger> logger_, previous_;
};

}  // namespace testsupport
