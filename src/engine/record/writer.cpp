/*
 * Writes a recording to disk through bare descriptor calls and reports write and seek failures as
 * fixed error texts. Thin platform wrappers give the rest one signature for write, seek and close.
 * create_file opens the descriptor, and the FileWriter it returns owns it until destruction.
 * io_error and kind_of are opposites: one stores a kind's description, the other finds the kind
 * again from that text.
 */
#include "engine/record/writer.h"

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <io.h>
#include <share.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace brenvo::record {
namespace {

media::IoError from_errno(int error_number) { return io_error(engine::io_error_kind_from_errno(error_number)); }

#ifdef _WIN32
using Offset = long long;
long long write_some(int fd, const std::uint8_t* bytes, std::size_t n) {
    // _write takes an unsigned int and returns an int, so one call is capped at 1 GiB to keep the
    // returned count positive. A 3 GiB span goes out in at least three rounds of write_all's loop.
    const unsigned int chunk = n > (1u << 30) ? (1u << 30) : static_cast<unsigned int>(n);
    return _write(fd, bytes, chunk);
}
Offset seek_to(int fd, Offset at, int whence) { return _lseeki64(fd, at, whence); }
int close_fd(int fd) { return _close(fd); }
#else
using Offset = off_t;
long long write_some(int fd, const std::uint8_t* bytes, std::size_t n) { return ::write(fd, bytes, n); }
Offset seek_to(int fd, Offset at, int whence) { return ::lseek(fd, at, whence); }
int close_fd(int fd) { return ::close(fd); }
#endif

}  // namespace

// The text must match exactly, and the first match wins: two kinds sharing a description would
// both read back as the lower-numbered one.
engine::IoErrorKind kind_of(const media::IoError& error) noexcept {
    for (std::size_t i = 0; i < engine::kIoErrorKindCount; ++i) {
        const auto kind = static_cast<engine::IoErrorKind>(i);
        if (engine::io_error_description(kind) == error.text) return kind;
    }
    return engine::IoErrorKind::Other;
}

media::IoError io_error(engine::IoErrorKind kind) { return media::IoError{std::string(engine::io_error_description(kind))}; }

FileWriter::~FileWriter() {
    if (descriptor_ >= 0) close_fd(descriptor_);
}

// An empty span succeeds without a system call. After a failure part of the bytes may already be
// in the file, with the position moved past them.
Result<void, media::IoError> FileWriter::write_all(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const long long n = write_some(descriptor_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // Interrupted before any byte was taken, so the same remainder is tried again.
            if (errno == EINTR) continue;
            return fail(from_errno(errno));
        }
        // Without this a write that takes nothing would loop forever.
        if (n == 0) return fail(io_error(engine::IoErrorKind::WriteZero));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

// Every write already went to the operating system; there is nothing held here.
Result<void, media::IoError> FileWriter::flush() { return {}; }

Result<void, media::IoError> FileWriter::seek(std::uint64_t position) {
    // Offset is signed: a larger position would turn negative in the cast below.
    if (position > static_cast<std::uint64_t>(std::numeric_limits<Offset>::max())) {
        return fail(io_error(engine::IoErrorKind::InvalidInput));
    }
    if (seek_to(descriptor_, static_cast<Offset>(position), SEEK_SET) < 0) return fail(from_errno(errno));
    return {};
}

Result<std::uint64_t, media::IoError> FileWriter::position() {
    // Moving by zero from the current place reports the offset and leaves it unchanged.
    const Offset at = seek_to(descriptor_, 0, SEEK_CUR);
    if (at < 0) return fail(from_errno(errno));
    return static_cast<std::uint64_t>(at);
}

Result<std::unique_ptr<FileWriter>, std::string> create_file(std::string_view path) {
    const std::string name(path);
#ifdef _WIN32
    // The first conversion only measures; the second fills the buffer.
    const int wide_len = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(),
                                             static_cast<int>(name.size()), nullptr, 0);
    if (wide_len <= 0) return fail(std::string("the path is not valid UTF-8"));
    std::wstring wide(static_cast<std::size_t>(wide_len), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()), wide.data(),
                        wide_len);
    int fd = -1;
    // Binary mode keeps the runtime from expanding each 0x0A byte of audio into two.
    const errno_t opened = _wsopen_s(&fd, wide.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _SH_DENYNO,
                                     _S_IREAD | _S_IWRITE);
    if (opened != 0 || fd < 0) return fail(std::generic_category().message(opened != 0 ? opened : errno));
#else
    int fd = -1;
    do {
        // O_CLOEXEC keeps the descriptor out of programs the process later executes; the umask
        // narrows 0666.
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(std::generic_category().message(errno));
#endif
    return std::make_unique<FileWriter>(fd);
}

}  // namespace brenvo::record
