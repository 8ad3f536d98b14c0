// velk-bench: the measuring half of scripts/bench. Each subcommand runs one measurement and
// prints its figures on one line of standard output; the script prepares the data, runs the
// references and puts the ratios in a table.
//
//   velk-bench free-port                          a free TCP port on 127.0.0.1
//   velk-bench run PROGRAM ARGS...                "SECONDS MAXRSS_KIB STATUS" of one process
//   velk-bench run-sync PROGRAM ARGS...           the same, then sync(2):
//                                                 "SECONDS MAXRSS_KIB STATUS SECONDS_WITH_SYNC"
//   velk-bench run-io PROGRAM ARGS...             "SECONDS MAXRSS_KIB STATUS READ_BYTES": the
//                                                 bytes the process and the children it waited
//                                                 for read from the disk (read_bytes of
//                                                 /proc/PID/io, as the kernel sums them up)
//   velk-bench download URL                       "SECONDS BYTES": the engine's download
//   velk-bench install WORKDIR LINK TARGETDIR     "SECONDS FILES": one package installed
//   velk-bench install-run ARCHIVE LINK APPDIR    "SECONDS SECONDS_WITH_SYNC": the engine's
//                                                 whole installation run of one package
//   velk-bench check PIECE_BYTES ROUNDS           "CPU_S WALL_S BYTES WOKEN/PIECES": check

#include "packagepaths.h"
#include "update.h"
#include "userprompt.h"
#include "velkupdatepackage.h"
#include "velkupdaterengine.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class BenchPrompt : public UserPrompt
{
public:
    void showMessage(Kind, const QString& title, const QString& text) override
    {
        std::fprintf(stderr, "velk-bench: %s: %s\n", qPrintable(title), qPrintable(text));
        shown = true;
    }
    bool askRetry(const QString& title, const QString& text) override
    {
        showMessage(Kind::Warning, title, text);
        return false;
    }
    bool shown = false;
};

RunEnvironment benchEnvironment(UserPrompt* prompt, const QString& appDir)
{
    // An "app" package goes only into a directory that holds a client program.
    QFile client(appDir + QStringLiteral("/velk"));
    if (!client.exists() && client.open(QIODevice::WriteOnly)) {
        client.write("#!/bin/sh\n");
        client.close();
        client.setPermissions(client.permissions() | QFile::ExeOwner);
    }
    RunEnvironment env;
    env.arguments = {appDir + QStringLiteral("/velk-updater"), QStringLiteral("-root"), appDir};
    env.installationDir = appDir; // what start-up reads from -root
    env.applicationDirPath = appDir;
    env.applicationFilePath = appDir + QStringLiteral("/velk-updater");
    env.homePath = appDir + QStringLiteral("/home");
    env.prompt = prompt;
    env.quit = [] {};
    env.startDetached = [](const QString&, const QStringList&) { return false; };
    return env;
}

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int freePort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        return 1;
    }
    std::printf("%u\n", server.serverPort());
    return 0;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a program to its end and reports its wall time and its peak resident memory (that of
// the process itself or of any child it waited for, whichever is larger). With Then::Sync, the
// whole system's dirty data is then written out and the time up to its end added as a fourth
// figure: what the program left to write back is part of what it costs. With Then::Reads, the
// fourth figure is the bytes it and its children read from the disk (the count behind
// /proc/PID/io's read_bytes, which wait4 reports in blocks of 512 bytes).
enum class Then { Nothing, Sync, Reads };
int runProcess(char** argv, Then then)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("velk-bench: fork");
        return 1;
    }
    if (pid == 0) {
        execvp(argv[0], argv);
        std::perror("velk-bench: exec");
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0) {
        std::perror("velk-bench: wait4");
        return 1;
    }
    const double seconds = secondsSince(start);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (then == Then::Nothing) {
        std::printf("%.3f %ld %d\n", seconds, usage.ru_maxrss, code);
        return 0;
    }
    if (then == Then::Reads) {
        std::printf("%.3f %ld %d %lld\n", seconds, usage.ru_maxrss, code,
                    static_cast<long long>(usage.ru_inblock) * 512);
        return 0;
    }
    ::sync();
    std::printf("%.3f %ld %d %.3f\n", seconds, usage.ru_maxrss, code, secondsSince(start));
    return 0;
}

int download(const QString& link)
{
    BenchPrompt prompt;
    QTemporaryDir app;
    VelkUpdaterEngine engine(benchEnvironment(&prompt, app.path()));
    engine.adoptUpdates({new Update("bench", "big", "app", "2", "", "", "", "", "", "",
                                    link.toStdString(), false, 0)});
    QElapsedTimer clock;
    bool ok = false;
    QObject::connect(&engine, &VelkUpdaterEngine::downloadFinished, [&] {
        ok = true;
        QCoreApplication::quit();
    });
    QObject::connect(&engine, &VelkUpdaterEngine::error, [](const QString& text) {
        std::fprintf(stderr, "velk-bench: download failed: %s\n", qPrintable(text));
        QCoreApplication::quit();
    });
    QTimer::singleShot(0, &engine, [&] {
        clock.start();
        engine.beginDownload();
    });
    QCoreApplication::exec();
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    QString archive;
    if (!ok || !PackagePaths::archivePath(engine.getWorkDir(), link, 0, &archive)) {
        return 1;
    }
    std::printf("%.3f %lld\n", seconds, static_cast<long long>(QFileInfo(archive).size()));
    return 0;
}

int install(const QString& workDir, const QString& link, const QString& target)
{
    BenchPrompt prompt;
    Update update("bench", "pkg", "app", "2", "", "", "", "", "", "", link.toStdString(), false, 0);
    const RunEnvironment env = benchEnvironment(&prompt, target);
    QElapsedTimer clock;
    clock.start();
    VelkUpdatePackage package(&update, env);
    QString errorText;
    QStringList fileList;
    const bool ok = package.install(workDir, errorText, fileList);
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    if (!ok || prompt.shown) {
        std::fprintf(stderr, "velk-bench: install failed %s\n", qPrintable(errorText));
        return 1;
    }
    std::printf("%.3f %lld\n", seconds, static_cast<long long>(fileList.size()));
    return 0;
}

// The engine's whole installation run of one package, as the updater runs it after a download:
// install, whatever the run does to make the result durable, the fix script of appDir and
// the clean-up of the working directory. Then sync(2), so that the second figure ends with
// everything on disk however the run went about it.
int installRun(const QString& archive, const QString& link, const QString& appDir)
{
    BenchPrompt prompt;
    VelkUpdaterEngine engine(benchEnvironment(&prompt, appDir));
    engine.adoptUpdates({new Update("bench", "pkg", "app", "2", "", "", "", "", "", "",
                                    link.toStdString(), false, 0)});
    QString downloaded;
    // A second name, not a copy: the archive stays in the page cache as the script left it.
    if (!PackagePaths::archivePath(engine.getWorkDir(), link, 0, &downloaded) ||
        !QDir().mkpath(QFileInfo(downloaded).absolutePath()) ||
        ::link(QFile::encodeName(archive).constData(), QFile::encodeName(downloaded).constData()) !=
            0) {
        std::fprintf(stderr, "velk-bench: cannot place %s in the working directory\n",
                     qPrintable(archive));
        return 1;
    }
    bool finished = false;
    QObject::connect(&engine, &VelkUpdaterEngine::installFinished, [&] {
        finished = true;
        QCoreApplication::quit();
    });
    const auto start = std::chrono::steady_clock::now();
    QTimer::singleShot(0, &engine, [&] { engine.installUpdates(); });
    QCoreApplication::exec();
    const double seconds = secondsSince(start);
    ::sync();
    const double withSync = secondsSince(start);
    if (!finished || !engine.isInstallSucceeded() || prompt.shown) {
        std::fprintf(stderr, "velk-bench: the installation run failed\n");
        return 1;
    }
    std::printf("%.3f %.3f\n", seconds, withSync);
    return 0;
}

// The state letter of a thread of this process ('R' running, 'S' sleeping, ...).
char threadState(long tid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/stat", tid);
    FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        return '?';
    }
    char buffer[512];
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    buffer[n] = '\0';
    const char* close = std::strrchr(buffer, ')');
    return close != nullptr && close[1] == ' ' ? close[2] : '?';
}

// Waits until the checking thread has taken the last piece and sleeps again, so that every
// piece reaches the check as a read of its own, as on a slow line.
// Returns false when the thread was not seen to wake for the piece.
bool waitForReader(long tid)
{
    const auto pause = std::chrono::microseconds(20);
    bool woke = threadState(tid) != 'S';
    for (int i = 0; i < 100 && !woke; ++i) {
        std::this_thread::sleep_for(pause); // not yet woken by the piece
        woke = threadState(tid) != 'S';
    }
    for (int i = 0; i < 500000 && threadState(tid) != 'S'; ++i) {
        std::this_thread::sleep_for(pause);
    }
    return woke;
}

QByteArray bigAnswer(int requests, int targetBytes)
{
    QByteArray out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<updates>\n";
    const int per = targetBytes / requests;
    for (int i = 0; i < requests; ++i) {
        QByteArray element =
            "<request project=\"velk\" name=\"component" + QByteArray::number(i) +
            "\" type=\"plugin\"><version>1.0." + QByteArray::number(i) +
            "</version><description>Component number " + QByteArray::number(i) +
            "</description><copyrights>(c) Velk</copyrights><author>Velk team</author>"
            "<webpage>http://velk.invalid/</webpage><email>team@velk.invalid</email>"
            "<changelog>";
        const QByteArray tail = "</changelog><link>http://127.0.0.1/c" + QByteArray::number(i) +
                                ".zip</link><critical>false</critical><timestamp>" +
                                QByteArray::number(i) + "</timestamp></request>\n";
        const int pad = qMax(0, per - static_cast<int>(element.size() + tail.size()));
        element += QByteArray(pad, 'x') + tail;
        out += element;
    }
    out += "</updates>\n";
    return out;
}

// Answers each connection's query with the document, in pieces of pieceBytes (0 = whole).
class AnswerServer
{
public:
    AnswerServer(QByteArray document, int pieceBytes, long readerTid)
        : document(std::move(document)), pieceBytes(pieceBytes), readerTid(readerTid)
    {
    }

    quint16 start()
    {
        worker = std::thread([this] { serve(); });
        while (port.load() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return static_cast<quint16>(port.load());
    }

    void stop()
    {
        stopping = true;
        worker.join();
    }

private:
    void serve()
    {
        QTcpServer server;
        if (!server.listen(QHostAddress::LocalHost, 0)) {
            port = -1;
            return;
        }
        port = server.serverPort();
        while (!stopping) {
            if (!server.waitForNewConnection(100)) {
                continue;
            }
            std::unique_ptr<QTcpSocket> socket(server.nextPendingConnection());
            QByteArray query;
            while (!query.contains("</s>") && socket->waitForReadyRead(30000)) {
                query += socket->readAll();
            }
            if (pieceBytes <= 0) {
                socket->write(document);
                while (socket->bytesToWrite() > 0 && socket->waitForBytesWritten(30000)) {
                }
            } else {
                for (int at = 0; at < document.size(); at += pieceBytes) {
                    socket->write(document.constData() + at,
                                  qMin(pieceBytes, int(document.size()) - at));
                    while (socket->bytesToWrite() > 0 && socket->waitForBytesWritten(30000)) {
                    }
                    ++pieces;
                    if (waitForReader(readerTid)) {
                        ++paced;
                    }
                }
            }
            socket->waitForDisconnected(30000);
        }
    }

    QByteArray document;
    int pieceBytes;
    long readerTid;

public:
    std::atomic<int> pieces{0};
    std::atomic<int> paced{0};

private:
    std::atomic<int> port{0};
    std::atomic<bool> stopping{false};
    std::thread worker;
};

int check(int pieceBytes, int rounds)
{
    // As many offers as an answer may hold.
    const int requests = 1000;
    const QByteArray document = bigAnswer(requests, 2 * 1024 * 1024);
    QTemporaryDir app;
    {
        QFile client(app.filePath(QStringLiteral("velk")));
        if (!client.open(QIODevice::WriteOnly)) {
            return 1;
        }
        client.write("#!/bin/sh\necho '<s><update></update></s>'\n");
        client.close();
        client.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    AnswerServer server(document, pieceBytes, static_cast<long>(syscall(SYS_gettid)));
    const quint16 port = server.start();
    double bestCpu = 1e9;
    double bestWall = 1e9;
    BenchPrompt prompt;
    for (int i = 0; i < rounds; ++i) {
        auto engine = std::make_unique<VelkUpdaterEngine>(benchEnvironment(&prompt, app.path()));
        engine->setServer(QStringLiteral("127.0.0.1"), port);
        QElapsedTimer wall;
        wall.start();
        const double cpu0 = threadCpuSeconds();
        const bool ok = engine->checkUpdates();
        const double cpu = threadCpuSeconds() - cpu0;
        const double seconds = static_cast<double>(wall.nsecsElapsed()) / 1e9;
        if (!ok || engine->getUpdates().size() != requests) {
            std::fprintf(stderr, "velk-bench: the check read %d of %d updates\n",
                         static_cast<int>(engine->getUpdates().size()), requests);
            server.stop();
            return 1;
        }
        bestCpu = qMin(bestCpu, cpu);
        bestWall = qMin(bestWall, seconds);
    }
    server.stop();
    // The last field tells how many pieces the check was seen to wake up for.
    std::printf("%.4f %.4f %lld %d/%d\n", bestCpu, bestWall,
                static_cast<long long>(document.size()), server.paced.load(), server.pieces.load());
    return 0;
}

int usage()
{
    std::fputs("usage: velk-bench free-port | run PROGRAM ARGS... | run-sync PROGRAM ARGS... |\n"
               "       run-io PROGRAM ARGS... |\n"
               "       download URL | install WORKDIR LINK TARGETDIR |\n"
               "       install-run ARCHIVE LINK APPDIR | check PIECE_BYTES ROUNDS\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    // Before any Qt object exists in this process.
    if (argc >= 3 && std::strcmp(argv[1], "run") == 0) {
        return runProcess(argv + 2, Then::Nothing);
    }
    if (argc >= 3 && std::strcmp(argv[1], "run-sync") == 0) {
        return runProcess(argv + 2, Then::Sync);
    }
    if (argc >= 3 && std::strcmp(argv[1], "run-io") == 0) {
        return runProcess(argv + 2, Then::Reads);
    }
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString command = args.value(0);
    if (command == QLatin1String("free-port") && args.size() == 1) {
        return freePort();
    }
    if (command == QLatin1String("download") && args.size() == 2) {
        return download(args[1]);
    }
    if (command == QLatin1String("install") && args.size() == 4) {
        return install(args[1], args[2], args[3]);
    }
    if (command == QLatin1String("install-run") && args.size() == 4) {
        return installRun(args[1], args[2], args[3]);
    }
    if (command == QLatin1String("check") && args.size() == 3) {
        return check(args[1].toInt(), args[2].toInt());
    }
    return usage();
}
