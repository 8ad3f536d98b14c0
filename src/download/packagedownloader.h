#pragma once

#include "downloadmeter.h"
#include "proxyresolver.h"
#include "transfer.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVector>

// Fetches the packages of a run into the working directory: one HEAD per package for the
// sizes, then one GET after the other, each streamed into its file. A transfer that breaks,
// stalls or crawls is resumed from the bytes already stored (Range, guarded by If-Range) a
// few times before the download fails; after a failure, retry() goes on from what is stored.
class TransferPool;

class PackageDownloader : public QObject
{
    Q_OBJECT

public:
    enum class State { Idle, Sizing, Downloading, Aborted };

    struct Limits
    {
        int stallMs = 30000;             // no byte for this long: the transfer has stalled
        int slowWindowMs = 60000;        // over this long ...
        qint64 minBytesPerSecond = 1024; // ... fewer bytes per second than this: too slow
        int resumeTries = 3;             // resumptions per package before the download fails
        int resumePauseMs = 1000;        // before the first resumption; doubles each time
        qint64 maxPackageBytes = qint64(2) * 1024 * 1024 * 1024;
        // A package of unknown length stops while this much is still free on the working
        // directory's file system; -1: 5 % of the file system, at most 256 MiB.
        qint64 keepFreeBytes = -1;
    };

    struct Package
    {
        QString name;
        QString link;
        int index = 0; // the package's place in the run, which names its archive
        // The first bytes of the archive that an earlier download stored, already in place in
        // the working directory: the download goes on behind them when the validator (the
        // ETag or Last-Modified they came with) still holds, else starts again.
        qint64 stored = 0;
        qint64 total = -1; // the whole length, as that download learnt it; -1: unknown
        QByteArray validator;
    };

    // What the download has stored of one package: all of it, or a beginning it can go on
    // from (see Package).
    struct Stored
    {
        int index = 0;
        QString path;
        bool complete = false;
        qint64 stored = 0;
        qint64 total = -1;
        QByteArray validator;
    };

    explicit PackageDownloader(QObject* parent = nullptr);
    ~PackageDownloader() override;

    void setLimits(const Limits& newLimits) { limits = newLimits; }
    const Limits& getLimits() const { return limits; }

    // The HEAD request that asks a package's size at link, through the proxy proxies choose
    // for it. A size query has no body to watch: one that hears nothing for stallMs is ended.
    static Transfer::Request sizeQuery(const QUrl& link, const ProxyResolver& proxies, int stallMs);

    // Starts the download of packages into workDir (which ends with "/") from the event loop;
    // the environment's
    // proxies apply. Does nothing while a download runs or after a cancel.
    void start(const QVector<Package>& packages, const QString& workDir,
               const ProxyResolver& proxies);
    // After a failure: fetches what is missing again, resuming a package stored in part.
    // False when there is nothing to try again (no failure, or cancelled).
    bool retry();
    // Stops the download; a package stored in part stays, as after a failure, when it can be
    // resumed.
    void abort();
    // The packages that are whole and those stored in part that a later download can go on
    // from; nothing for a package that has no file.
    QVector<Stored> storedPackages() const;

    // The pool the transfers run on; others of the run (the signatures) may share it, so that
    // they reuse its connections.
    TransferPool& transferPool() { return *pool; }

    State state() const { return current; }
    bool hasFailed() const { return failed; }

signals:
    void progress(int percent);
    void packageStarted(const QString& name);
    void finished();
    void error(const QString& text);
    void status(qint64 received, qint64 total, double bytesPerSecond);
    // The transfer of name broke (reason says how); it is resumed, try attempt of tries.
    void resuming(const QString& name, int attempt, int tries, const QString& reason);

private:
    struct Item
    {
        QString name;
        QString link;
        QString path;
        int index = 0;
        qint64 announced = -1; // Content-Length of the HEAD answer
        qint64 total = -1;     // full length as the GET answers give it
        qint64 stored = 0;     // bytes in the file, all of them the package's
        QByteArray validator;  // strong ETag, else Last-Modified; empty: cannot resume
        bool complete = false;
        int resumes = 0;
    };
    enum class Break { Lost, Stalled, Slow };

    bool prepare(const QString& workDir);
    void askSizes();
    void sizeAnswered(Transfer* finished, int index);
    void startTransfers();
    void startCurrent(bool announce);
    void sendGet();
    // Called by the transfer when the headers of its answer are in, and with each piece of
    // the body: they judge and store, and leave the reporting to getFinished().
    bool acceptHeaders();
    bool storeBody(const char* data, qint64 size);
    void getFinished();
    void watchTransfer();
    void interrupted(Break kind, const QString& cause);
    void nextPackage();
    // Counts bytes of item that are now in its file.
    void arrived(Item& item, qint64 bytes);
    // Why a package above the size bound, or (when writing) one that the free space of the
    // working directory cannot take, is refused; empty when it is not. incoming: bytes still
    // to come; -1 when unknown.
    QString boundsProblem(const Item& item, qint64 incoming, bool writing) const;
    // Whether a body of unknown length may go on: it stops while a reserve is still free.
    QString reserveProblem(const Item& item) const;
    void reportProgress();
    QString statusText(const Transfer* from, const QString& name) const;
    QString transferText(const Transfer* from, const Item& item) const;
    void fail(const QString& text, bool keepPartial);
    // The package file of item cannot be opened or written: cause says why.
    QString savingText(const Item& item, const QString& cause) const;
    void dropTransfers();
    bool writePending();
    void closeFile(bool keep);
    QString sizeText(qint64 bytes) const;

    Limits limits;
    ProxyResolver proxies;
    TransferPool* pool;
    QVector<Item> items;
    QString workDir;
    int curUpdate = 0;
    State current = State::Idle;
    bool failed = false;

    QFile file;
    // libcurl hands the body over in pieces of 16 KiB; they reach the file in larger writes.
    QByteArray pending;
    Transfer* transfer = nullptr;
    QList<Transfer*> sizing;
    bool askedRange = false;
    // Why the running transfer was stopped from inside, and whether its part is worth keeping.
    QString stopText;
    bool stopKeeps = false;
    qint64 nextSpaceCheck = 0; // a body of unknown length: the stored size of the next check
    qint64 doneBytes = 0;
    qint64 totalBytes = 0;

    QTimer watch;             // stall and speed checks while a transfer runs
    QTimer resumeTimer;       // the pause before a resumption
    QElapsedTimer sinceByte;  // since the last byte (or the request)
    QElapsedTimer slowWindow; // the current window of the speed rule
    qint64 windowBytes = 0;

    DownloadMeter meter;
};
