#pragma once

#include "fileoperation.h"
#include "recordingprompt.h"
#include "runenvironment.h"
#include "sandbox.h"
#include "update.h"
#include "zipbuilder.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

class VelkUpdatePackage;

// One client installation (the sandbox's app directory is the target), a working directory
// beside it, a recording prompt, and an update whose archive the test builds.
struct PackageFixture
{
    Sandbox sandbox;
    RecordingPrompt prompt;
    int quitRequests = 0;

    QString target() const { return sandbox.appDir(); }
    QString workDir() const { return sandbox.root() + QStringLiteral("/work"); }

    RunEnvironment environment();

    static Update makeUpdate(const std::string& name = "core", const std::string& type = "app",
                             const std::string& link = "http://updates.invalid/core.zip",
                             const std::string& project = "velk");

    // Stores the archive where the download would have put it for this update.
    // Where a package object with the given archive index looks for it (0 unless set).
    bool writeArchive(const Update& update, const ZipBuilder& zip, int index = 0);

    // A package over the fixture's environment, for an update that outlives it.
    std::unique_ptr<VelkUpdatePackage> package(Update& update);

    // Temporary files of an atomic replace (".velk-*") still lying anywhere below dir.
    static QStringList temporaryLeftovers(const QString& dir);

    // The operations of an install as "kind relative" texts, in order.
    static QStringList describe(const QVector<FileOperation>& ops);

    // Every file of the target (relative path -> bytes).
    QMap<QString, QByteArray> targetFiles() const { return Sandbox::snapshot(target()); }

    // A manifest document: identity attributes on <package>, then the given <file> lines.
    static QByteArray manifest(const QByteArray& fileElements,
                               const QByteArray& packageAttributes = "project=\"velk\" "
                                                                     "name=\"core\" type=\"app\"");
    static QByteArray fileElement(const QByteArray& name, const QByteArray& path,
                                  const QByteArray& action);
};
