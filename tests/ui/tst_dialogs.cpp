/*
 * Qt Test suite that drives the updater's four windows (offer with changelog, download, install,
 * summary), the windowed retry prompt and two text formatters, using a sandbox, a recording prompt
 * and a local HTTP test server. Most tests build an engine, hand it updates with adoptUpdates,
 * create a dialog with a bare new and never keep the pointer. They then find the window again by
 * object name among the visible top-level widgets through window() and child(). Waiting is done
 * with QTRY_ macros, QPointer nulling, or 10 ms polling timers that act on modal message boxes
 * from inside their own event loops. cleanup() closes every top-level widget and flushes deferred
 * deletes after each test, so a later lookup by name cannot find a leftover window.
 */
#include "../install/packagemaker.h"
#include "downloadcost.h"
#include "httptestserver.h"
#include "installedversions.h"
#include "offerchoices.h"
#include "recordingprompt.h"
#include "sandbox.h"
#include "update.h"
#include "velkchangelogdialog.h"
#include "velkdownloaddialog.h"
#include "velkform.h"
#include "velkinstalldialog.h"
#include "velkresources.h"
#include "velksummarydialog.h"
#include "velkupdaterengine.h"
#include "windowedprompt.h"

#include <QApplication>
#include <QFileInfo>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QTranslator>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// The visible top-level window with this object name, if any.
QWidget* window(const char* name)
{
    // Only visible widgets match, so a window that has been closed but not yet deleted is skipped;
    // with two visible windows of the same name the first in topLevelWidgets() order wins.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == QLatin1String(name) && widget->isVisible()) {
            return widget;
        }
    }
    // Callers check this null with QVERIFY before using the window, except where child() is
    // dereferenced directly.
    return nullptr;
}

// Looks up a descendant of type T by object name inside the named visible window; yields nullptr
// both when the window is not shown and when no such child exists.
template <typename T> T* child(const char* windowName, const char* name)
{
    QWidget* w = window(windowName);
    return w == nullptr ? nullptr : w->findChild<T*>(QLatin1String(name));
}

// Every update made here has project "velk" and type "app" and is not critical; only tests that
// pass http.url(...) as the link reach HttpTestServer, the default link is not served by it.
Update* offered(const std::string& name, const std::string& version, const std::string& description,
                const std::string& changelog,
                const std::string& link = "http://127.0.0.1:1/none.zip")
{
    // Arguments in order: project, name, type, version, description, four empty strings,
    // changelog, link, the critical flag (false) and 0.
    return new Update("velk", name, "app", version, description, "", "", "", "", changelog, link,
                      false, 0);
}

// Counts the paint events of the widgets it watches while counting is on.
class PaintCounter : public QObject
{
public:
    // Must be assigned before the filter sees a paint event: calling an empty std::function throws
    // std::bad_function_call.
    std::function<bool()> counting;
    // Incremented once per paint event that arrives while counting() returns true.
    int paints = 0;

protected:
    // Returns the base class result, false, so the watched widget still receives and handles every
    // event; the filter only observes.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The predicate is evaluated only for paint events, because && short-circuits on the type
        // test first.
        if (event->type() == QEvent::Paint && counting()) {
            ++paints;
        }
        return QObject::eventFilter(watched, event);
    }
};

// Members are constructed in declaration order and destroyed in reverse, so the sandbox and the
// prompt exist before the engine that is built from them and outlive it.
struct Fixture
{
    Sandbox sandbox;
    RecordingPrompt prompt;
    std::unique_ptr<VelkUpdaterEngine> engine;

    // The engine is built in the body because its environment comes from the sandbox and carries a
    // pointer to prompt; the prompt receives what the engine asks or tells.
    Fixture() { engine = std::make_unique<VelkUpdaterEngine>(sandbox.environment(&prompt)); }

    // Runs the installation of packages (already "downloaded") without any window.
    void install(const QList<PackageRecipe>& packages)
    {
        // Each recipe yields an Update and writes its package into the engine's work directory
        // under its position in the list, so the engine finds the files as if downloaded; an empty
        // list adopts no updates at all.
        QVector<Update*> updates;
        for (const PackageRecipe& package : packages) {
            // The index is read before the append: the first recipe is written as 0, the second as
            // 1, matching its slot in updates.
            const int index = int(updates.size());
            updates << package.makeUpdate();
            package.writeIntoWorkDir(engine->getWorkDir(), index);
        }
        // Adopting only after every package file is written means the engine never holds an update
        // whose file is absent.
        engine->adoptUpdates(updates);
    }
};

} // namespace

// Lets QTest::addColumn<QVector<DownloadCost>> and QFETCH store and read the vector through
// QVariant in offerSizeText.
Q_DECLARE_METATYPE(QVector<DownloadCost>)

class TestDialogs : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the first test so the .ui forms, icons and catalogues under ":/" can be
    // loaded.
    void initTestCase() { initVelkResources(); }

    // QtTest calls this after every test function and after every data row.
    void cleanup()
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            // Closing each window triggers the same handling a user's close would, including
            // whatever the dialog does on close.
            widget->close();
        }
        // Deferred deletions are delivered explicitly because no event loop runs between tests;
        // the second pass delivers deletions posted while the first pass was deleting objects.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Each row gives a .ui resource, the expected object name of its top-level widget, its size,
    // whether its width is fixed, and the children it must hold.
    void formsCarryTheirWidgets_data()
    {
        QTest::addColumn<QString>("resource");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("fixedWidth");
        QTest::addColumn<QStringList>("children"); // "Class name"

        QTest::newRow("changelog") << ":/res/Changelog.ui"
                                   << "Updater_Changelog_MainWindow" << QSize(450, 218) << true
                                   << QStringList{"QLabel label",
                                                  "QLabel label_2",
                                                  "QLabel label_3",
                                                  "QFrame frame",
                                                  "QPushButton Updater_Changelog_ViewChangelog",
                                                  "QPushButton Updater_Changelog_DownloadNow",
                                                  "QPushButton Updater_Changelog_DownloadLater",
                                                  "QPlainTextEdit Updater_Changelog_Details"};
        QTest::newRow("download") << ":/res/Download.ui"
                                  << "Updater_Download_MainWindow" << QSize(450, 189) << true
                                  << QStringList{"QLabel label",
                                                 "QLabel label_2",
                                                 "QFrame frame",
                                                 "QLabel Updater_Download_ProgressText",
                                                 "QProgressBar Updater_Download_Progress",
                                                 "QLabel Updater_Download_Status",
                                                 "QPushButton Updater_Download_Cancel"};
        QTest::newRow("install") << ":/res/Install.ui"
                                 << "Updater_Install_MainWindow" << QSize(450, 158) << true
                                 << QStringList{"QLabel label", "QLabel label_2", "QFrame frame",
                                                "QLabel Updater_Install_ProgressText",
                                                "QProgressBar Updater_Install_Progress"};
        // The summary is the one form without fixedWidth, so only its 400x222 size is checked, not
        // width limits.
        QTest::newRow("summary") << ":/res/Summary.ui"
                                 << "Updater_Summary_MainWindow" << QSize(400, 222) << false
                                 << QStringList{"QLabel label",
                                                "QLabel Updater_Summary_Status",
                                                "QLabel Updater_Summary_Instruction",
                                                "QPushButton Updater_Summary_ViewDetails",
                                                "QPushButton Updater_Summary_Restart",
                                                "QPlainTextEdit Updater_Summary_Details"};
    }

    // Loads each form directly, without a dialog or engine, and checks the properties the dialogs
    // rely on to find and size their widgets.
    void formsCarryTheirWidgets()
    {
        QFETCH(QString, resource);
        QFETCH(QString, name);
        QFETCH(QSize, size);
        QFETCH(bool, fixedWidth);
        QFETCH(QStringList, children);

        // The unique_ptr deletes the form at the end of the test; it is never shown, so window()
        // and cleanup do not see it.
        std::unique_ptr<QWidget> form(VelkForm::load(resource));
        QCOMPARE(form->objectName(), name);
        QCOMPARE(form->windowTitle(), QStringLiteral("Update"));
        QVERIFY(!form->windowIcon().isNull());
        QCOMPARE(form->size(), size);
        QVERIFY(form->layout() != nullptr);
        if (fixedWidth) {
            QCOMPARE(form->minimumWidth(), 450);
            QCOMPARE(form->maximumWidth(), 450);
            // Width is locked at 450 while height is unbounded, so the form can grow downwards
            // when a hidden details box is shown.
            QCOMPARE(form->maximumHeight(), QWIDGETSIZE_MAX);
        }
        for (const QString& entry : children) {
            // The entry "QPushButton Updater_Changelog_DownloadNow" gives class "QPushButton"
            // (section 0) and object name "Updater_Changelog_DownloadNow" (section 1).
            const QString className = entry.section(QLatin1Char(' '), 0, 0);
            const QString objectName = entry.section(QLatin1Char(' '), 1, 1);
            QWidget* widget = form->findChild<QWidget*>(objectName);
            QVERIFY2(widget != nullptr, qPrintable(objectName));
            // The exact class name is compared, so a subclass or a different widget type under the
            // same name fails here.
            QCOMPARE(widget->metaObject()->className(), qPrintable(className));
        }
        // Every form has an icon label named "label" whose pixmap is set and whose horizontal
        // policy is Fixed.
        const QLabel* icon = form->findChild<QLabel*>(QStringLiteral("label"));
        QVERIFY(!icon->pixmap().isNull());
        QCOMPARE(icon->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    }

    // Each entry is split on '|' into description, version and changelog; blocks for several
    // updates are joined by one empty line.
    void changelogListsEveryUpdate_data()
    {
        QTest::addColumn<QStringList>("descriptions"); // description|version|changelog
        QTest::addColumn<QString>("expected");

        QTest::newRow("one") << QStringList{"Core|2.0|Faster start"}
                             << "Core\nChanges in version 2.0\nFaster start";
        QTest::newRow("two, multi-line changelog")
            << QStringList{"Core|2.0|- one\n- two", "Emoticons|1.1|New set"}
            << "Core\nChanges in version 2.0\n- one\n- two\n\nEmoticons\nChanges in version "
               "1.1\nNew set";
        QTest::newRow("non-ASCII") << QStringList{"Rdzeń|2.0 β|Poprawki błędów, żółć"}
                                   << "Rdzeń\nChanges in version 2.0 β\nPoprawki błędów, żółć";
        // "||" splits into three empty strings; the frame text is still produced: an empty
        // description line, "Changes in version " with its trailing space, and an empty changelog
        // line.
        QTest::newRow("empty texts") << QStringList{"||"} << "\nChanges in version \n";
    }

    void changelogListsEveryUpdate()
    {
        QFETCH(QStringList, descriptions);
        QFETCH(QString, expected);
        Fixture f;
        QVector<Update*> updates;
        for (const QString& line : descriptions) {
            // The parts are passed to offered() as version (1), description (0) and changelog (2);
            // every update gets the name "x".
            const QStringList parts = line.split(QLatin1Char('|'));
            updates << offered("x", parts.at(1).toStdString(), parts.at(0).toStdString(),
                               parts.at(2).toStdString());
        }
        f.engine->adoptUpdates(updates);

        // The dialog shows itself from its constructor; the test finds its window by name, and
        // cleanup closes and deletes it.
        new VelkChangelogDialog(f.engine.get());

        auto* details =
            child<QPlainTextEdit>("Updater_Changelog_MainWindow", "Updater_Changelog_Details");
        QVERIFY(details != nullptr);
        QCOMPARE(details->toPlainText(), expected);
        // The changelog box is for reading only.
        QVERIFY(details->isReadOnly());
    }

    void changelogLinkShowsAndHidesText()
    {
        Fixture f;
        f.engine->adoptUpdates({offered("core", "2.0", "Core", "Many\nlines\nof\nchanges")});
        new VelkChangelogDialog(f.engine.get());
        QWidget* form = window("Updater_Changelog_MainWindow");
        QVERIFY(form != nullptr);
        auto* link =
            form->findChild<QPushButton*>(QStringLiteral("Updater_Changelog_ViewChangelog"));
        auto* details =
            form->findChild<QPlainTextEdit*>(QStringLiteral("Updater_Changelog_Details"));
        // Taken while the changelog is hidden, so the final check can demand the exact same height
        // back.
        const int closedHeight = form->height();
        QVERIFY(!details->isVisible());
        QCOMPARE(link->text(), QStringLiteral("Show changelog"));

        link->click();
        QVERIFY(details->isVisible());
        QCOMPARE(link->text(), QStringLiteral("Hide changelog"));
        QVERIFY(form->height() > closedHeight);
        // Opening the changelog grows the window only in height; the 450-pixel width stays.
        QCOMPARE(form->width(), 450);

        // More room, as a maximised window has, goes to the changelog.
        const int openHeight = form->height();
        const int detailsHeight = details->height();
        // Resizing and activating the layout synchronously applies the new geometry before the
        // check, without an event loop turn.
        form->resize(form->width(), openHeight + 200);
        form->layout()->activate();
        // All 200 extra pixels must land in the changelog box: with height 300 before, it must be
        // 500 after, so no other widget takes a share of the stretch.
        QCOMPARE(details->height(), detailsHeight + 200);

        link->click();
        QVERIFY(!details->isVisible());
        QCOMPARE(link->text(), QStringLiteral("Show changelog"));
        // Hiding gives the room back exactly, not merely shrinking somewhat.
        QCOMPARE(form->height(), closedHeight);
    }

    // Enter takes the focused button, or "Download now"; Esc is "Download later".
    void offerKeys_data()
    {
        QTest::addColumn<int>("key");
        // An empty focus string leaves the focus where the window put it when opened.
        QTest::addColumn<QString>("focus"); // the button with the focus; empty: as opened
        QTest::addColumn<bool>("downloads");
        QTest::newRow("Enter") << int(Qt::Key_Return) << "" << true;
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << "" << true;
        QTest::newRow("Enter on Download later")
            << int(Qt::Key_Return) << "Updater_Changelog_DownloadLater" << false;
        QTest::newRow("Esc") << int(Qt::Key_Escape) << "" << false;
        QTest::newRow("Esc with Download now focused")
            << int(Qt::Key_Escape) << "Updater_Changelog_DownloadNow" << false;
    }

    // The server is declared before the fixture, so the engine is destroyed while the server still
    // exists.
    void offerKeys()
    {
        QFETCH(int, key);
        QFETCH(QString, focus);
        QFETCH(bool, downloads);
        HttpTestServer http;
        QVERIFY(http.listen());
        // Holding keeps requests unanswered, so a started download cannot finish and open further
        // windows while the outcome is checked.
        http.setHolding(true);
        Fixture f;
        f.engine->adoptUpdates({offered("core", "2.0", "Core", "",
                                        http.url(QStringLiteral("/core.zip")).toStdString())});
        // A QPointer becomes null when the dialog object is deleted, so the wait below detects
        // deletion and not just hiding.
        QPointer<VelkChangelogDialog> dialog = new VelkChangelogDialog(f.engine.get());
        QWidget* form = window("Updater_Changelog_MainWindow");
        QVERIFY(form != nullptr);
        if (!focus.isEmpty()) {
            form->findChild<QPushButton*>(focus)->setFocus();
        }
        // QTest::keyClick needs a target widget; when nothing holds the focus the form itself
        // receives the key.
        QWidget* receiver = form->focusWidget() != nullptr ? form->focusWidget() : form;

        QTest::keyClick(receiver, Qt::Key(key));

        // Waits, running the event loop, until the offer dialog is deleted, whichever key was
        // pressed.
        QTRY_VERIFY(dialog.isNull());
        QVERIFY(window("Updater_Changelog_MainWindow") == nullptr);
        // The download window is up exactly in the rows that expect a download.
        QCOMPARE(window("Updater_Download_MainWindow") != nullptr, downloads);
    }

    // Before anything is downloaded the offer says that packages go unverified, and, in
    // plain words, that the client cannot be updated by an updater the client did not start
    // (then "Download now" is off: the download would only be refused).
    void offerWarnsBeforeDownload_data()
    {
        QTest::addColumn<bool>("keyFile");
        QTest::addColumn<bool>("root");
        QTest::addColumn<int>("notes");
        QTest::addColumn<bool>("canDownload");
        QTest::newRow("key file, started by the client") << true << true << 0 << true;
        QTest::newRow("no key file") << false << true << 1 << true;
        QTest::newRow("not started by the client") << true << false << 1 << false;
        QTest::newRow("neither") << false << false << 2 << false;
    }

    // Builds its own environment instead of Fixture because the environment has to be changed
    // before the engine is constructed from it.
    void offerWarnsBeforeDownload()
    {
        QFETCH(bool, keyFile);
        QFETCH(bool, root);
        QFETCH(int, notes);
        QFETCH(bool, canDownload);
        Sandbox sandbox;
        RecordingPrompt prompt;
        RunEnvironment env = sandbox.environment(&prompt);
        if (!root) {
            // Without the row's root flag the updater is run with only its own path as argument
            // and no installation directory, the case the data row calls not started by the
            // client.
            env.arguments = QStringList{env.applicationFilePath};
            env.installationDir.clear();
        }
        if (keyFile) {
            // Only the presence of the key file matters here; its contents are a placeholder.
            sandbox.writeAppFile(QStringLiteral("velk-update.pub"), "key");
        }
        VelkUpdaterEngine engine(env);
        // The second update is built directly because offered() always sets type "app" and this
        // one is a plugin.
        engine.adoptUpdates({offered("core", "2.0", "Core", ""),
                             new Update("velk", "smileys", "plugin", "1.1", "Smileys", "", "", "",
                                        "", "", "http://127.0.0.1:1/smileys.zip", false, 0)});
        new VelkChangelogDialog(&engine);
        QWidget* form = window("Updater_Changelog_MainWindow");
        QVERIFY(form != nullptr);

        auto* warning = form->findChild<QLabel*>(QStringLiteral("Updater_Changelog_Warning"));
        // The warning label exists only when at least one note applies; with none it is not
        // created at all.
        QCOMPARE(warning != nullptr, notes > 0);
        if (warning != nullptr) {
            QVERIFY(warning->isVisible());
            const QString text = warning->text();
            // Notes are separated by an empty line, so splitting on "\n\n" counts them: the
            // "neither" row yields two parts.
            QCOMPARE(text.split(QStringLiteral("\n\n")).size(), notes);
            QCOMPARE(text.contains(QStringLiteral("Packages are not verified")), !keyFile);
            QCOMPARE(text.contains(QStringLiteral("was not started by the client")), !root);
            // The note avoids naming the command-line option.
            QVERIFY(!text.contains(QStringLiteral("-root")));
        }
        // Download now is enabled exactly when the updater was started by the client; a missing
        // key file alone does not disable it.
        QCOMPARE(form->findChild<QPushButton*>(QStringLiteral("Updater_Changelog_DownloadNow"))
                     ->isEnabled(),
                 canDownload);
        form->close();
    }

    // A critical update says so above the offer, by name; the window keeps every control.
    void criticalOfferSaysSo()
    {
        // The critical update is listed second, so the note has to find it rather than take the
        // first update.
        Fixture f;
        // The twelfth argument, true, marks the update critical.
        auto* urgent = new Update("velk", "core", "app", "2.1", "Core", "", "", "", "", "",
                                  "http://127.0.0.1:1/core.zip", true, 0);
        f.engine->adoptUpdates({offered("smileys", "1.1", "Smileys", ""), urgent});
        new VelkChangelogDialog(f.engine.get());
        QWidget* form = window("Updater_Changelog_MainWindow");
        QVERIFY(form != nullptr);
        auto* note = form->findChild<QLabel*>(QStringLiteral("Updater_Changelog_Critical"));
        QVERIFY(note != nullptr && note->isVisible());
        // The note names the update by name and version, "core 2.1", not by its description
        // "Core".
        QCOMPARE(note->text(),
                 QStringLiteral("Important: core 2.1 fixes a serious problem. Please install it "
                                "now."));
        for (const char* button : {"Updater_Changelog_DownloadNow", "Updater_Changelog_DownloadLater",
                                   "Updater_Changelog_ViewChangelog"}) {
            auto* b = form->findChild<QPushButton*>(QLatin1String(button));
            QVERIFY2(b != nullptr && b->isVisible(), button);
        }
        // A critical update is not to be skipped or put off.
        for (const char* button : {"Updater_Changelog_SkipVersion", "Updater_Changelog_RemindLater"}) {
            // Neither put-off button is created for an offer that contains a critical update.
            QVERIFY2(form->findChild<QPushButton*>(QLatin1String(button)) == nullptr, button);
        }
        form->close();

        // A second fixture without a critical update; window() finds the new window because the
        // first one is closed and no longer visible.
        Fixture plain;
        plain.engine->adoptUpdates({offered("core", "2.1", "Core", "")});
        new VelkChangelogDialog(plain.engine.get());
        form = window("Updater_Changelog_MainWindow");
        QVERIFY(form != nullptr);
        QVERIFY(form->findChild<QLabel*>(QStringLiteral("Updater_Changelog_Critical")) == nullptr);
        for (const char* button : {"Updater_Changelog_SkipVersion", "Updater_Changelog_RemindLater"}) {
            auto* b = form->findChild<QPushButton*>(QLatin1String(button));
            QVERIFY2(b != nullptr && b->isVisible(), button);
        }
        form->close();
    }

    // On a metered connection the offer says so on a line of its own, right below the offer
    // text; the download stays the user's choice.
    void meteredOfferSaysSo_data()
    {
        QTest::addColumn<bool>("metered");
        QTest::newRow("metered") << true;
        QTest::newRow("not metered") << false;
    }

    void meteredOfferSaysSo()
    {
        QFETCH(bool, metered);
        Fixture f;
        f.engine->adoptUpdates({offered("core", "2.1", "Core", "")});
        // Set before the dialog is constructed, so the dialog sees the metered state when it
        // builds its notes.
        f.engine->setConnectionMetered(metered);
        new VelkChangelogDialog(f.engine.get());
        QWidget* form = window("Updater_Changelog_MainWindow");
        QVERIFY(form != nullptr);
        auto* note = form->findChild<QLabel*>(QStringLiteral("Updater_Changelog_Metered"));
        // The metered note exists only on a metered connection.
        QCOMPARE(note != nullptr, metered);
        if (metered) {
            QVERIFY(note->isVisible());
            QCOMPARE(note->text(),
                     QStringLiteral("The connection is metered: the download counts against its "
                                    "data."));
            auto* offer = form->findChild<QLabel*>(QStringLiteral("label_3"));
            QVERIFY(offer != nullptr);
            // Sharing a parent with the offer text and starting at or below its bottom edge puts
            // the note on its own line below it.
            QCOMPARE(note->parentWidget(), offer->parentWidget());
            QVERIFY(note->geometry().top() >= offer->geometry().bottom());
        }
        // The note informs only: Download now stays enabled even when metered.
        QVERIFY(form->findChild<QPushButton*>(QStringLiteral("Updater_Changelog_DownloadNow"))
                    ->isEnabled());
        form->close();
    }

    // "Skip this version" and "Remind me later" keep the choice and close the window; a
    // choice that cannot be kept is told, never passed over in silence.
    void putOffButtons_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("stateDir");
        // The line is searched after a newline, so the check needs something in the file before
        // the choice; trailing text on the same line is not rejected.
        QTest::addColumn<QString>("recorded"); // the line of the choices file; empty: none
        QTest::newRow("skip") << "Updater_Changelog_SkipVersion" << true << "skip velk core app 2.1";
        // The trailing space belongs to the expected line and is compared as written.
        QTest::newRow("later") << "Updater_Changelog_RemindLater" << true << "later velk core app 2.1 ";
        QTest::newRow("skip, nowhere to keep it")
            << "Updater_Changelog_SkipVersion" << false << QString();
    }

    void putOffButtons()
    {
        QFETCH(QString, button);
        QFETCH(bool, stateDir);
        QFETCH(QString, recorded);
        Sandbox sandbox;
        RecordingPrompt prompt;
        RunEnvironment env = sandbox.environment(&prompt);
        // Only rows with stateDir point userStateDir into the sandbox; the other row keeps the
        // sandbox environment's value, which the dialog must report as no state directory.
        if (stateDir) {
            env.userStateDir = sandbox.root() + QStringLiteral("/state");
        }
        VelkUpdaterEngine engine(env);
        engine.adoptUpdates({offered("core", "2.1", "Core", "")});
        new VelkChangelogDialog(&engine);
        QPointer<QWidget> form = window("Updater_Changelog_MainWindow");
        QVERIFY(form != nullptr);
        form->findChild<QPushButton*>(button)->click();
        // Clicking either button must close and delete the window whether or not the choice could
        // be stored.
        QTRY_VERIFY(form.isNull());
        // Rebuilt from the same two directories so the test reads the same file path the dialog
        // writes.
        const OfferChoices choices(env.userStateDir, env.applicationDirPath);
        QFile file(choices.file());
        if (recorded.isEmpty()) {
            QVERIFY(!file.exists());
            // Exactly one message reaches the prompt, and it begins with the reason the choice was
            // not kept.
            QCOMPARE(prompt.entries.size(), 1);
            QVERIFY2(prompt.entries.first().text.startsWith(
                         QStringLiteral("Your choice could not be kept: no state directory")),
                     qPrintable(prompt.entries.first().text));
            return;
        }
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        QVERIFY2(text.contains(QLatin1Char('\n') + recorded), qPrintable(text));
        // A stored choice is not announced through the prompt.
        QVERIFY(prompt.entries.isEmpty());
    }

    // The offer names every component as the user knows it, by its description (by its name
    // when it has none), with the offered and the installed version.
    void offerListsComponents()
    {
        Fixture f;
        // Marks core 1.0 and a plugin "x" 0.1 as installed; "x" is not offered, so it must not
        // appear in the list.
        f.engine->setInstalledVersions(InstalledVersions::fromQuery(
            "<s><update><component project='velk' name='core' type='app' version='1.0' />"
            "<component project='velk' name='x' type='plugin' version='0.1' /></update></s>"));
        // "emoticons" has no description and is listed by its name; "Message sounds 3.2" already
        // ends in its version and is listed without repeating it.
        f.engine->adoptUpdates({offered("core", "2.0", "Velk instant messenger", ""),
                                offered("emoticons", "1.1", "", ""),
                                offered("sounds", "3.2", "Message sounds 3.2", "")});
        new VelkChangelogDialog(f.engine.get());
        const QString text = child<QLabel>("Updater_Changelog_MainWindow", "label_3")->text();
        // Components follow an empty line after the heading, one per line, each with its offered
        // version and the installed one or "not installed yet".
        QVERIFY2(text.endsWith(QStringLiteral("\n\nVelk instant messenger 2.0, installed 1.0\n"
                                              "emoticons 1.1, not installed yet\n"
                                              "Message sounds 3.2, not installed yet")),
                 qPrintable(text));
        // The heading uses the description of the first update.
        QVERIFY(text.startsWith(QStringLiteral("Velk instant messenger update is available.")));
        window("Updater_Changelog_MainWindow")->close();
    }

    // The window tells how much the download takes as soon as it is known, without waiting
    // for it; Download now and later stay usable meanwhile.
    void offerShowsTheDownloadSize()
    {
        HttpTestServer http;
        QVERIFY(http.listen());
        // 3 * 1024 bytes, shown once known as 3072 / 1024 = "3.0 KiB".
        http.setFile(QStringLiteral("/core.zip"), QByteArray(3 * 1024, 'z'));
        // While the server holds, the size request stays unanswered and the label must keep its
        // placeholder.
        http.setHolding(true);
        Fixture f;
        f.engine->adoptUpdates({offered("core", "2.0", "Core", "",
                                        http.url(QStringLiteral("/core.zip")).toStdString())});
        new VelkChangelogDialog(f.engine.get());
        auto* size = child<QLabel>("Updater_Changelog_MainWindow", "Updater_Changelog_Size");
        QVERIFY(size != nullptr);
        QCOMPARE(size->text(), QStringLiteral("Download size: being worked out\u2026"));
        QTRY_VERIFY(!http.log().isEmpty());
        // Opening the offer sends only a HEAD request; nothing is fetched with GET until the user
        // decides.
        QCOMPARE(http.log(), QStringList{QStringLiteral("HEAD /core.zip")});
        // The pending size request must not lock the choice: Download now stays enabled.
        QVERIFY(child<QPushButton>("Updater_Changelog_MainWindow", "Updater_Changelog_DownloadNow")
                    ->isEnabled());

        http.setHolding(false);
        // Releasing the server lets the HEAD answer arrive; the label switches once the estimate
        // completes.
        QTRY_COMPARE(size->text(), QStringLiteral("Download size: 3.0 KiB"));
        QVERIFY(f.engine->isEstimateComplete());
        window("Updater_Changelog_MainWindow")->close();
    }

    // The size line as the figures come in: "about" the whole packages until every plan is
    // known, then what will be fetched, beside the whole packages only when that is less.
    void offerSizeText_data()
    {
        // Each DownloadCost pairs a whole package size with the bytes that will be fetched, -1
        // meaning not yet known, as the expected texts below trace.
        QTest::addColumn<QVector<DownloadCost>>("costs");
        QTest::addColumn<bool>("complete");
        QTest::addColumn<QString>("text");
        // Widened to qint64 before the multiplications below so 135 * mib stays exact.
        const qint64 mib = 1024 * 1024;
        QTest::newRow("nothing known yet") << QVector<DownloadCost>{{-1, -1}, {-1, -1}} << false
                                           << "Download size: being worked out\u2026";
        // One whole size known is not enough for "about": every package's whole size is needed
        // first.
        QTest::newRow("one whole size known") << QVector<DownloadCost>{{135 * mib, -1}, {-1, -1}}
                                              << false << "Download size: being worked out\u2026";
        // Both whole sizes known: 135 + 1 = 136.0 MiB, still "about" because the estimate is not
        // complete.
        QTest::newRow("whole sizes, plans pending")
            << QVector<DownloadCost>{{135 * mib, -1}, {mib, mib}} << false
            << "Download size: about 136.0 MiB";
        // Complete: fetched 4 + 1 = 5.0 MiB against whole 135 + 1 = 136.0 MiB, so both figures are
        // shown.
        QTest::newRow("every plan known") << QVector<DownloadCost>{{135 * mib, 4 * mib}, {mib, mib}}
                                          << true << "Download size: 5.0 MiB instead of 136.0 MiB";
        // The complete flag, not the presence of plans, decides when the exact figure replaces
        // "about".
        QTest::newRow("plans known before the end")
            << QVector<DownloadCost>{{135 * mib, 4 * mib}, {mib, mib}} << false
            << "Download size: about 136.0 MiB";
        // When the fetched bytes equal the whole size only one figure is shown.
        QTest::newRow("all whole")
            << QVector<DownloadCost>{{mib, mib}} << true << "Download size: 1.0 MiB";
        // A size still unknown when the estimate completes gives "not known" rather than a partial
        // sum.
        QTest::newRow("a size the server did not tell")
            << QVector<DownloadCost>{{mib, mib}, {-1, -1}} << true << "Download size: not known";
    }

    void offerSizeText()
    {
        QFETCH(QVector<DownloadCost>, costs);
        QFETCH(bool, complete);
        QFETCH(QString, text);
        // DownloadCost::offerText is static and is checked without any window.
        QCOMPARE(DownloadCost::offerText(costs, complete), text);
    }

    // With its changelog open, the offer fits a screen of 800 pixels at scale 2: 400 pixels
    // of layout, less a title bar and a panel.
    void offerFitsASmallScreen()
    {
        Fixture f;
        std::string longChangelog;
        // Two hundred lines make each changelog far taller than the screen, so the window can only
        // fit if the changelog box scrolls rather than sizing to its text.
        for (int i = 0; i < 200; ++i) {
            longChangelog += "- change " + std::to_string(i) + "\n";
        }
        // Every note the window can hold for a user's installation: a critical update and
        // packages that go unverified.
        f.engine->adoptUpdates(
            {new Update("velk", "core", "app", "2.0", "Velk instant messenger", "", "", "", "",
                        longChangelog, "http://127.0.0.1:1/core.zip", true, 0),
             offered("emoticons", "1.1", "Classic emoticons", longChangelog)});
        new VelkChangelogDialog(f.engine.get());
        QWidget* form = window("Updater_Changelog_MainWindow");
        QVERIFY(form != nullptr);
        // Both notes must be present, so the height measured below includes every note the window
        // can show.
        QVERIFY(form->findChild<QLabel*>(QStringLiteral("Updater_Changelog_Critical")) != nullptr);
        QVERIFY(form->findChild<QLabel*>(QStringLiteral("Updater_Changelog_Warning")) != nullptr);
        child<QPushButton>("Updater_Changelog_MainWindow", "Updater_Changelog_ViewChangelog")
            ->click();
        form->layout()->activate();
        // The minimum height the layout accepts at the current width, with the changelog shown;
        // 400 - 64 = 336 pixels is the most allowed.
        const int needed = form->layout()->totalMinimumHeightForWidth(form->width());
        QVERIFY2(needed <= 400 - 64, qPrintable(QString::number(needed)));
        form->close();
    }

    // A window opened low on the screen is moved up when the changelog makes it grow, and
    // never grows past the screen.
    void offerStaysOnScreen()
    {
        Fixture f;
        std::string longChangelog;
        for (int i = 0; i < 200; ++i) {
            longChangelog += "- change " + std::to_string(i) + "\n";
        }
        f.engine->adoptUpdates({offered("core", "2.0", "Core", longChangelog)});
        new VelkChangelogDialog(f.engine.get());
        QWidget* form = window("Updater_Changelog_MainWindow");
        QVERIFY(form != nullptr);
        // The screen area without panels; the frame geometry includes the title bar, so it is
        // compared against this.
        const QRect free = form->screen()->availableGeometry();
        // QRect::bottom() is top + height - 1, hence the + 1: with bottom 1079 and a frame 250
        // high the frame spans 830 to 1079, touching the bottom edge.
        form->move(form->x(), free.bottom() - form->frameGeometry().height() + 1);
        QVERIFY(free.contains(form->frameGeometry()));

        child<QPushButton>("Updater_Changelog_MainWindow", "Updater_Changelog_ViewChangelog")
            ->click();

        // On failure the message prints the frame's position and size for diagnosis.
        QVERIFY2(free.contains(form->frameGeometry()),
                 qPrintable(QStringLiteral("%1,%2 %3x%4")
                                .arg(form->frameGeometry().x())
                                .arg(form->frameGeometry().y())
                                .arg(form->frameGeometry().width())
                                .arg(form->frameGeometry().height())));
    }

    void downloadLaterEndsWithoutNetwork()
    {
        HttpTestServer http;
        QVERIFY(http.listen());
        // The server is not holding, so any request the offer made would be answered and logged.
        http.setFile(QStringLiteral("/core.zip"), "zip");
        Fixture f;
        f.engine->adoptUpdates({offered("core", "2.0", "Core", "",
                                        http.url(QStringLiteral("/core.zip")).toStdString())});
        QPointer<VelkChangelogDialog> dialog = new VelkChangelogDialog(f.engine.get());

        child<QPushButton>("Updater_Changelog_MainWindow", "Updater_Changelog_DownloadLater")
            ->click();

        // Download later must close and delete the dialog without opening the download window.
        QTRY_VERIFY(dialog.isNull());
        QVERIFY(window("Updater_Changelog_MainWindow") == nullptr);
        QVERIFY(window("Updater_Download_MainWindow") == nullptr);
        QTest::qWait(50); // give a stray request the chance to show up
        // Neither a size query nor a download may reach the server after Download later.
        QVERIFY(http.log().isEmpty());
        // The engine remains Idle: no download was started.
        QCOMPARE(f.engine->getState(), VelkUpdaterEngine::Idle);
    }

    // The download window takes the offer's place in the same step, and the download starts
    // from the event loop once that window is up.
    void downloadNowReplacesWindow()
    {
        HttpTestServer http;
        QVERIFY(http.listen());
        http.setFile(QStringLiteral("/core.zip"), "zip");
        // Holding keeps the download pending so the download window stays up for the checks.
        http.setHolding(true);
        Fixture f;
        f.engine->adoptUpdates({offered("core", "2.0", "Core", "",
                                        http.url(QStringLiteral("/core.zip")).toStdString())});
        QPointer<VelkChangelogDialog> dialog = new VelkChangelogDialog(f.engine.get());

        child<QPushButton>("Updater_Changelog_MainWindow", "Updater_Changelog_DownloadNow")
            ->click();

        // Checked right after the click, without an event-loop turn: the offer is already hidden
        // and the download window already visible.
        QVERIFY(window("Updater_Changelog_MainWindow") == nullptr);
        QVERIFY(window("Updater_Download_MainWindow") != nullptr);
        // The engine has not yet left Idle at this point, since the download starts only from the
        // event loop.
        QCOMPARE(f.engine->getState(), VelkUpdaterEngine::Idle);
        QTRY_VERIFY(!http.log().isEmpty());
        // The first request is the size query.
        QCOMPARE(http.log().first(), QStringLiteral("HEAD /core.zip"));
        // The offer's dialog object is deleted later, through the event loop, not by the click
        // itself.
        QTRY_VERIFY(dialog.isNull());
        QCOMPARE(
            child<QLabel>("Updater_Download_MainWindow", "Updater_Download_ProgressText")->text(),
            QStringLiteral("Downloading..."));
    }

    // Esc cancels the download like Cancel. Enter, typed for another window that took the
    // focus a moment ago, must not throw the download away: it does nothing here, even on the
    // Cancel button that the window focuses by itself.
    void downloadKeys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("cancelFocused");
        QTest::addColumn<bool>("cancels");
        QTest::newRow("Esc") << int(Qt::Key_Escape) << false << true;
        QTest::newRow("Esc with Cancel focused") << int(Qt::Key_Escape) << true << true;
        QTest::newRow("Enter") << int(Qt::Key_Return) << false << false;
        QTest::newRow("Enter on Cancel") << int(Qt::Key_Return) << true << false;
        QTest::newRow("keypad Enter on Cancel") << int(Qt::Key_Enter) << true << false;
    }

    // The download dialog is created directly, without the offer, and starts its download on its
    // own.
    void downloadKeys()
    {
        QFETCH(int, key);
        QFETCH(bool, cancelFocused);
        QFETCH(bool, cancels);
        HttpTestServer http;
        QVERIFY(http.listen());
        http.setFile(QStringLiteral("/core.zip"), "zip");
        http.setHolding(true);
        Fixture f;
        f.engine->adoptUpdates({offered("core", "2.0", "Core", "",
                                        http.url(QStringLiteral("/core.zip")).toStdString())});
        QPointer<VelkDownloadDialog> dialog = new VelkDownloadDialog(f.engine.get());
        QWidget* form = window("Updater_Download_MainWindow");
        QVERIFY(form != nullptr);
        auto* cancel = form->findChild<QPushButton*>(QStringLiteral("Updater_Download_Cancel"));
        if (cancelFocused) {
            cancel->setFocus();
        } else if (form->focusWidget() != nullptr) {
            // Clearing the focus makes the form itself receive the key in the rows without focused
            // Cancel.
            form->focusWidget()->clearFocus();
        }
        // Waits for the first request so the key arrives while a download is under way.
        QTRY_VERIFY(!http.log().isEmpty()); // under way

        QWidget* receiver = form->focusWidget() != nullptr ? form->focusWidget() : form;
        QTest::keyClick(receiver, Qt::Key(key));

        if (cancels) {
            QTRY_VERIFY(dialog.isNull());
            QVERIFY(window("Updater_Download_MainWindow") == nullptr);
            // Cancelling by key leaves the engine in Aborted, as the Cancel button does.
            QCOMPARE(f.engine->getState(), VelkUpdaterEngine::Aborted);
        } else {
            QVERIFY(window("Updater_Download_MainWindow") != nullptr);
            // An ignored Enter leaves the window open and the engine not Aborted.
            QVERIFY(f.engine->getState() != VelkUpdaterEngine::Aborted);
        }
    }

    void statusText_data()
    {
        // Worked row one: 12897485 / 1048576 ≈ 12.3 MiB, 47815066 / 1048576 ≈ 45.6 MiB, 3250586 /
        // 1048576 ≈ 3.1 MiB/s, and (47815066 - 12897485) / 3250586 ≈ 10.7 s, shown as 11 s.
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<double>("speed");
        QTest::addColumn<QString>("expected");
        QTest::newRow("binary units, time left")
            << qint64(12897485) << qint64(47815066) << 3250586.0
            << "12.3 MiB of 45.6 MiB, 3.1 MiB/s, 11 s left";
        // 100 MiB at 512 KiB/s takes 200 s, that is 3 min 20 s, shown as "4 min".
        QTest::newRow("minutes left") << qint64(0) << qint64(100 * 1024 * 1024) << 512.0 * 1024
                                      << "0 bytes of 100.0 MiB, "
                                         "512.0 KiB/s, 4 min left";
        // 1 GiB at 100 KiB/s takes 1073741824 / 102400 ≈ 10486 s, about 2 h 54.8 min, shown as "2
        // h 55 min".
        QTest::newRow("hours left") << qint64(0) << qint64(1024LL * 1024 * 1024) << 100.0 * 1024
                                    << "0 bytes of 1.0 GiB, 100.0 KiB/s, 2 h 55 min left";
        // Before the first bytes there is no speed to tell, and no "0 bytes/s".
        QTest::newRow("start") << qint64(0) << qint64(2048) << 0.0 << "0 bytes of 2.0 KiB";
        // A total of 0 is treated as no announced size: only the bytes received are shown.
        QTest::newRow("start, no size announced") << qint64(0) << qint64(0) << 0.0 << "0 bytes";
        // 1536 bytes is 1.5 KiB; 512 bytes/s stays in bytes below 1 KiB; no time left without a
        // total.
        QTest::newRow("no size announced")
            << qint64(1536) << qint64(0) << 512.0 << "1.5 KiB, 512 bytes/s";
    }

    void statusText()
    {
        QFETCH(qint64, received);
        QFETCH(qint64, total);
        QFETCH(double, speed);
        QFETCH(QString, expected);
        // The formatter is static and is checked without any window.
        QCOMPARE(VelkDownloadDialog::statusText(received, total, speed), expected);
    }

    // The label under the bar follows the engine's report; the bar ignores values out of range.
    void downloadWindowShowsEngineReports()
    {
        Fixture f;
        f.engine->adoptUpdates({offered("core", "2.0", "Core", "")});
        // No server is involved: the signals are emitted by hand to drive the window.
        new VelkDownloadDialog(f.engine.get());
        auto* status = child<QLabel>("Updater_Download_MainWindow", "Updater_Download_Status");
        auto* bar = child<QProgressBar>("Updater_Download_MainWindow", "Updater_Download_Progress");
        auto* text = child<QLabel>("Updater_Download_MainWindow", "Updater_Download_ProgressText");
        QVERIFY(status && bar && text);

        emit f.engine->downloadFile(QStringLiteral("core"));
        emit f.engine->downloadProgress(40);
        // 140 is outside the bar's range, so the bar keeps 40.
        emit f.engine->downloadProgress(140);
        emit f.engine->downloadStatus(12897485, 47815066, 3250586.0);

        QCOMPARE(text->text(), QStringLiteral("core"));
        QCOMPARE(bar->value(), 40);
        // The status uses the same formatter as statusText, with the same numbers as its first
        // row.
        QCOMPARE(status->text(), QStringLiteral("12.3 MiB of 45.6 MiB, 3.1 MiB/s, 11 s left"));

        // A broken connection is told while it is resumed; the package returns with the bytes.
        emit f.engine->downloadResuming(QStringLiteral("core"), 1, 3, QStringLiteral("lost"));
        QCOMPARE(text->text(), QStringLiteral("Connection lost, resuming\u2026"));
        // Speed and time left do not stay frozen at their last values.
        QCOMPARE(status->text(), QStringLiteral("12.3 MiB of 45.6 MiB, paused"));
        // A status report after the resume puts the package name back on the line above the bar.
        emit f.engine->downloadStatus(12897485, 47815066, 0.0);
        QCOMPARE(text->text(), QStringLiteral("core"));
    }

    // With several packages the line tells which one of how many is under way, also when
    // one is fetched again.
    void downloadWindowCountsPackages()
    {
        Fixture f;
        f.engine->adoptUpdates(
            {offered("core", "2.0", "Core", ""), offered("emoticons", "1.1", "Emoticons", "")});
        new VelkDownloadDialog(f.engine.get());
        auto* text = child<QLabel>("Updater_Download_MainWindow", "Updater_Download_ProgressText");
        QStringList seen;
        // "emoticons" is reported twice, as when it is fetched again.
        for (const char* name : {"core", "emoticons", "emoticons"}) {
            emit f.engine->downloadFile(QString::fromLatin1(name));
            seen << text->text();
        }
        // The count stays "2 of 2" on the repeat: the position follows the package, not the number
        // of reports.
        QCOMPARE(seen, (QStringList{"core (package 1 of 2)", "emoticons (package 2 of 2)",
                                    "emoticons (package 2 of 2)"}));
    }

    // A failed download shows the engine's text over the still open window. "Close" ends it
    // with nothing installed; "Try again" resumes the package from the bytes already stored.
    void downloadErrorOffersTryAgain_data()
    {
        QTest::addColumn<QString>("button");
        QTest::newRow("close") << "Close";
        QTest::newRow("try again") << "Try again";
    }

    void downloadErrorOffersTryAgain()
    {
        QFETCH(QString, button);
        HttpTestServer http;
        QVERIFY(http.listen());
        // A 3000-byte body with an ETag, cut after 1000 bytes on the first request only, so a
        // resumed request can finish it.
        HttpTestServer::Resource resource;
        resource.body = QByteArray(3000, 'p');
        resource.etag = "\"v1\"";
        resource.cutAfter = 1000;
        resource.cutTimes = 1;
        http.setResource(QStringLiteral("/core.zip"), resource);
        Fixture f;
        PackageDownloader::Limits limits;
        // With no resume tries the single break becomes an error and brings up the message box.
        limits.resumeTries = 0; // the first break is the error
        f.engine->setDownloadLimits(limits);
        f.engine->adoptUpdates({offered("core", "2.0", "Core", "",
                                        http.url(QStringLiteral("/core.zip")).toStdString())});
        // The spy records the engine's error text to compare with the text shown in the box.
        QSignalSpy errors(f.engine.get(), &VelkUpdaterEngine::error);
        QSignalSpy finished(f.engine.get(), &VelkUpdaterEngine::downloadFinished);
        QString title, text;
        QStringList buttons;
        bool downloadWindowOpen = false;
        // The box runs its own modal loop; a polling timer still fires inside that loop, so it can
        // read the box and press a button.
        QTimer poll;
        connect(&poll, &QTimer::timeout, [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(widget);
                // Once a title is recorded the box has been handled, and later ticks leave any box
                // alone.
                if (box == nullptr || !box->isVisible() || !title.isEmpty()) {
                    continue;
                }
                title = box->windowTitle();
                text = box->text();
                // Recorded while the box is up, to prove the download window stays open behind it.
                downloadWindowOpen = window("Updater_Download_MainWindow") != nullptr;
                for (QAbstractButton* b : box->buttons()) {
                    buttons << b->text();
                }
                // Only the button named by the data row is clicked.
                for (QAbstractButton* b : box->buttons()) {
                    if (b->text() == button) {
                        b->click();
                    }
                }
            }
        });
        poll.start(10);

        new VelkDownloadDialog(f.engine.get());

        QTRY_VERIFY(!title.isEmpty());
        QCOMPARE(title, QStringLiteral("Update"));
        QCOMPARE(errors.count(), 1);
        // The box shows the engine's error text unchanged.
        QCOMPARE(text, errors.first().at(0).toString());
        buttons.sort();
        QCOMPARE(buttons, QStringList({"Close", "Try again"}));
        QVERIFY(downloadWindowOpen);
        if (button == "Close") {
            QTRY_VERIFY(window("Updater_Download_MainWindow") == nullptr);
            // After Close no download ends and no install window follows, even 200 ms later.
            QVERIFY(!finished.wait(200));
            QVERIFY(window("Updater_Install_MainWindow") == nullptr);
            // A single request without a Range header was made.
            QCOMPARE(http.rangeHeaders(), QStringList({""}));
            return;
        }
        QTRY_COMPARE(finished.count(), 1);
        QCOMPARE(errors.count(), 1);
        // Try again asks for the rest from byte 1000 on and gets 206 Partial Content after the
        // first 200.
        QCOMPARE(http.rangeHeaders(), QStringList({"", "bytes=1000-"}));
        QCOMPARE(http.getStatuses(), QList<int>({200, 206}));
    }

    // The install window runs the installation from its constructor and has handed over to
    // the summary when the constructor returns.
    void installWindowHandsOverToSummary_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("lastLabel");
        // Said in words, with the component's description from the answer.
        QTest::newRow("installed") << false << "Installing The core package\u2026";
        QTest::newRow("rolled back") << true << "Undoing the update\u2026";
    }

    void installWindowHandsOverToSummary()
    {
        QFETCH(bool, fails);
        QFETCH(QString, lastLabel);
        Fixture f;
        // A package named "core" that writes new.txt with contents "new"; failAfterEntries makes
        // it fail after its entries.
        PackageRecipe core = PackageRecipe::make("core").add("", "new.txt", "new");
        if (fails) {
            core.failAfterEntries();
        }
        f.install({core});
        QString labelAtEnd;
        int progressAtEnd = -1;
        // Captures the label and bar at the moment installFinished fires, while the install window
        // still exists.
        connect(f.engine.get(), &VelkUpdaterEngine::installFinished, [&] {
            labelAtEnd =
                child<QLabel>("Updater_Install_MainWindow", "Updater_Install_ProgressText")->text();
            progressAtEnd =
                child<QProgressBar>("Updater_Install_MainWindow", "Updater_Install_Progress")
                    ->value();
        });

        // Everything runs inside the constructor, so the checks that follow need no waiting.
        QPointer<VelkInstallDialog> dialog = new VelkInstallDialog(f.engine.get());

        QCOMPARE(labelAtEnd, lastLabel);
        // The bar reaches 100 also when the update is rolled back.
        QCOMPARE(progressAtEnd, 100);
        QVERIFY(window("Updater_Install_MainWindow") == nullptr);
        QVERIFY(window("Updater_Summary_MainWindow") != nullptr);
        // Only the object's deletion is deferred; the window is already gone.
        QTRY_VERIFY(dialog.isNull());
    }

    // The installation leaves the event loop turning: while a slow fix script runs, timers
    // fire and the install window paints, and it cannot be closed before the run has ended.
    void installWindowPaintsDuringFixScript()
    {
        Fixture f;
        // The script marks its start, sleeps two seconds, then marks its end in the directory it
        // gets as its first argument.
        f.sandbox.writeAppFile(QStringLiteral("fix.sh"),
                               ": > \"$1/fix-started\"\nsleep 2\n: > \"$1/fix-ended\"\n");
        f.install({PackageRecipe::make("core").add("", "new.txt", "new")});
        const QString started = f.sandbox.appDir() + QStringLiteral("/fix-started");
        const QString ended = f.sandbox.appDir() + QStringLiteral("/fix-ended");
        // True only between the two marker files, i.e. while the script is running.
        auto scriptRunning = [&] {
            return QFileInfo::exists(started) && !QFileInfo::exists(ended);
        };
        PaintCounter counter;
        counter.counting = scriptRunning;
        int ticks = 0;
        bool closeRefused = false;
        QTimer timer;
        timer.setInterval(20);
        // Acts only while the script runs; the first tick installs the paint counter and tries to
        // close the window once, and every tick asks for a repaint.
        connect(&timer, &QTimer::timeout, [&] {
            QWidget* form = window("Updater_Install_MainWindow");
            if (!scriptRunning() || form == nullptr) {
                return;
            }
            if (ticks++ == 0) {
                form->installEventFilter(&counter);
                // Counts as refused only when close() returns false and the window is still
                // visible afterwards.
                closeRefused = !form->close() && form->isVisible();
            }
            form->update();
        });
        timer.start();

        // Returns only after the installation; timer ticks and paints recorded meanwhile prove the
        // event loop ran during the script.
        new VelkInstallDialog(f.engine.get());

        QVERIFY(QFileInfo::exists(ended));
        QVERIFY(ticks > 0);
        QVERIFY(counter.paints > 0);
        // Closing during the run was refused, and the run still succeeded.
        QVERIFY(closeRefused);
        QVERIFY(f.engine->isInstallSucceeded());
        QVERIFY(window("Updater_Install_MainWindow") == nullptr);
        QVERIFY(window("Updater_Summary_MainWindow") != nullptr);
    }

    void summaryShowsOutcome_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::addColumn<bool>("rollbackFails");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("instruction");
        QTest::newRow("installed")
            << false << false << "Installation complete"
            << "To complete the update process please restart Velk instant messenger.";
        QTest::newRow("rolled back") << true << false << "Installation failed"
                                     << "Failed installing package The core package\n"
                                        "Wrong project!\n"
                                        "The update was undone and the client is unchanged.";
        // %1 is filled with the sandbox's application directory in the test; the text ends at "Not
        // restored: " because the list that follows is checked separately.
        QTest::newRow("rollback failed")
            << true << true << "Installation failed"
            << "Failed installing package The ui package\n"
               "Wrong project!\n"
               "An error occurred while rolling back update progress. Software may not work "
               "properly. Try reinstalling whole application\n"
               "The backups and the journal of the update are kept in %1/.velk-update. Not "
               "restored: "; // and the backup of new.txt that is gone
    }

    void summaryShowsOutcome()
    {
        QFETCH(bool, fails);
        QFETCH(bool, rollbackFails);
        QFETCH(QString, status);
        QFETCH(QString, instruction);
        Fixture f;
        PackageRecipe core = PackageRecipe::make("core").add("", "new.txt", "new");
        // Two packages: core installs, then ui fails, so there is a replaced file to restore.
        if (rollbackFails) {
            // A second package fails after the first has replaced a file, so that the
            // rollback has something to restore.
            f.install({core, PackageRecipe::make("ui").add("", "ui.txt", "ui").failAfterEntries()});
        } else {
            if (fails) {
                core.failAfterEntries();
            }
            f.install({core});
        }
        if (rollbackFails) {
            // The file replaced has its backup; the backups vanish when the failure is
            // reported, before the rollback starts.
            f.sandbox.writeAppFile(QStringLiteral("new.txt"), "old");
            // The update keeps its backups and journal under .velk-update in the application
            // directory.
            const QDir state(f.sandbox.appDir() + QStringLiteral("/.velk-update"));
            // The directory is captured by value, so the handler does not depend on the test's
            // stack; deleting each run-* directory when the failure is reported leaves the
            // rollback without backups.
            connect(f.engine.get(), &VelkUpdaterEngine::packageFailed, [state] {
                for (const QString& run : state.entryList({QStringLiteral("run-*")}, QDir::Dirs)) {
                    QDir(state.filePath(run)).removeRecursively();
                }
            });
        }
        // Installation here runs directly on the engine, without a window, and has finished when
        // the call returns.
        f.engine->installUpdates();
        QCOMPARE(f.engine->isRollbackFailed(), rollbackFails);
        if (rollbackFails) {
            // Fills %1 now that the sandbox directory is known.
            instruction = instruction.arg(f.sandbox.appDir());
        }

        new VelkSummaryDialog(f.engine.get());

        QWidget* form = window("Updater_Summary_MainWindow");
        QVERIFY(form != nullptr);
        QCOMPARE(form->findChild<QLabel*>(QStringLiteral("Updater_Summary_Status"))->text(),
                 status);
        const QString shown =
            form->findChild<QLabel*>(QStringLiteral("Updater_Summary_Instruction"))->text();
        // With a failed rollback the text must start with the expected instruction and name
        // new.txt under the application directory as not restored; otherwise it must match
        // exactly.
        QVERIFY2(rollbackFails ? shown.startsWith(instruction) &&
                                     shown.contains(f.sandbox.appDir() + QStringLiteral("/new.txt"))
                               : shown == instruction,
                 qPrintable(shown));
        // From here the full shown text is used, including the not-restored list, to check the log
        // below.
        instruction = shown;
        auto* details = form->findChild<QPlainTextEdit*>(QStringLiteral("Updater_Summary_Details"));
        // The sandbox has no publisher key file: the details say first that nothing was
        // verified.
        const QString unverified =
            QStringLiteral("Packages are not verified: there is no publisher key "
                           "file %1/velk-update.pub\n\n")
                .arg(f.sandbox.appDir());
        QVERIFY2(details->toPlainText().startsWith(unverified), qPrintable(details->toPlainText()));
        // The details are exactly the unverified note followed by the engine's log, nothing else.
        QCOMPARE(details->toPlainText(), unverified + f.engine->getLog());
        if (!fails) {
            QCOMPARE(f.engine->getLog(),
                     QStringLiteral("Installing package core:\n - new.txt\n\n"));
        } else {
            // The details say the same as the window, to be copied whole.
            QCOMPARE(f.engine->getLog(),
                     QStringLiteral("An error occurred while installing updates\n") + instruction);
        }
        // A failure shows the warning sign instead of the program's icon.
        const QImage icon = form->findChild<QLabel*>(QStringLiteral("label"))->pixmap().toImage();
        const QImage programIcon = QPixmap(QStringLiteral(":/res/icon.png")).toImage();
        // Success keeps the program icon; any failure replaces it.
        QCOMPARE(icon == programIcon, !fails);

        // "View details" shows the report and hides it again, its text following the box.
        // The window grows with the report and gives the room back when it is hidden.
        auto* link = form->findChild<QPushButton*>(QStringLiteral("Updater_Summary_ViewDetails"));
        const int closedHeight = form->height();
        QVERIFY(!details->isVisible());
        QCOMPARE(link->text(), QStringLiteral("View details"));
        // The link toggles the details and its own text, and the height returns exactly once
        // hidden.
        link->click();
        QVERIFY(details->isVisible());
        QCOMPARE(link->text(), QStringLiteral("Hide details"));
        QVERIFY(form->height() > closedHeight);
        link->click();
        QVERIFY(!details->isVisible());
        QCOMPARE(link->text(), QStringLiteral("View details"));
        QCOMPARE(form->height(), closedHeight);
    }

    // With the Polish catalogue the forms are translated under their class names, and the
    // texts the windows set themselves under "translation".
    void polishCatalogueReachesWindows()
    {
        // A stack translator: it is removed before the test ends so it is not used after
        // destruction and later tests see English texts.
        QTranslator polish;
        QVERIFY(polish.load(QStringLiteral(":/languages/velk_pl_PL.qm")));
        QCoreApplication::installTranslator(&polish);
        Fixture f;
        // With no updates adopted the run succeeds, so the summary shows the success status.
        f.engine->installUpdates(); // nothing to install: a successful run
        f.engine->adoptUpdates({offered("core", "2.0", "Core", "")});

        new VelkChangelogDialog(f.engine.get());
        new VelkSummaryDialog(f.engine.get());
        // The download and install forms are loaded bare, to check their texts from the .ui files
        // without starting a download or installation.
        std::unique_ptr<QWidget> download(VelkForm::load(QStringLiteral(":/res/Download.ui")));
        std::unique_ptr<QWidget> install(VelkForm::load(QStringLiteral(":/res/Install.ui")));
        auto* link =
            child<QPushButton>("Updater_Changelog_MainWindow", "Updater_Changelog_ViewChangelog");
        auto* details =
            child<QPushButton>("Updater_Summary_MainWindow", "Updater_Summary_ViewDetails");
        const QStringList before{
            link->text(),
            child<QPushButton>("Updater_Changelog_MainWindow", "Updater_Changelog_DownloadLater")
                ->text(),
            child<QLabel>("Updater_Summary_MainWindow", "Updater_Summary_Status")->text(),
            details->text(),
            download->findChild<QPushButton*>(QStringLiteral("Updater_Download_Cancel"))->text(),
            install->findChild<QLabel*>(QStringLiteral("Updater_Install_ProgressText"))->text(),
            install->findChild<QLabel*>(QStringLiteral("label_2"))->text()};
        // Toggling both links checks the texts that the windows set at runtime, not only those
        // from the forms.
        link->click();
        details->click();
        const QStringList after{link->text(), details->text()};
        // Removed after every text is read, since later texts would fall back to English.
        QCoreApplication::removeTranslator(&polish);

        QCOMPARE(before,
                 (QStringList{"Pokaż listę zmian", "Pobierz później",
                              "Aktualizacje zainstalowane pomyślnie", "Pokaż szczegóły", "Anuluj",
                              "Instalacja...", "Aktualizacja komunikatora Velk"}));
        QCOMPARE(after, (QStringList{"Ukryj listę zmian", "Ukryj szczegóły"}));
    }

    // The question after a failed package: Retry is the default, anything else is Abort.
    void windowedPromptDefaultsToRetry_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("retry");
        QTest::newRow("Enter takes the default") << int(Qt::Key_Return) << true;
        QTest::newRow("Escape") << int(Qt::Key_Escape) << false;
    }

    void windowedPromptDefaultsToRetry()
    {
        QFETCH(int, key);
        QFETCH(bool, retry);
        QString seen;
        QTimer poll;
        // askRetry blocks in a modal box; the timer records title, text and default button once
        // and then answers with the row's key.
        connect(&poll, &QTimer::timeout, [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(widget);
                if (box != nullptr && box->isVisible() && seen.isEmpty()) {
                    seen = box->windowTitle() + QLatin1Char('|') + box->text() + QLatin1Char('|') +
                           box->defaultButton()->text();
                    // Sending the key to the box itself lets the box apply its default button or
                    // its escape button.
                    QTest::keyClick(box, Qt::Key(key));
                }
            }
        });
        poll.start(10);

        WindowedPrompt prompt;
        // Enter takes the default Retry; Escape answers Abort, so askRetry returns false.
        QCOMPARE(prompt.askRetry(QStringLiteral("Update"),
                                 QStringLiteral("Failed installing package core")),
                 retry);
        // Title, text and default button joined by '|' as recorded by the timer.
        QCOMPARE(seen, QStringLiteral("Update|Failed installing package core|Retry"));
    }

    // "Close" and the window's own close button both end the program; nothing is started.
    void summaryEndsProgram_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Close") << "button";
        QTest::newRow("window closed") << "window";
        QTest::newRow("Enter") << "enter";
        QTest::newRow("Esc") << "escape";
    }

    void summaryEndsProgram()
    {
        QFETCH(QString, how);
        Fixture f;
        QStringList started;
        // An empty installation followed by installUpdates gives a finished run for the summary to
        // report.
        f.install({});
        f.engine->installUpdates();
        QPointer<VelkSummaryDialog> dialog = new VelkSummaryDialog(f.engine.get());
        QWidget* form = window("Updater_Summary_MainWindow");
        QVERIFY(form != nullptr);

        // The guard is the context of both single shots, so neither fires after the test returns,
        // in particular not the 60-second fallback.
        QObject guard;
        // A 0 ms single shot runs once exec() has started the loop, so the action happens inside
        // the loop the summary must end.
        QTimer::singleShot(0, &guard, [&] {
            QWidget* focused = form->focusWidget() != nullptr ? form->focusWidget() : form;
            if (how == QLatin1String("window")) {
                form->close();
            } else if (how == QLatin1String("enter")) {
                QTest::keyClick(focused, Qt::Key_Return);
            } else if (how == QLatin1String("escape")) {
                QTest::keyClick(focused, Qt::Key_Escape);
            } else {
                form->findChild<QPushButton*>(QStringLiteral("Updater_Summary_Restart"))->click();
            }
        });
        // Only a failure gets here: the program would never have ended.
        QTimer::singleShot(60000, &guard, [] { QCoreApplication::exit(99); });
        // Exit code 0 means the summary ended the loop; the fallback would exit with 99.
        QCOMPARE(QApplication::exec(), 0);
        // The dialog object is deleted once the loop has ended.
        QTRY_VERIFY(dialog.isNull());
        QVERIFY(window("Updater_Summary_MainWindow") == nullptr);
    }
};

// Provides main(), creating the application object and running the private slots in declaration
// order.
QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
