#pragma once

// The updater's exit statuses. A windowed run uses Ok, Refused and the event loop's result
// (a failed check ends it with Ok, after its message box); a headless run tells a script
// every outcome apart.
namespace ExitStatus {
enum : int {
    Ok = 0,                // updated, or nothing to update
    Refused = 1,           // symbolically linked toolkit library, or an unexpected error
    BadCommandLine = 2,    // an argument could not be used
    CheckFailed = 3,       // headless or quiet: the update server could not be asked
    DownloadFailed = 4,    // headless: a package could not be downloaded
    InstallRolledBack = 5, // headless: the installation failed and was rolled back; windowed
                           // too when a stop signal ended it
    RollbackFailed = 6,    // the rollback itself failed, or an interrupted update could not be
                           // undone at the start (headless and windowed)
    // headless: an offered package failed verification (signature or downgrade), or the
    // publisher key file is unusable; nothing was installed
    VerificationFailed = 7,
    AnotherRunning = 8, // another updater is installing into the same installation
    NoDisplay = 9,      // windowed: no display could be opened; nothing was done
    // an installation for all users cannot be updated from here: the administrator's password
    // cannot be asked for (headless), another user installed it, or an interrupted update
    // of it waits for an administrator; nothing was done
    NeedsAdministrator = 10,
    NotAuthorized = 11,    // the administrator's password was not given; nothing was updated
    PrivilegedRefused = 12, // privileged mode: refused its command line, the installation or
                            // a package; nothing was changed
    // quiet: the connection is metered and no offered update is critical; nothing was
    // downloaded
    Metered = 13
};
} // namespace ExitStatus
