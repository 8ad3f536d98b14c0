#include "blockwriter.h"

#include <QtTest>

#include <thread>
#include <vector>

namespace {

constexpr size_t blockBytes = 4096;
constexpr int blockCount = 4;

// The bytes of the index-th block handed over: its length varies, its content names it, so that
// a block overwritten before it was written, or written twice, or out of order, shows.
QByteArray blockContent(int index)
{
    const int length = 1 + (index * 1237) % int(blockBytes);
    QByteArray bytes(length, char('A' + index % 26));
    const QByteArray name = QByteArray::number(index);
    return bytes.replace(0, qMin(name.size(), bytes.size()), name.left(bytes.size()));
}

// Takes blocks and refuses the one at refuseAt (-1: none) with a cause of its own.
class RecordingSink final : public EntrySink
{
public:
    explicit RecordingSink(int refuseAt) : refuseAt(refuseAt) {}
    bool write(const char* data, size_t count, QString* errorText) override
    {
        if (int(blocks.size()) == refuseAt) {
            *errorText = QStringLiteral("no space left");
            ++refusals;
            return false;
        }
        blocks.emplace_back(data, qsizetype(count));
        // Gives the other side a chance to run ahead, so that it has to wait for its blocks.
        std::this_thread::yield();
        return true;
    }
    std::vector<QByteArray> blocks;
    int refusals = 0;

private:
    int refuseAt;
};

} // namespace

class TestBlockWriter : public QObject
{
    Q_OBJECT

private slots:
    void blocksArriveWholeAndInOrder_data();
    void blocksArriveWholeAndInOrder();
    void abandonedWriterWritesAPrefix();
};

void TestBlockWriter::blocksArriveWholeAndInOrder_data()
{
    QTest::addColumn<bool>("threaded");
    QTest::addColumn<int>("blocks");
    QTest::addColumn<int>("refuseAt"); // -1: the sink takes everything

    for (const bool threaded : {false, true}) {
        const char* how = threaded ? "on a thread" : "in line";
        QTest::addRow("%s, many blocks", how) << threaded << 200 << -1;
        QTest::addRow("%s, fewer blocks than the queue holds", how) << threaded << 2 << -1;
        QTest::addRow("%s, nothing", how) << threaded << 0 << -1;
        QTest::addRow("%s, first block refused", how) << threaded << 200 << 0;
        QTest::addRow("%s, a middle block refused", how) << threaded << 200 << 57;
        QTest::addRow("%s, last block refused", how) << threaded << 200 << 199;
    }
}

void TestBlockWriter::blocksArriveWholeAndInOrder()
{
    QFETCH(bool, threaded);
    QFETCH(int, blocks);
    QFETCH(int, refuseAt);

    std::vector<char> memory(blockBytes * blockCount);
    RecordingSink sink(refuseAt);
    BlockWriter writer(sink, memory.data(), blockBytes, blockCount, threaded);
    QCOMPARE(writer.blockBytes(), blockBytes);
    int handed = 0;
    for (; handed < blocks; ++handed) {
        char* block = writer.next();
        if (block == nullptr) {
            break;
        }
        QVERIFY(block >= memory.data() && block + blockBytes <= memory.data() + memory.size());
        const QByteArray content = blockContent(handed);
        std::memcpy(block, content.constData(), size_t(content.size()));
        writer.hand(size_t(content.size()));
    }
    QString errorText = QStringLiteral("unchanged");
    const bool written = writer.finish(&errorText);

    const int expected = refuseAt < 0 ? blocks : refuseAt;
    QCOMPARE(written, refuseAt < 0);
    QCOMPARE(errorText,
             refuseAt < 0 ? QStringLiteral("unchanged") : QStringLiteral("no space left"));
    // Nothing after the refused block reaches the sink, and the producer is told to stop.
    QCOMPARE(int(sink.blocks.size()), expected);
    QCOMPARE(sink.refusals, refuseAt < 0 ? 0 : 1);
    QVERIFY(handed <= (refuseAt < 0 ? blocks : refuseAt + blockCount));
    for (int i = 0; i < expected; ++i) {
        QCOMPARE(sink.blocks.at(size_t(i)), blockContent(i));
    }
}

void TestBlockWriter::abandonedWriterWritesAPrefix()
{
    std::vector<char> memory(blockBytes * blockCount);
    RecordingSink sink(-1);
    {
        BlockWriter writer(sink, memory.data(), blockBytes, blockCount, true);
        for (int i = 0; i < 50; ++i) {
            char* block = writer.next();
            QVERIFY(block != nullptr);
            const QByteArray content = blockContent(i);
            std::memcpy(block, content.constData(), size_t(content.size()));
            writer.hand(size_t(content.size()));
        }
        // Given up without finish: the writer stops, whatever it had not written yet is dropped.
    }
    QVERIFY(sink.blocks.size() <= 50);
    for (size_t i = 0; i < sink.blocks.size(); ++i) {
        QCOMPARE(sink.blocks.at(i), blockContent(int(i)));
    }
}

QTEST_GUILESS_MAIN(TestBlockWriter)
#include "tst_blockwriter.moc"
