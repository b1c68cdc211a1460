// One way to end a run: a routine that meets a fatal condition throws
// FatalExit carrying the exact text to print and the exit status; the
// program's entry point alone catches it, prints it, runs the exit routine and
// returns the status. Nothing is printed or freed on the way up. The routines
// that make a fatal end are procenv/fatal.h.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace bv {

// The codes of db_errno, the database layer's last error code, which every
// fatal line prints (procenv/fatal.h). A message whose cause sets none
// prints the code left by earlier steps.
inline constexpr int32_t DB_ERR_NONE = 0;
inline constexpr int32_t DB_ERR_MISSING_FILE = -1;     // a database file is missing
inline constexpr int32_t DB_ERR_NO_MEMORY = -2;        // memory not obtained
inline constexpr int32_t DB_ERR_CONFIG_VERSION = -3;   // config.np has the wrong version
inline constexpr int32_t DB_ERR_SHORT_READ = -4;       // a read returned fewer bytes
inline constexpr int32_t DB_ERR_SHORT_WRITE = -5;      // a write wrote fewer bytes
inline constexpr int32_t DB_ERR_NOT_OPENED = -8;       // a file not opened or not created
inline constexpr int32_t DB_ERR_DUPLICATE_FILE = -21;  // a file in two data directories
inline constexpr int32_t DB_ERR_SEMAPHORE = -22;       // a semaphore not created

// Exit status of every failure of the conversion (-1 on the original system).
inline constexpr int EXIT_FATAL = 255;

class FatalExit : public std::exception {
 public:
  // cause: what failed, where, and what to do, in one line for a person
  // (empty only for the usage line); file: the DOS path of the file that
  // made the run stop, when one did.
  FatalExit(std::string text, int status, std::string cause = {}, std::string file = {})
      : text_(std::move(text)), status_(status), cause_(std::move(cause)), file_(std::move(file)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }
  int status() const { return status_; }
  const std::string& cause() const { return cause_; }
  const std::string& file() const { return file_; }

 private:
  std::string text_;
  int status_;
  std::string cause_;
  std::string file_;
};

}  // namespace bv
