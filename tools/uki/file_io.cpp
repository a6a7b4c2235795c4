#include "file_io.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace uki {
namespace {

std::string system_error(const std::string& what, const std::string& path, int err)
{
    return what + " '" + path + "': " + std::strerror(err);
}

// Closes a descriptor when the scope ends.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int close()
    {
        int r = fd_ >= 0 ? ::close(fd_) : 0;
        fd_ = -1;
        return r;
    }

private:
    int fd_;
};

// The signals that end a build half-way (an interrupt, a hang-up, a kill, the file
// size limit). While a temporary file exists their handler removes it before the
// signal takes its default course, so an interrupted run leaves nothing behind.
constexpr int ending_signals[] = {SIGHUP, SIGINT, SIGTERM, SIGXFSZ};

// Set and cleared with the ending signals blocked; read only by the handler.
const char* volatile temp_to_remove = nullptr;

extern "C" void remove_temp_and_end(int sig)
{
    if (const char* path = temp_to_remove)
        ::unlink(path);
    ::signal(sig, SIG_DFL);
    ::raise(sig);  // delivered with the default action once the handler returns
}

// Blocks the ending signals for its scope.
class SignalBlock {
public:
    SignalBlock()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : ending_signals)
            sigaddset(&set, sig);
        ::sigprocmask(SIG_BLOCK, &set, &saved_);
    }
    ~SignalBlock() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

private:
    sigset_t saved_;
};

// A temporary file made from a mkstemp pattern, removed when the scope ends unless it
// was renamed into place, and on an ending signal before that. Signals that were
// ignored (as under nohup) stay ignored.
class TempFile {
public:
    explicit TempFile(std::string pattern) : path_(std::move(pattern))
    {
        SignalBlock block;
        fd_ = ::mkstemp(path_.data());
        if (fd_ < 0) {
            path_.clear();
            return;
        }
        temp_to_remove = path_.c_str();
        struct sigaction handler {};
        handler.sa_handler = remove_temp_and_end;
        sigemptyset(&handler.sa_mask);
        for (size_t i = 0; i < std::size(ending_signals); i++) {
            ::sigaction(ending_signals[i], nullptr, &saved_[i]);
            if (saved_[i].sa_handler != SIG_IGN)
                ::sigaction(ending_signals[i], &handler, nullptr);
        }
    }
    ~TempFile()
    {
        SignalBlock block;
        if (!path_.empty()) {
            ::unlink(path_.c_str());
            forget();
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    int fd() const { return fd_; }  // the caller closes it
    const std::string& path() const { return path_; }

    // Renamed into place: the file is no longer ours to remove.
    void keep()
    {
        SignalBlock block;
        forget();
    }

private:
    void forget()
    {
        temp_to_remove = nullptr;
        for (size_t i = 0; i < std::size(ending_signals); i++)
            ::sigaction(ending_signals[i], &saved_[i], nullptr);
        path_.clear();
    }

    std::string path_;
    int fd_ = -1;
    struct sigaction saved_[std::size(ending_signals)] = {};
};

std::string directory_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool write_all(int fd, ByteView bytes)
{
    size_t done = 0;
    while (done < bytes.size) {
        ssize_t n = ::write(fd, bytes.data + done, bytes.size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool read_file(const std::string& path, std::vector<uint8_t>* out, std::string* error)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        *error = system_error("cannot read", path, errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        *error = system_error("cannot read", path, errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "cannot read '" + path + "': not a regular file";
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
        *error = "cannot read '" + path + "': larger than 4 GiB";
        return false;
    }
    out->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out->size()) {
        ssize_t n = ::read(fd.get(), out->data() + done, out->size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *error = system_error("cannot read", path, errno);
            return false;
        }
        if (n == 0) {
            *error = "cannot read '" + path + "': it shrank while being read";
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool write_file_atomically(const std::string& path, ByteView bytes, std::string* error)
{
    std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    TempFile temp(directory_of(path) + "/." + base + ".XXXXXX");
    Fd fd(temp.fd());
    if (fd.get() < 0) {
        *error = system_error("cannot create a temporary file for", path, errno);
        return false;
    }

    mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd.get(), 0666 & ~mask) != 0 || !write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0 ||
        fd.close() != 0) {
        *error = system_error("cannot write", path, errno);
        return false;
    }
    if (::rename(temp.path().c_str(), path.c_str()) != 0) {
        int err = errno;
        struct stat st;
        // Renaming onto "." or ".." fails with EBUSY; say what is wrong with them.
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            err = EISDIR;
        *error = system_error("cannot write", path, err);
        return false;
    }
    temp.keep();
    return true;
}

} // namespace uki
