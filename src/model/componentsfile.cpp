#include "componentsfile.h"

#include "util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

void ComponentsFile::addComponent(const Component& component)
{
    components.emplace(
        Util::generateComponentID(component.getProject(), component.getName(), component.getType()),
        component);
}

void ComponentsFile::removeComponent(const std::string& project, const std::string& name,
                                     const std::string& type)
{
    components.erase(Util::generateComponentID(project, name, type));
}

namespace {

// Values are escaped as XML (the layout is otherwise unchanged) and the text has no final
// line feed: readers of this file have always seen it that way.
std::string renderText(const std::map<std::string, Component>& components)
{
    using Util::escapeXml;
    std::string text = "<components>\n";
    for (const auto& entry : components) {
        const Component& c = entry.second;
        text += "<component project='" + escapeXml(c.getProject()) + "' name='" +
                escapeXml(c.getName()) + "' type='" + escapeXml(c.getType()) + "' version='" +
                escapeXml(c.getVersion()) + "'>\n";
        text += "<description>" + escapeXml(c.getDescription()) + "</description>\n";
        text += "<copyrights>" + escapeXml(c.getCopyrights()) + "</copyrights>\n";
        text += "<author>" + escapeXml(c.getAuthor()) + "</author>\n";
        text += "<webpage>" + escapeXml(c.getWebpage()) + "</webpage>\n";
        text += "<email>" + escapeXml(c.getEmail()) + "</email>\n";
        text += "</component>";
    }
    text += "</components>";
    return text;
}

std::string directoryOf(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string fileNameOf(const std::string& path)
{
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string describe(int errorNumber)
{
    return std::strerror(errorNumber);
}

// Follows symbolic links, dangling ones included, so that the file they point to is replaced
// and the links stay.
bool resolveLinks(const std::string& path, std::string& resolved, std::string& error)
{
    resolved = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat info;
        if (::lstat(resolved.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return true;
        }
        std::vector<char> buffer(4096);
        const ssize_t length = ::readlink(resolved.c_str(), buffer.data(), buffer.size());
        if (length < 0 || static_cast<size_t>(length) >= buffer.size()) {
            error = "cannot read the symbolic link " + resolved + ": " +
                    describe(length < 0 ? errno : ENAMETOOLONG);
            return false;
        }
        std::string target(buffer.data(), static_cast<size_t>(length));
        if (target.empty() || target[0] != '/') {
            target = directoryOf(resolved) + "/" + target;
        }
        resolved = target;
    }
    error = "too many levels of symbolic links";
    return false;
}

// The temporary file of one save: closed and removed unless it was renamed into place.
struct TemporaryFile
{
    std::string path;
    int fd = -1;
    bool renamed = false;

    ~TemporaryFile()
    {
        if (fd >= 0) {
            ::close(fd);
        }
        if (!path.empty() && !renamed) {
            ::unlink(path.c_str());
        }
    }
};

bool writeAll(int fd, const std::string& text, int& errorNumber)
{
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            errorNumber = errno;
            return false;
        }
        if (written == 0) {
            errorNumber = EIO;
            return false;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

mode_t newFileMode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

} // namespace

bool ComponentsFile::save(const std::string& path) const
{
    std::string error;
    return save(path, error);
}

bool ComponentsFile::save(const std::string& path, std::string& error) const
{
    const auto fail = [&](const std::string& cause) {
        error = "Cannot save the components file " + path + ": " + cause;
        return false;
    };

    if (path.empty()) {
        return fail("the path is empty");
    }
    std::string target;
    std::string linkError;
    if (!resolveLinks(path, target, linkError)) {
        return fail(linkError);
    }
    const std::string directory = directoryOf(target);
    const std::string fileName = fileNameOf(target);
    if (fileName.empty() || fileName == "." || fileName == "..") {
        return fail("the path names a directory");
    }

    struct stat existing;
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) {
        return fail(target + " is a directory");
    }
    // Renaming over a device or a pipe would replace it with a plain file.
    if (exists && !S_ISREG(existing.st_mode)) {
        return fail(target + " is not a regular file");
    }
    const mode_t mode = exists ? (existing.st_mode & 07777) : newFileMode();

    const std::string text = renderText(components);

    TemporaryFile temporary;
    std::string pattern = directory + "/." + fileName + ".XXXXXX";
    const int fd = ::mkostemp(&pattern[0], O_CLOEXEC);
    if (fd < 0) {
        return fail("cannot create a temporary file in " + directory + ": " + describe(errno));
    }
    temporary.fd = fd;
    temporary.path = pattern;

    if (::fchmod(fd, mode) != 0) {
        return fail("cannot set the permissions of " + temporary.path + ": " + describe(errno));
    }
    if (exists && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())) {
        if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
            // Only a privileged process can hand the file back to its owner; a file that
            // becomes ours is still a good save.
        }
    }

    int errorNumber = 0;
    if (!writeAll(fd, text, errorNumber)) {
        return fail("cannot write " + temporary.path + ": " + describe(errorNumber));
    }
    // Errors of delayed writes only show here; a file that reached no disk is no save.
    if (::fsync(fd) != 0) {
        return fail("cannot flush " + temporary.path + ": " + describe(errno));
    }
    temporary.fd = -1;
    if (::close(fd) != 0) {
        return fail("cannot close " + temporary.path + ": " + describe(errno));
    }
    if (::rename(temporary.path.c_str(), target.c_str()) != 0) {
        return fail("cannot replace " + target + ": " + describe(errno));
    }
    temporary.renamed = true;

    // The new file is in place either way; syncing the directory only makes the rename
    // itself survive a crash.
    const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    error.clear();
    return true;
}
