#include "tools/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <system_error>

namespace rvk::cli {

namespace fs = std::filesystem;

namespace {

constexpr size_t kBufferSize = size_t{1} << 16;

// The temporary file an interrupt must remove. One output per process, so
// one slot is enough; the handler may only use async-signal-safe calls.
char gPendingPath[4096];
volatile std::sig_atomic_t gPending = 0;

extern "C" void RemovePendingAndRaise(int signal) {
  if (gPending) unlink(gPendingPath);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void SetPending(const fs::path& path) {
  static const bool installed = [] {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction action {};
      action.sa_handler = RemovePendingAndRaise;
      sigemptyset(&action.sa_mask);
      sigaction(signal, &action, nullptr);
    }
    return true;
  }();
  (void)installed;
  gPending = 0;
  const std::string text = path.string();
  if (text.size() >= sizeof gPendingPath) return;  // not removable on interrupt; still removed on failure
  std::memcpy(gPendingPath, text.c_str(), text.size() + 1);
  gPending = 1;
}

void ClearPending() { gPending = 0; }

// Permissions of a new file as the process would create it (0666 less the umask).
mode_t NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// The rename is only durable once the folder's entry is on disk too.
void SyncFolder(const fs::path& folder) {
  const int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

DescriptorBuffer::DescriptorBuffer(int fd) : fd_(fd), buffer_(kBufferSize) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

DescriptorBuffer::~DescriptorBuffer() { Close(); }

bool DescriptorBuffer::WriteAll(const char* data, size_t n) {
  while (n > 0 && error_ == 0) {
    const ssize_t written = write(fd_, data, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      break;
    }
    data += written;
    n -= static_cast<size_t>(written);
  }
  return error_ == 0;
}

bool DescriptorBuffer::Drain() {
  const bool ok = WriteAll(pbase(), static_cast<size_t>(pptr() - pbase()));
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return ok;
}

DescriptorBuffer::int_type DescriptorBuffer::overflow(int_type c) {
  if (fd_ < 0 || !Drain()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

std::streamsize DescriptorBuffer::xsputn(const char* data, std::streamsize n) {
  if (fd_ < 0) return 0;
  const auto room = epptr() - pptr();
  if (n <= room) {
    std::memcpy(pptr(), data, static_cast<size_t>(n));
    pbump(static_cast<int>(n));
    return n;
  }
  // Large writes skip the buffer.
  if (!Drain() || !WriteAll(data, static_cast<size_t>(n))) return 0;
  return n;
}

int DescriptorBuffer::sync() { return fd_ >= 0 && Drain() ? 0 : -1; }

bool DescriptorBuffer::Close(bool syncToDisk) {
  if (fd_ < 0) return error_ == 0;
  Drain();
  if (syncToDisk && error_ == 0 && fsync(fd_) != 0) error_ = errno;
  if (close(fd_) != 0 && error_ == 0) error_ = errno;
  fd_ = -1;
  return error_ == 0;
}

bool OutputFile::Fail(int error) {
  reason_ = std::system_category().message(error);
  Discard();
  return false;
}

bool OutputFile::Open(const std::string& target) {
  Discard();
  reason_.clear();
  target_ = target;
  std::error_code ec;
  const fs::file_status status = fs::status(target_, ec);
  int fd = -1;
  if (target == "-") {
    // Standard output: whatever it is, it can only be written as it is.
    fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Fail(errno);
  } else if (fs::exists(status) && !fs::is_regular_file(status)) {
    if (fs::is_directory(status)) return Fail(EISDIR);
    fd = open(target_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return Fail(errno);
  } else {
    mode_t mode = NewFileMode();
    if (fs::exists(status)) {
      // Replace the file a link points to, not the link, and keep its permissions.
      target_ = fs::canonical(target_, ec);
      if (ec) return Fail(ec.value());
      mode = static_cast<mode_t>(status.permissions() & fs::perms::mask);
    }
    const fs::path folder = target_.parent_path();
    // Hidden, beside the target: same file system, so the rename is atomic.
    std::string hidden(1, '.');
    hidden.append(target_.filename().string()).append(".XXXXXX");
    const std::string pattern = ((folder.empty() ? fs::path(".") : folder) / hidden).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return Fail(errno);
    temporary_ = name.data();
    SetPending(temporary_);
    if (fchmod(fd, mode) != 0) {
      const int error = errno;
      close(fd);
      return Fail(error);
    }
  }
  buffer_ = std::make_unique<DescriptorBuffer>(fd);
  stream_ = std::make_unique<std::ostream>(buffer_.get());
  return true;
}

bool OutputFile::Commit() {
  if (!buffer_) return Fail(EBADF);
  // A replacement's data must be on disk before the name points at them, or a
  // crash could leave an empty file where the old one was.
  const bool replacing = !temporary_.empty();
  if (!buffer_->Close(/*syncToDisk=*/replacing)) return Fail(buffer_->Error());
  if (!replacing) return true;
  std::error_code ec;
  fs::rename(temporary_, target_, ec);
  if (ec) return Fail(ec.value());
  ClearPending();
  temporary_.clear();
  SyncFolder(target_.parent_path());
  stream_.reset();
  buffer_.reset();
  return true;
}

void OutputFile::Discard() {
  stream_.reset();
  if (buffer_) buffer_->Close();
  buffer_.reset();
  if (!temporary_.empty()) {
    ClearPending();
    std::error_code ignored;
    fs::remove(temporary_, ignored);
    temporary_.clear();
  }
}

}  // namespace rvk::cli
