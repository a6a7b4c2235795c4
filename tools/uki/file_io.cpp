#include "file_io.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

// Removes the temporary file unless it was renamed into place.
class TempFile {
public:
    explicit TempFile(std::string path) : path_(std::move(path)) {}
    ~TempFile()
    {
        if (!path_.empty())
            ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return path_; }
    void keep() { path_.clear(); }

private:
    std::string path_;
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
        if (n <= 0)
            return false;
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
    std::string pattern = directory_of(path) + "/." + base + ".XXXXXX";
    Fd fd(::mkstemp(pattern.data()));
    if (fd.get() < 0) {
        *error = system_error("cannot create a temporary file for", path, errno);
        return false;
    }
    TempFile temp(pattern);

    mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd.get(), 0666 & ~mask) != 0 || !write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0 ||
        fd.close() != 0) {
        *error = system_error("cannot write", temp.path(), errno);
        return false;
    }
    if (::rename(temp.path().c_str(), path.c_str()) != 0) {
        *error = system_error("cannot write", path, errno);
        return false;
    }
    temp.keep();
    return true;
}

} // namespace uki
