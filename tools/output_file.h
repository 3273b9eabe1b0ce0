#pragma once
// The programs' output file. The target path only ever holds a complete file:
// bytes go to a temporary file in the target's folder, which Commit() flushes
// to disk and renames onto the target. Until then an existing file at the
// target is untouched, and any failure, or an interrupt, removes the
// temporary file. Targets that are not regular files (a terminal, a pipe,
// /dev/null) cannot be replaced and are written directly.
#include <cerrno>
#include <filesystem>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace rvk::cli {

// A stream buffer over a POSIX descriptor that remembers the first write error,
// so that the reason can be told (the standard file streams only set a flag).
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd);
  ~DescriptorBuffer() override;
  DescriptorBuffer(const DescriptorBuffer&) = delete;
  DescriptorBuffer& operator=(const DescriptorBuffer&) = delete;

  // Writes out what is buffered (to disk too, with syncToDisk), then closes;
  // false on any error so far.
  bool Close(bool syncToDisk = false);
  int Error() const { return error_; }  // errno of the first failure, 0 if none

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize n) override;
  int sync() override;

 private:
  bool Drain();
  bool WriteAll(const char* data, size_t n);

  int fd_;
  int error_ = 0;
  std::vector<char> buffer_;
};

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() { Discard(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the temporary file beside `target`; false with Reason() when it
  // cannot. "-" is standard output, written directly.
  bool Open(const std::string& target);
  std::ostream& Stream() { return *stream_; }

  // Flushes, syncs and closes the temporary file and renames it onto the target;
  // false with Reason() on any failure, the temporary file then removed.
  bool Commit();
  // Removes the temporary file, if any; an unfinished file never stays behind.
  void Discard();

  // What went wrong, in words ("No space left on device").
  const std::string& Reason() const { return reason_; }

 private:
  bool Fail(int error);

  std::filesystem::path target_;
  std::filesystem::path temporary_;  // empty when writing straight to the target
  std::unique_ptr<DescriptorBuffer> buffer_;
  std::unique_ptr<std::ostream> stream_;
  std::string reason_;
};

}  // namespace rvk::cli
