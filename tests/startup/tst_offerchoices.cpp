// "Skip this version" and "Remind me later" over the runs that follow them: which offers a
// windowed, quiet or headless run still makes, for the same version, a newer one and a
// critical one.
#include "offerchoices.h"
#include "startupfixture.h"
#include "update.h"
#include "velkupdaterengine.h"

#include <QTcpServer>
#include <QtTest>

namespace {

QByteArray offerOf(const QByteArray& version, bool critical, const QByteArray& link)
{
    return "<request project=\"velk\" name=\"core\" type=\"app\"><version>" + version +
           "</version><critical>" + (critical ? "true" : "false") + "</critical><link>" + link +
           "</link></request>";
}

// A link nothing answers at: an offer that is taken fails its download at once.
QByteArray deadLink()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return QStringLiteral("http://127.0.0.1:%1/core.zip").arg(probe.serverPort()).toUtf8();
}

} // namespace

class TestOfferChoices : public QObject
{
    Q_OBJECT

private slots:
    void laterRuns_data();
    void laterRuns();
    void choiceOfACriticalOfferIsRefused();
    void choicesStayWithTheirInstallation();
};

void TestOfferChoices::laterRuns_data()
{
    QTest::addColumn<QString>("choice"); // what the user pressed in the offer of core 2
    QTest::addColumn<QString>("mode");   // the run after it
    QTest::addColumn<QByteArray>("version");
    QTest::addColumn<bool>("critical");
    QTest::addColumn<bool>("offered");

    const QStringList modes{"windowed", "quiet", "headless"};
    for (const QString& mode : modes) {
        const QByteArray m = mode.toUtf8();
        QTest::newRow(m + ": skipped version") << "skip" << mode << QByteArray("2") << false
                                               << false;
        QTest::newRow(m + ": newer than the skipped one")
            << "skip" << mode << QByteArray("3") << false << true;
        QTest::newRow(m + ": skipped version turned critical")
            << "skip" << mode << QByteArray("2") << true << true;
        // Only the runs nobody started by hand wait for the reminder.
        QTest::newRow(m + ": put off for a day")
            << "later" << mode << QByteArray("2") << false << (mode == "windowed");
        QTest::newRow(m + ": newer than the one put off")
            << "later" << mode << QByteArray("3") << false << true;
        QTest::newRow(m + ": put off, turned critical")
            << "later" << mode << QByteArray("2") << true << true;
        QTest::newRow(m + ": put off a day ago") << "later, a day ago" << mode << QByteArray("2")
                                                 << false << true;
    }
}

void TestOfferChoices::laterRuns()
{
    QFETCH(QString, choice);
    QFETCH(QString, mode);
    QFETCH(QByteArray, version);
    QFETCH(bool, critical);
    QFETCH(bool, offered);

    StartupFixture f;
    f.stateDir = f.sandbox.root() + "/state/velk-updater";
    const QByteArray link = deadLink();

    // The offer of core 2, answered in its window.
    f.answerWith(offerOf("2", false, link));
    bool kept = false;
    QString error;
    f.hooks.openFirstWindow = [&](VelkUpdaterEngine* engine, bool) {
        QVERIFY(engine->canPutOffOffer());
        if (choice == "skip") {
            kept = engine->skipOffer(&error);
        } else if (choice == "later") {
            kept = engine->postponeOffer(&error);
        } else {
            // As if pressed a day and a minute ago.
            kept = OfferChoices(f.stateDir, f.sandbox.appDir())
                       .postpone(engine->getUpdates(),
                                 QDateTime::currentDateTimeUtc().addSecs(
                                     -OfferChoices::laterSeconds - 60),
                                 &error);
        }
    };
    f.run({});
    QVERIFY2(kept, qPrintable(error));

    f.firstWindow.clear();
    f.lines.clear();
    f.hooks.openFirstWindow = [&f](VelkUpdaterEngine*, bool quiet) {
        f.firstWindow = quiet ? "download" : "changelog";
    };
    f.answerWith(offerOf(version, critical, link));
    const QStringList arguments = mode == "windowed" ? QStringList{}
                                  : mode == "quiet"  ? QStringList{"-q"}
                                                     : QStringList{"-headless"};
    const int status = f.run(arguments);

    const bool shown = mode == "headless" ? f.lines.contains("Offered: core " + version)
                                          : !f.firstWindow.isEmpty();
    QCOMPARE(shown, offered);
    if (!offered) {
        QCOMPARE(status, 0);
        if (mode != "windowed") {
            // A script's log says why nothing came, and how to have it again.
            const QStringList why = f.lines.filter("core " + version + " is not offered");
            QVERIFY2(why.size() == 1, qPrintable(f.lines.join('\n')));
            QVERIFY(why.first().contains(choice == "skip" ? "--clear-skips" : "without -q"));
        }
        if (mode != "quiet") {
            QVERIFY(f.promptLog().contains("information|Update|No updates available."));
        }
    }
}

// Neither choice exists for an offer that holds a critical update: the engine refuses to
// record one, so no later run can lose the update through it.
void TestOfferChoices::choiceOfACriticalOfferIsRefused()
{
    StartupFixture f;
    f.stateDir = f.sandbox.root() + "/state/velk-updater";
    f.answerWith(offerOf("2", true, deadLink()) +
                 "<request project=\"velk\" name=\"emoji\" type=\"plugin\"><version>5</version>"
                 "<link>http://127.0.0.1:1/e.zip</link></request>");
    bool can = true;
    bool skipped = true;
    bool postponed = true;
    f.hooks.openFirstWindow = [&](VelkUpdaterEngine* engine, bool) {
        QString error;
        can = engine->canPutOffOffer();
        skipped = engine->skipOffer(&error);
        postponed = engine->postponeOffer(&error);
    };
    f.run({});
    QVERIFY(!can);
    QVERIFY(!skipped && !postponed);
    QVERIFY(OfferChoices(f.stateDir, f.sandbox.appDir()).load().isEmpty());
}

// Choices are the installation's: another installation of the same user is offered the
// version, a damaged record holds nothing back, and clearing them offers it again.
void TestOfferChoices::choicesStayWithTheirInstallation()
{
    QTemporaryDir state;
    QTemporaryDir other;
    Sandbox sandbox;
    const OfferChoices mine(state.path(), sandbox.appDir());
    Update core("velk", "core", "app", "2", "", "", "", "", "", "", "http://x/c.zip", false, 0);
    QString error;
    QVERIFY2(mine.skip({&core}, &error), qPrintable(error));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QVERIFY(OfferChoices::holds(mine.load(), core, false, now));
    QVERIFY(!OfferChoices::holds(OfferChoices(state.path(), other.path()).load(), core, true, now));
    QCOMPARE(QFileInfo(mine.file()).permissions() & (QFile::ReadGroup | QFile::ReadOther),
             QFileDevice::Permissions());

    // A version without an order is held back only as itself.
    Update beta("velk", "core", "app", "2-beta", "", "", "", "", "", "", "", false, 0);
    QVERIFY(!OfferChoices::holds(mine.load(), beta, false, now));
    Update older("velk", "core", "app", "1.9", "", "", "", "", "", "", "", false, 0);
    QVERIFY(OfferChoices::holds(mine.load(), older, false, now));

    QFile damaged(mine.file());
    QVERIFY(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    damaged.write("velk-offer-choices 1\ninstallation elsewhere\nskip velk core app 2\n");
    damaged.close();
    QVERIFY(!OfferChoices::holds(mine.load(), core, false, now));

    QVERIFY2(mine.skip({&core}, &error), qPrintable(error));
    QVERIFY2(mine.clear(&error), qPrintable(error));
    QVERIFY(!QFile::exists(mine.file()));
    QVERIFY(!OfferChoices::holds(mine.load(), core, true, now));
}

QTEST_GUILESS_MAIN(TestOfferChoices)
#include "tst_offerchoices.moc"
