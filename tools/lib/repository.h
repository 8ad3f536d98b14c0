#pragma once

#include <QList>
#include <QString>

// The update server's view of its repository directory: one description file per component
// ("*.component"), each naming the package file that brings the component to its version.
//
// A description is a list of "key: value" lines. A line that begins with a blank continues
// the value above it (the blank is dropped; a lone "." stands for an empty line), and lines
// that begin with "#" are comments:
//
//     project: velk
//     name: core
//     type: app
//     version: 2.0.1
//     package: core-2.0.1.zip
//     changelog: Faster start-up
//      .
//      Fixed the smiley picker
//
// Required: project, name, type, version (dotted numbers), package (a file below the
// repository). Optional: description, copyrights, author, webpage, email, changelog,
// critical ("true" or "false"), timestamp (unsigned 32-bit decimal), rollout (the share of
// installations offered the version, a whole percentage 0 to 100; 100 when absent).
struct RepositoryComponent
{
    QString project;
    QString name;
    QString type;
    QString version;
    QString description;
    QString copyrights;
    QString author;
    QString webpage;
    QString email;
    QString changelog;
    QString package; // relative to the repository, "/" separators
    bool critical = false;
    quint32 timestamp = 0;
    int rollout = 100;
    QString sourceFile; // the description file it came from
};

namespace Repository {

// Compares dotted version numbers part by part ("1.10" is newer than "1.9", "1.0" equals
// "1"). A part that is not a number compares below every number. Returns -1, 0 or 1.
int compareVersions(const QString& a, const QString& b);
bool isDottedVersion(const QString& version);

// Reads one description text; false with the cause (and line) in error.
bool parseDescription(const QByteArray& text, RepositoryComponent* component, QString* error);

// Reads every description in dir and checks each package: it must lie inside dir and be an
// archive holding the manifest the installer will look for, naming the same component.
// Two descriptions for the same project, name and type are refused.
bool load(const QString& dir, QList<RepositoryComponent>* components, QString* error);

} // namespace Repository
