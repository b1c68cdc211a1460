// One way to end a run: a routine that meets a fatal condition throws
// FatalExit carrying the exact text to print and the exit status; the
// program's entry point alone catches it, prints it, runs the exit routine and
// returns the status. Nothing is printed or freed on the way up.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace bv {

// The database layer's last error code; printed in every fatal line.
extern int32_t db_errno;

// The codes of db_errno. A message whose cause sets none prints the code
// left by earlier steps.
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

// printf-style formatting into a std::string.
std::string StrPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string StrVPrintf(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// The cause of the fatal end that the caller is about to make, as the
// routine that met the condition knows it: what failed, where, and what to
// do; file names the file that made the run stop, if one did. The next
// fatal end takes it.
void NoteCause(std::string cause, std::string file = {});

// Notes the host's failure of the latest operation, if it failed, as the
// cause: before a clean-up or a probe takes it away.
void NoteHostFailure();

// A read of path came short: the file ends at byte end, and the read
// needed it to reach byte needed. The latest short read is the cause of a
// fatal end that nothing else explains; any other transfer forgets it.
void NoteShortRead(std::string_view path, uint64_t end, uint64_t needed);
void ForgetShortRead();

// Forgets every noted cause (a run starts).
void ForgetCauses();

// The cause of an old file whose byte at offset holds what the conversion
// cannot take: "PATH (HOST PATH): byte N: what; ...".
std::string DamagedAt(std::string_view path, uint64_t offset, std::string_view what);

// "PATH (HOST PATH)", or "PATH (on no mapped drive)" when it stands for none.
std::string PathOnHost(std::string_view path);

// A count as people read it: 12288 is "12,288".
std::string GroupedNumber(uint64_t n);

// Ends the run with "  ERROR(%d): %s!\n" built from db_errno and message.
// Its cause is the one noted, else the host's failure of the latest
// operation, else the latest short read.
[[noreturn]] void FatalError(std::string_view message);

// FatalError with a printf-formatted message.
[[noreturn]] void FatalErrorF(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Ends the run with a line that does not use the fatal form (usage line,
// disk-space line, registration exits) and its cause (none for the usage
// line).
[[noreturn]] void ExitWithText(std::string text, int status, std::string cause = {});

}  // namespace bv
