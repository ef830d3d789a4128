#include "output/partial_file.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace {

constexpr size_t NAME_LIMIT = 255;   // bytes of one file name (NAME_MAX) on Linux file systems

std::string digest_text(const std::string& text)
{
    sha256_ctx context;
    sha256_init(&context);
    sha256_update(&context, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, SHA256_DIGEST_SIZE, digest);
    char hex[17];
    for (int i = 0; i < 8; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// The name still names the file that was opened: a run that held the lock may have
// renamed its file into place (the open then reached the finished output) or removed it.
bool still_named(int fd, const std::string& name)
{
    struct stat held, named;
    return ::fstat(fd, &held) == 0 && ::stat(name.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// A file system without locks (some network and FUSE ones) writes as it did before.
bool locks_unsupported(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS; }

}  // namespace

std::string partial_name(const std::string& output)
{
    const size_t slash = output.rfind('/');
    const size_t base_at = slash == std::string::npos ? 0 : slash + 1;
    const std::string base = output.substr(base_at);
    // A name that does not fit even as the output fails under its own name.
    if (base.size() + 5 <= NAME_LIMIT || base.size() > NAME_LIMIT)
        return output + ".part";
    const size_t dot = base.rfind('.');
    const bool has_extension = dot != std::string::npos && dot > 0 && base.size() - dot <= 16;
    const std::string suffix = "~" + digest_text(base) + (has_extension ? base.substr(dot) : "") + ".part";
    size_t keep = NAME_LIMIT - suffix.size();
    while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80)
        --keep;   // not inside a UTF-8 character
    return output.substr(0, base_at) + base.substr(0, keep) + suffix;
}

PartialClaim claim_partial(const std::string& partial, int& fd, int& error)
{
    fd = -1;
    error = 0;
    // Each retry follows a run that let the name go between our open and our lock.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int opened = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
        if (opened < 0) {
            error = errno;
            return PARTIAL_FAILED;
        }
        if (::flock(opened, LOCK_EX | LOCK_NB) != 0 && !locks_unsupported(errno)) {
            error = errno;
            ::close(opened);
            return error == EWOULDBLOCK ? PARTIAL_BUSY : PARTIAL_FAILED;
        }
        if (still_named(opened, partial)) {
            if (::ftruncate(opened, 0) != 0) {
                error = errno;
                ::close(opened);
                return PARTIAL_FAILED;
            }
            fd = opened;
            return PARTIAL_CLAIMED;
        }
        ::close(opened);
    }
    return PARTIAL_BUSY;
}

void remove_unclaimed_partial(const std::string& partial)
{
    const int fd = ::open(partial.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    if ((::flock(fd, LOCK_EX | LOCK_NB) == 0 || locks_unsupported(errno)) && still_named(fd, partial))
        ::unlink(partial.c_str());
    ::close(fd);
}

OutputSeen look_at_output(const std::string& output)
{
    struct stat status;
    if (::stat(output.c_str(), &status) != 0)
        return {};
    return {.exists = true, .device = status.st_dev, .inode = status.st_ino,
            .modified_ns = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec,
            .size = static_cast<int64_t>(status.st_size)};
}
