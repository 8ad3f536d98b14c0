#pragma once

#include "checkquery.h"
#include "repository.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Everything an answer depends on, read from the repository once and never changed after:
// the components with their answer texts already rendered, and the links built from the
// host and port the packages are served from. A check holds one snapshot from its first
// to its last byte, so a reload never mixes two repositories in one answer.
class RepositorySnapshot
{
public:
    struct Counts
    {
        int updates = 0;
        int latest = 0;
        int unknown = 0;
        int stopped = 0; // newer version held back from everyone by a rollout share of 0
    };

    // Where an offered component's counter lives; called once per component when the
    // snapshot is made. The counter must outlive the snapshot.
    using OfferCounter =
        std::function<std::atomic<std::uint64_t>*(const RepositoryComponent& component)>;

    RepositorySnapshot(const QString& repositoryDir, const QList<RepositoryComponent>& components,
                       const QString& linkHost, quint16 linkPort,
                       const OfferCounter& offerCounter = {});
    // Entries point into the component list.
    RepositorySnapshot(const RepositorySnapshot&) = delete;
    RepositorySnapshot& operator=(const RepositorySnapshot&) = delete;

    const QString& directory() const { return dir; }
    const QList<RepositoryComponent>& components() const { return list; }
    // When the repository was read, in milliseconds since the epoch.
    qint64 loadedAt() const { return loadedMs; }

    // The answer document: one "request" element per queried component, in query order.
    // summary, when given, gets " project/name/type version>offer" per component for the
    // access log, offer being the version offered, "latest", "unknown" or "stopped" (a
    // rollout share of 0 holds the newer version back).
    void answer(const std::vector<CheckQueryComponent>& queried, std::string* out,
                Counts* counts = nullptr, std::string* summary = nullptr) const;
    QString linkFor(const RepositoryComponent& component) const;

    // Where a request target lies in the repository; empty when it names nothing servable.
    // Servable are the packages the descriptions name and, beside each, its ".minisig", its
    // entry index ".index" with its ".index.minisig", and its patch file ".patch".
    QString fileForTarget(const QByteArray& target) const;

private:
    struct Entry
    {
        const RepositoryComponent* component = nullptr;
        std::string version;
        std::string offer; // the child elements of an offering "request"
        bool stopped = false; // rollout 0: answered with "noSuchUpdate" instead
        std::atomic<std::uint64_t>* offered = nullptr;
    };

    static std::string keyOf(const std::string& project, const std::string& name,
                             const std::string& type);

    QString dir;
    QList<RepositoryComponent> list;
    QString linkHost;
    quint16 linkPort;
    qint64 loadedMs;
    std::vector<Entry> entries;
    std::unordered_map<std::string, size_t> byKey;
};

using SnapshotPointer = std::shared_ptr<const RepositorySnapshot>;

// The snapshot being served. Publishing takes a lock, reading the generation does not: a
// worker takes a new snapshot only when the generation it holds is no longer the current one,
// so the path of a check costs one atomic read.
class SnapshotHolder
{
public:
    void publish(SnapshotPointer snapshot);
    SnapshotPointer current() const;
    std::uint64_t generation() const { return published.load(std::memory_order_acquire); }

private:
    mutable std::mutex lock;
    SnapshotPointer snapshot;
    std::atomic<std::uint64_t> published{0};
};
