// velk: a sample client for demonstrations and tests. It keeps what is installed in
// components files and prints the update query for them, as the real client does when the
// updater starts it with -updatequery.

#include "component.h"
#include "componentsfile.h"
#include "componentsreader.h"
#include "kitoupdaterclient.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>
#include <string>

namespace {

void usage()
{
    std::fputs("usage: velk -updatequery [-components FILE]...\n"
               "       velk -register FILE PROJECT NAME TYPE VERSION [DESCRIPTION]\n"
               "-updatequery prints the update query for the installed components: those of\n"
               "components.xml beside this program and of every <plug-in>/components.xml in\n"
               "~/.Velk/plugins, or of the files given with -components.\n"
               "-register records a component in FILE, replacing the entry it had.\n",
               stderr);
}

// Converts a path to the local 8-bit file name encoding, for the std::string paths that
// ComponentsReader and ComponentsFile take.
std::string local8(const QString& text)
{
    return QFile::encodeName(text).toStdString();
}

QStringList defaultComponentFiles()
{
    QStringList files;
    // The components.xml beside the executable comes first, and only if it exists.
    const QString own = QCoreApplication::applicationDirPath() + QStringLiteral("/components.xml");
    if (QFileInfo::exists(own)) {
        files.append(own);
    }
    const QDir plugins(QDir::homePath() + QStringLiteral("/.Velk/plugins"));
    // Lists only subdirectories, skipping . and .., sorted by name, so plug-in files follow in
    // name order.
    const QStringList dirs = plugins.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& dir : dirs) {
        const QString file = plugins.filePath(dir + QStringLiteral("/components.xml"));
        if (QFileInfo::exists(file)) {
            files.append(file);
        }
    }
    return files;
}

int printQuery(const QStringList& files)
{
    ComponentsFile installed;
    // Every file is loaded into the same ComponentsFile; the first load failure aborts with exit
    // code 1 and no query is printed.
    for (const QString& file : files) {
        std::string error;
        if (!ComponentsReader::load(local8(file), &installed, &error)) {
            std::fprintf(stderr, "velk: %s\n", error.c_str());
            return 1;
        }
    }
    KitoUpdaterClient client;
    client.addRequest(installed);
    const std::string query = client.getQuery();
    std::fwrite(query.data(), 1, query.size(), stdout);
    std::fputc('\n', stdout);
    // The exit status reflects the flush, so a failed write to stdout is reported as failure.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int registerComponent(const QStringList& args)
{
    // After -register the arguments are FILE PROJECT NAME TYPE VERSION and an optional
    // DESCRIPTION, so 5 or 6 are accepted; with 4, usage is printed and 2 returned.
    if (args.size() < 5 || args.size() > 6) {
        usage();
        return 2;
    }
    const std::string path = local8(args[0]);
    ComponentsFile file;
    std::string error;
    // A missing FILE is not an error: the component goes into an empty ComponentsFile, and saving
    // creates the file.
    if (QFileInfo::exists(args[0]) && !ComponentsReader::load(path, &file, &error)) {
        std::fprintf(stderr, "velk: %s\n", error.c_str());
        return 1;
    }
    const std::string project = args[1].toStdString();
    const std::string name = args[2].toStdString();
    const std::string type = args[3].toStdString();
    const std::string description = args.size() > 5 ? args[5].toStdString() : std::string();
    std::string copyrights, author, webpage, email;
    const auto old = file.getComponents().find(project + name + type);
    if (old != file.getComponents().end()) {
        copyrights = old->second.getCopyrights();
        author = old->second.getAuthor();
        webpage = old->second.getWebpage();
        email = old->second.getEmail();
    }
    // The old entry is removed before the new one is added, so registering replaces it as the
    // usage text says.
    file.removeComponent(project, name, type);
    file.addComponent(Component(project, name, type, args[4].toStdString(), description, copyrights,
                                author, webpage, email));
    if (!file.save(path, error)) {
        std::fprintf(stderr, "velk: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Drops the program name so index 0 is the command.
    const QStringList args = app.arguments().mid(1);
    if (args.value(0) == QLatin1String("-register")) {
        return registerComponent(args.mid(1));
    }
    if (args.value(0) == QLatin1String("-updatequery")) {
        QStringList files;
        bool explicitFiles = false;
        for (int i = 1; i < args.size(); ++i) {
            // -components must be followed by a file; a trailing -components or any other argument
            // prints usage and returns 2.
            if (args[i] == QLatin1String("-components") && i + 1 < args.size()) {
                files.append(args[++i]);
                explicitFiles = true;
            } else {
                usage();
                return 2;
            }
        }
        // Any -components given replaces the default search entirely; with none, the defaults are
        // used.
        return printQuery(explicitFiles ? files : defaultComponentFiles());
    }
    // No arguments at all is a normal start: a notice is printed and 0 returned.
    if (args.isEmpty()) {
        std::puts("Velk sample client: nothing to do here; the updater starts it with "
                  "-updatequery.");
        return 0;
    }
    usage();
    return 2;
}
