/*
 * Checks the query text KitoUpdaterClient builds from requests. Each request becomes a
 * self-closing component element inside an s/update wrapper, ordered by component ID, and only the
 * first request for an ID is kept. The table rows add requests in order and compare the rendered
 * query byte for byte. Other slots add the components of a ComponentsFile, and parse the query
 * back with QXmlStreamReader to confirm that escaping round-trips.
 */
#include "componentsfile.h"
#include "kitoupdaterclient.h"

#include <QXmlStreamReader>
#include <QtTest>

#include <type_traits>

// The client owns raw pointers: a copy would delete them twice.
static_assert(!std::is_copy_constructible_v<KitoUpdaterClient>);
// Checked at compile time, so making the client copyable breaks this test's build.
static_assert(!std::is_copy_assignable_v<KitoUpdaterClient>);

namespace {

using Requests = QList<QByteArrayList>; // project, name, type, version, in order of addition

QByteArray bytes(const std::string& text)
{
    return QByteArray::fromStdString(text);
}

// Builds the expected full query around the component elements; an empty argument gives the bare
// wrapper.
QByteArray query(const QByteArray& components)
{
    return "<s><update>" + components + "</update></s>";
}

// The descriptive texts are non-empty so that addsComponentsOfFile can show they are left out of
// the query.
Component component(const char* project, const char* name, const char* type, const char* version)
{
    return Component(project, name, type, version, "description", "copyrights", "author", "webpage",
                     "email");
}

} // namespace

class TestQuery : public QObject
{
    Q_OBJECT
private slots:
    void rendersQuery_data();
    void rendersQuery();
    void addsComponentsOfFile();
    void queryReadsBackAsXml();
};

void TestQuery::rendersQuery_data()
{
    QTest::addColumn<Requests>("requests");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("empty client") << Requests{} << query("");
    QTest::newRow("one request") << Requests{{"p", "n", "t", "1.0"}}
                                 << query("<component project='p' name='n' type='t' "
                                          "version='1.0' />");
    // Empty project, name and type attributes are left out, but version is always written, even
    // when empty.
    QTest::newRow("only a version")
        << Requests{{"", "", "", "1.0"}} << query("<component version='1.0' />");
    QTest::newRow("empty version stays")
        << Requests{{"p", "n", "t", ""}}
        << query("<component project='p' name='n' type='t' version='' />");
    QTest::newRow("empty name left out")
        << Requests{{"p", "", "t", "2"}} << query("<component project='p' type='t' version='2' />");
    QTest::newRow("same triple: first version wins")
        << Requests{{"p", "n", "t", "1"}, {"p", "n", "t", "2"}}
        << query("<component project='p' name='n' type='t' version='1' />");
    QTest::newRow("coinciding triples: second dropped")
        << Requests{{"ab", "c", "d", "1"}, {"a", "bc", "d", "2"}}
        << query("<component project='ab' name='c' type='d' version='1' />");
    // IDs compare byte by byte: 'B' (0x42) comes before 'a' (0x61), "a" before "ab" as its prefix,
    // and "b" before a project whose first byte is above 0x7F.
    QTest::newRow("ID order: upper case first, prefix first, high bytes last")
        << Requests{{"b", "", "", "1"},
                    {"\xc5\x82", "", "", "2"},
                    {"ab", "", "", "3"},
                    {"B", "", "", "4"},
                    {"a", "", "", "5"}}
        << query("<component project='B' version='4' />"
                 "<component project='a' version='5' />"
                 "<component project='ab' version='3' />"
                 "<component project='b' version='1' />"
                 "<component project='\xc5\x82' version='2' />");
    // The IDs "velkcoreapp", "velkcoreplugin" and "velkzapp" sort in that order, so name and type
    // both count, not the project alone.
    QTest::newRow("ID order spans project, name and type")
        << Requests{{"velk", "z", "app", "1"},
                    {"velk", "core", "plugin", "2"},
                    {"velk", "core", "app", "3"}}
        << query("<component project='velk' name='core' type='app' version='3' />"
                 "<component project='velk' name='core' type='plugin' version='2' />"
                 "<component project='velk' name='z' type='app' version='1' />");
    QTest::newRow("values escaped")
        << Requests{{"it's", "<a&b>", "\"t\"", "1'0"}}
        << query("<component project='it&apos;s' name='&lt;a&amp;b&gt;' type='&quot;t&quot;' "
                 "version='1&apos;0' />");
}

void TestQuery::rendersQuery()
{
    QFETCH(Requests, requests);
    QFETCH(QByteArray, expected);

    KitoUpdaterClient client;
    for (const QByteArrayList& r : requests) {
        client.addRequest(r[0].toStdString(), r[1].toStdString(), r[2].toStdString(),
                          r[3].toStdString());
    }
    QCOMPARE(bytes(client.getQuery()), expected);
    // Rendering a second time gives the same text, so getQuery leaves the held requests unchanged.
    QCOMPARE(bytes(client.getQuery()), expected);
}

void TestQuery::addsComponentsOfFile()
{
    KitoUpdaterClient client;
    // A file without components adds nothing, and the query still carries the empty wrapper.
    client.addRequest(ComponentsFile());
    QCOMPARE(bytes(client.getQuery()), query(""));

    ComponentsFile file;
    file.addComponent(component("velk", "sound", "plugin", "0.9"));
    file.addComponent(component("velk", "core", "app", "2.0"));
    // With an empty name and type, only the project and the empty version reach the query, and
    // this element sorts first because 'V' comes before 'v'.
    file.addComponent(component("Velk", "", "", ""));
    client.addRequest("velk", "core", "app", "1.5");
    client.addRequest(file);

    // The request held before the file keeps its version; descriptive texts are not sent.
    QCOMPARE(bytes(client.getQuery()),
             query("<component project='Velk' version='' />"
                   "<component project='velk' name='core' type='app' version='1.5' />"
                   "<component project='velk' name='sound' type='plugin' version='0.9' />"));
}

// Whatever the values hold, the query is well-formed XML whose attributes give them back.
void TestQuery::queryReadsBackAsXml()
{
    // "&amp; literally" must come back as written, not unescaped once. Both rows are already in ID
    // order ('A' before 'v'), so the attributes read back can be compared with the list directly.
    const QList<QStringList> values{{"A & B", "it's <new>", "\"quoted\"", "&amp; literally"},
                                    {"velk", "\xc5\xbc\xc3\xb3\xc5\x82w", "app", "1.0"}};
    KitoUpdaterClient client;
    for (const QStringList& v : values) {
        client.addRequest(v[0].toStdString(), v[1].toStdString(), v[2].toStdString(),
                          v[3].toStdString());
    }
    QXmlStreamReader xml(bytes(client.getQuery()));
    QList<QStringList> read;
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement &&
            xml.name() == QLatin1String("component")) {
            const QXmlStreamAttributes a = xml.attributes();
            read << QStringList{a.value("project").toString(), a.value("name").toString(),
                                a.value("type").toString(), a.value("version").toString()};
        }
    }
    // A parse error would also end the loop, so the error check is what proves the query is
    // well-formed.
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QCOMPARE(read, values);
}

QTEST_GUILESS_MAIN(TestQuery)
#include "tst_query.moc"
