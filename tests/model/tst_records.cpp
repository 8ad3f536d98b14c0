#include "update.h"
#include "util.h"

#include <QtTest>

class TestRecords : public QObject
{
    Q_OBJECT
private slots:
    void componentIdJoinsWithoutSeparator()
    {
        QCOMPARE(Util::generateComponentID("ab", "c", "d"), std::string("abcd"));
        QCOMPARE(Util::generateComponentID("a", "bc", "d"), std::string("abcd"));
    }
};

QTEST_GUILESS_MAIN(TestRecords)
#include "tst_records.moc"
