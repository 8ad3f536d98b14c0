/*
 * Turns the check server's counters into the Prometheus text format. Each Worker block is written
 * only through its own count and open fields, and render adds up one field across every block with
 * relaxed loads, so a scrape reads a sum taken field by field while checks go on, not one frozen
 * instant. Offer counters live in a deque handed out by offerCounter while snapshots are built and
 * read by render, both under offersLock.
 */
#include "servermetrics.h"

#include <QDateTime>

namespace {

// Escapes a label value for the text format: a backslash or double quote gets a backslash in
// front, and a newline becomes the two characters \n. Every other UTF-8 byte passes through, so
// a"b comes out as a\"b.
QByteArray label(const QString& value)
{
    QByteArray out;
    for (const char c : value.toUtf8()) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

// Every outcome is counted, but only answered checks go into the latency histogram and its sum.
void ServerMetrics::Worker::count(Outcome outcome, std::uint64_t micros)
{
    outcomes[outcome].fetch_add(1, std::memory_order_relaxed);
    if (outcome != Answered) {
        return;
    }
    // Finds the first bound not below micros, so a bound counts as inside its bucket: 250 goes to
    // bucket 0, 251 to bucket 1. Anything above 5000000 ends at index 13, the extra overflow slot
    // that buckets has beyond the bounds.
    size_t bucket = 0;
    while (bucket < bucketMicros.size() && micros > bucketMicros[bucket]) {
        ++bucket;
    }
    buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    latencySumMicros.fetch_add(micros, std::memory_order_relaxed);
}

// Each block is a separate heap object, so the reference that worker() returns keeps pointing at
// the same block.
ServerMetrics::ServerMetrics(int count)
{
    for (int i = 0; i < count; ++i) {
        workers.push_back(std::make_unique<Worker>());
    }
}

std::uint64_t ServerMetrics::openConnections() const
{
    std::uint64_t n = 0;
    for (const auto& w : workers) {
        n += w->open.load(std::memory_order_relaxed);
    }
    return n;
}

// The key joins project, name and type with '/'. The same component and version always get the
// same counter, and a new version gets a new one beside the old. A deque's emplace_back leaves
// existing elements in place, so pointers that earlier snapshots hold remain valid.
std::atomic<std::uint64_t>* ServerMetrics::offerCounter(const RepositoryComponent& c)
{
    const QString component = c.project + QLatin1Char('/') + c.name + QLatin1Char('/') + c.type;
    std::lock_guard<std::mutex> guard(offersLock);
    for (Offer& o : offers) {
        if (o.component == component && o.version == c.version) {
            return &o.count;
        }
    }
    Offer& added = offers.emplace_back();
    added.component = component;
    added.version = c.version;
    return &added.count;
}

QByteArray ServerMetrics::render(qint64 snapshotLoadedMs, std::uint64_t reloads,
                                 std::uint64_t failedReloads) const
{
    // field picks one atomic out of a Worker by reference, and the lambda adds that atomic over
    // all blocks.
    const auto sum = [this](auto field) {
        std::uint64_t n = 0;
        for (const auto& w : workers) {
            n += field(*w).load(std::memory_order_relaxed);
        }
        return n;
    };
    QByteArray out;
    out += "# HELP velk_checks_total Update checks by outcome.\n"
           "# TYPE velk_checks_total counter\n";
    // The order of these names must follow the Outcome enum, since they are indexed by its values.
    static const char* const names[OutcomeCount] = {"answered", "malformed", "too_large",
                                                    "timed_out", "incomplete"};
    for (int o = 0; o < OutcomeCount; ++o) {
        out += "velk_checks_total{outcome=\"" + QByteArray(names[o]) + "\"} " +
               QByteArray::number(sum([o](Worker & w) -> auto& { return w.outcomes[o]; })) + '\n';
    }
    out += "# HELP velk_checked_components_total Queried components by what they were told.\n"
           "# TYPE velk_checked_components_total counter\n";
    out += "velk_checked_components_total{result=\"update\"} " +
           QByteArray::number(sum([](Worker & w) -> auto& { return w.updates; })) + '\n';
    out += "velk_checked_components_total{result=\"latest\"} " +
           QByteArray::number(sum([](Worker & w) -> auto& { return w.latest; })) + '\n';
    out += "velk_checked_components_total{result=\"unknown\"} " +
           QByteArray::number(sum([](Worker & w) -> auto& { return w.unknown; })) + '\n';
    out += "velk_checked_components_total{result=\"stopped\"} " +
           QByteArray::number(sum([](Worker & w) -> auto& { return w.stopped; })) + '\n';
    out += "# HELP velk_offers_total Updates offered, by component and version.\n"
           "# TYPE velk_offers_total counter\n";
    {
        std::lock_guard<std::mutex> guard(offersLock);
        for (const Offer& o : offers) {
            out += "velk_offers_total{component=\"" + label(o.component) + "\",version=\"" +
                   label(o.version) + "\"} " +
                   QByteArray::number(o.count.load(std::memory_order_relaxed)) + '\n';
        }
    }
    out += "# HELP velk_check_duration_seconds Time from accepting a check to its answer.\n"
           "# TYPE velk_check_duration_seconds histogram\n";
    // Buckets are emitted cumulatively, as the format requires. With three checks at 200 µs and
    // one at 300 µs, le 0.00025 shows 3, le 0.0005 and every later bound show 4, and the final
    // +Inf line also shows 4. That total is reused as _count.
    std::uint64_t cumulative = 0;
    for (size_t b = 0; b <= bucketMicros.size(); ++b) {
        cumulative += sum([b](Worker & w) -> auto& { return w.buckets[b]; });
        // Bounds are converted from microseconds to seconds, so 250 prints as 0.00025.
        const QByteArray le = b < bucketMicros.size()
                                  ? QByteArray::number(double(bucketMicros[b]) / 1e6, 'g', 6)
                                  : QByteArray("+Inf");
        out += "velk_check_duration_seconds_bucket{le=\"" + le + "\"} " +
               QByteArray::number(cumulative) + '\n';
    }
    // The sum is read after the buckets in a separate pass, so a check finishing in between can be
    // in one figure and not the other.
    out += "velk_check_duration_seconds_sum " +
           QByteArray::number(
               double(sum([](Worker & w) -> auto& { return w.latencySumMicros; })) / 1e6, 'f', 6) +
           '\n';
    out += "velk_check_duration_seconds_count " + QByteArray::number(cumulative) + '\n';
    out += "# HELP velk_open_check_connections Check connections open now.\n"
           "# TYPE velk_open_check_connections gauge\n"
           "velk_open_check_connections " +
           QByteArray::number(openConnections()) + '\n';
    // The age is the current time minus the load time given by the caller, in seconds with three
    // decimals.
    out += "# HELP velk_snapshot_age_seconds Time since the repository being served was read.\n"
           "# TYPE velk_snapshot_age_seconds gauge\n"
           "velk_snapshot_age_seconds " +
           QByteArray::number(double(QDateTime::currentMSecsSinceEpoch() - snapshotLoadedMs) / 1e3,
                              'f', 3) +
           '\n';
    // The reload totals come from the caller; this class does not keep them.
    out += "# HELP velk_reloads_total Repository reloads by result.\n"
           "# TYPE velk_reloads_total counter\n"
           "velk_reloads_total{result=\"ok\"} " +
           QByteArray::number(qulonglong(reloads)) +
           "\n"
           "velk_reloads_total{result=\"failed\"} " +
           QByteArray::number(qulonglong(failedReloads)) + '\n';
    return out;
}
