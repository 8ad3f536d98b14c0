// velk-update-server: the reference update server for testing and staging.

#include "repository.h"
#include "updateserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QSaveFile>
#include <QTextStream>

namespace {

bool parsePort(const QString& text, quint16* port)
{
    bool ok = false;
    const uint value = text.toUInt(&ok);
    if (!ok || value > 65535) {
        return false;
    }
    *port = static_cast<quint16>(value);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("velk-update-server"));
    QTextStream err(stderr);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Answers update queries for the components described in REPOSITORY (*.component files) "
        "and serves their package files over HTTP. Prints \"ports QUERY HTTP\" on standard "
        "output once listening; logs one line per request on standard error."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("REPOSITORY"),
                                 QStringLiteral("directory of descriptions and packages"));
    const QCommandLineOption listen(QStringLiteral("listen"),
                                    QStringLiteral("address to bind (default 127.0.0.1)"),
                                    QStringLiteral("ADDRESS"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption queryPort(QStringLiteral("query-port"),
                                       QStringLiteral("TCP port for queries, 0 = any free one "
                                                      "(default 0)"),
                                       QStringLiteral("PORT"), QStringLiteral("0"));
    const QCommandLineOption httpPort(QStringLiteral("http-port"),
                                      QStringLiteral("HTTP port for packages, 0 = any free one "
                                                     "(default 0)"),
                                      QStringLiteral("PORT"), QStringLiteral("0"));
    const QCommandLineOption linkHost(QStringLiteral("link-host"),
                                      QStringLiteral("host written into package links (default: "
                                                     "the listen address)"),
                                      QStringLiteral("HOST"));
    const QCommandLineOption linkPort(QStringLiteral("link-port"),
                                      QStringLiteral("port written into package links, for "
                                                     "packages served by another web server "
                                                     "from the same directory (default: the "
                                                     "HTTP port)"),
                                      QStringLiteral("PORT"), QStringLiteral("0"));
    const QCommandLineOption portFile(QStringLiteral("port-file"),
                                      QStringLiteral("also write \"ports QUERY HTTP\" to FILE"),
                                      QStringLiteral("FILE"));
    parser.addOptions({listen, queryPort, httpPort, linkHost, linkPort, portFile});
    parser.process(app);

    if (parser.positionalArguments().size() != 1) {
        err << "velk-update-server: give exactly one repository directory (see --help)\n";
        return 2;
    }
    const QString repository = parser.positionalArguments().first();

    UpdateServer::Settings settings;
    if (!settings.address.setAddress(parser.value(listen))) {
        err << "velk-update-server: --listen " << parser.value(listen) << ": not an address\n";
        return 2;
    }
    if (!parsePort(parser.value(queryPort), &settings.queryPort) ||
        !parsePort(parser.value(httpPort), &settings.httpPort) ||
        !parsePort(parser.value(linkPort), &settings.linkPort)) {
        err << "velk-update-server: ports must be numbers from 0 to 65535\n";
        return 2;
    }
    settings.linkHost = parser.value(linkHost);

    QList<RepositoryComponent> components;
    QString error;
    if (!Repository::load(repository, &components, &error)) {
        err << "velk-update-server: " << error << "\n";
        return 1;
    }

    UpdateServer server(repository, components);
    QObject::connect(&server, &UpdateServer::logLine, &server, [](const QString& line) {
        QTextStream log(stderr);
        log << QDateTime::currentDateTime().toString(Qt::ISODate) << ' ' << line << Qt::endl;
    });
    if (!server.listen(settings, &error)) {
        err << "velk-update-server: " << error << "\n";
        return 1;
    }

    const QByteArray ports = "ports " + QByteArray::number(server.queryPort()) + ' ' +
                             QByteArray::number(server.httpPort()) + '\n';
    if (parser.isSet(portFile)) {
        QSaveFile file(parser.value(portFile));
        if (!file.open(QIODevice::WriteOnly) || file.write(ports) != ports.size() ||
            !file.commit()) {
            err << "velk-update-server: " << parser.value(portFile) << ": cannot write ("
                << file.errorString() << ")\n";
            return 1;
        }
    }
    err << QDateTime::currentDateTime().toString(Qt::ISODate) << " serving " << repository << " ("
        << components.size() << " components) on " << settings.address.toString()
        << ": queries on port " << server.queryPort() << ", HTTP on port " << server.httpPort()
        << Qt::endl;
    QTextStream out(stdout);
    out << ports;
    out.flush();

    return app.exec();
}
