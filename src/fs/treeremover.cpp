#include "treeremover.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One directory of the tree. It is removed once it has been listed (its files removed, its
// subdirectories queued) and every subdirectory has been removed; pending counts what it
// still waits for.
struct Node
{
    int parent = -1;
    QByteArray path; // relative to the top; empty for the top itself
    int pending = 1; // its own listing, then one per subdirectory
};

class Removal
{
public:
    explicit Removal(int top) : top(top) { nodes.push_back(Node{}); }

    // Helpers are started as directories wait with no thread free for them, up to workers in
    // all: a tree of a few directories costs no threads.
    void run(int workers)
    {
        maxHelpers = workers - 1;
        queue.push_back(0);
        work();
        for (std::thread& helper : helpers) {
            helper.join();
        }
    }

    QString failure; // the first one; guarded by lock until run() returns

private:
    void work()
    {
        std::unique_lock<std::mutex> locker(lock);
        for (;;) {
            ++waiting;
            wake.wait(locker, [this] { return done || !queue.empty(); });
            --waiting;
            if (queue.empty()) {
                return;
            }
            const int index = queue.front();
            queue.pop_front();
            const QByteArray path = nodes[size_t(index)].path;
            locker.unlock();
            list(index, path);
            locker.lock();
            release(index, locker);
        }
    }

    // Removes every entry of the directory but its subdirectories, which are queued.
    void list(int index, const QByteArray& path)
    {
        // O_NOFOLLOW: a directory swapped for a link since it was seen is not entered.
        const int fd = path.isEmpty() ? ::dup(top)
                                      : ::openat(top, path.constData(),
                                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
        if (dir == nullptr) {
            fail(path);
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const char* name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
                continue;
            }
            bool isDir = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat st;
                isDir = ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            }
            const QByteArray child = path.isEmpty() ? QByteArray(name) : path + '/' + name;
            if (!isDir) {
                if (::unlinkat(fd, name, 0) != 0 && errno != ENOENT) {
                    fail(child);
                }
                continue;
            }
            std::lock_guard<std::mutex> locker(lock);
            nodes.push_back(Node{index, child, 1});
            ++nodes[size_t(index)].pending;
            queue.push_back(int(nodes.size()) - 1);
            if (waiting == 0 && int(helpers.size()) < maxHelpers) {
                addHelper();
            }
            wake.notify_one();
        }
        ::closedir(dir);
    }

    // One thing the directory waited for is over; when it was the last, the directory goes,
    // and its parent waits for one thing less. Called with the lock held.
    void release(int index, std::unique_lock<std::mutex>& locker)
    {
        while (--nodes[size_t(index)].pending == 0) {
            const Node node = nodes[size_t(index)];
            if (node.parent < 0) {
                done = true;
                wake.notify_all();
                return;
            }
            locker.unlock();
            if (::unlinkat(top, node.path.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                fail(node.path);
            }
            locker.lock();
            index = node.parent;
        }
    }

    // Called with the lock held.
    void addHelper()
    {
        try {
            helpers.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            maxHelpers = int(helpers.size()); // the threads there are get the work done
        }
    }

    void fail(const QByteArray& path)
    {
        const int cause = errno;
        std::lock_guard<std::mutex> locker(lock);
        if (failure.isEmpty()) {
            failure = QStringLiteral("%1 (%2)").arg(QFile::decodeName(path),
                                                    QString::fromLocal8Bit(std::strerror(cause)));
        }
    }

    const int top;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Node> nodes; // a deque keeps every node in place while more are added
    std::deque<int> queue;  // directories waiting to be listed
    bool done = false;
    std::vector<std::thread> helpers;
    int maxHelpers = 0;
    int waiting = 0; // threads waiting for a directory
};

} // namespace

bool TreeRemover::clearBelow(const QString& dir, int workers, QString* errorText)
{
    // An empty path would name the current directory.
    if (dir.isEmpty()) {
        return true;
    }
    const QString clean = QDir::cleanPath(dir);
    const int top = ::open(QFile::encodeName(clean).constData(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0) {
        return true; // a link, not a directory, or gone: nothing of ours below it
    }
    Removal removal(top);
    removal.run(qMax(1, workers));
    ::close(top);
    if (removal.failure.isEmpty()) {
        return true;
    }
    if (errorText != nullptr) {
        *errorText = clean + QLatin1Char('/') + removal.failure;
    }
    return false;
}
